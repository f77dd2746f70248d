// The master boot record loader copied into a rebuilt master boot record
// of the first disk.
#pragma once

#include <cstddef>
#include <cstdint>

extern const uint8_t MbrBootCode[446];
