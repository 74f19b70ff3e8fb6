#include "dfu/ota_waiter.h"
