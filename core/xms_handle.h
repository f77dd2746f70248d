// The handle the XMS driver gives for an extended-memory block; 0 is none.
#pragma once

#include <cstdint>

using XmsHandle = uint16_t;
