#include "pressure.h"
