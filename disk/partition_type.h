// The partition type byte of a rebuilt FAT partition entry.
#pragma once

#include <cstdint>

struct PhysicalDrive;

// The type for a FAT partition of `sizeInSectors` sectors that starts at
// sector 1 of `startHead` on `startCylinder`: 01h, 04h or 06h by size;
// above that the user decides between 06h and 0Bh.
uint8_t ChoosePartitionType(const PhysicalDrive* drive, uint16_t startHead, uint16_t startCylinder,
                            uint32_t sizeInSectors);
