// The machine code that rebuilt boot sectors carry, each template exactly
// as long as the place it fills.
#pragma once

#include <array>
#include <cstdint>

// FAT 32 boot sector, offsets 5Ah-1D7h (entered by EBh 58h 90h); it loads
// the third sector of the record and goes on there.
extern const std::array<uint8_t, 382> Fat32BootCode;
// FAT 32 record, offsets 400h-5FBh (the third sector).
extern const std::array<uint8_t, 508> Fat32ThirdSectorCode;
// WIN 95 boot sector, variant A: offsets 3Eh-1D7h (entered by EBh 3Ch
// 90h), with its last instructions at 1F1h-1FBh.
extern const std::array<uint8_t, 410> Win95BootCodeA;
extern const std::array<uint8_t, 11> Win95BootTailA;
// WIN 95 boot sector, variant B: offsets 3Eh-1D7h (entered by EBh 3Eh 90h,
// so its first two bytes are not code).
extern const std::array<uint8_t, 410> Win95BootCodeB;
// STD DOS boot sector, offsets 3Eh-1E5h (entered by EBh 3Ch 90h).
extern const std::array<uint8_t, 424> Dos5BootCode;
