#include "data/mbr_code.h"

// Assembled from data/boot/mbr.asm at build time.
const uint8_t MbrBootCode[] = {
#include "mbr.inc"
};

static_assert(sizeof MbrBootCode == 446, "the loader must fill the boot code area exactly");
