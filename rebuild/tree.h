// The directory tree of one volume, flattened into two blocks of extended
// memory: the DIR block (one element per directory) and the FLE block (one
// element per file).
#pragma once

#include <cstdint>

#include "mem/xms.h"

// Bytes of one tree element.
constexpr uint32_t TreeElementSize = 64;

struct DirectoryTree {
    uint32_t dirBlockOffset = 0;   // where the next directory element goes
    uint32_t fileBlockOffset = 0;  // where the next file element goes
    uint32_t fileTotal = 0;
    uint32_t dirTotal = 0;
    XmsHandle lfnHandle = 0;
    XmsHandle fleHandle = 0;
    XmsHandle dirHandle = 0;
    XmsHandle dstHandle = 0;
};
