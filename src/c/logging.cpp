// zvis_initialize_logging: the one switch of the kit's logger.
#include "c/zvis.h"
#include "log.h"

extern "C" {

ZVIS_API void zvis_initialize_logging(uint8_t level) {
    try {
        zvis::log::initialize(level);
    } catch (...) {
        // Writing to standard output failed in some way; logging reports nothing.
    }
}

}  // extern "C"
