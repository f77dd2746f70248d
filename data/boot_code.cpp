/*
 * Cuts the boot code templates out of complete assembled boot sectors while compiling, so nothing
 * is computed or checked at run time. The records are held in two private byte arrays;
 * compile-time checks confirm their sizes, entry jumps and marks, and a slicing template then
 * copies fixed ranges into the public arrays. A record that no longer fits these offsets stops the
 * build.
 */
#include "data/boot_code.h"

#include <cstddef>
#include <initializer_list>

namespace {

// The assembled records (data/boot/*.asm): complete boot sectors whose BPB
// is left zero.  Only their code areas are taken from here.
constexpr uint8_t Fat32Record[] = {
#include "fat32.inc"
};
// Windows 95 variant A, Windows 95 variant B, DOS 5, one sector each.
constexpr uint8_t Fat16Sectors[] = {
#include "fat16.inc"
};

static_assert(sizeof(Fat32Record) == 3 * 512, "the FAT 32 record is three sectors");
static_assert(sizeof(Fat16Sectors) == 3 * 512, "three FAT12/FAT16 boot sectors");

// Byte offsets into Fat16Sectors; they must follow the order in which fat16.inc emits the three
// sectors.
constexpr size_t Win95SectorA = 0, Win95SectorB = 512, Dos5Sector = 1024;

// Offset and Length are template arguments so that the bounds can be checked at compile time; Size
// is deduced from the array.
template <size_t Offset, size_t Length, size_t Size>
constexpr std::array<uint8_t, Length> Slice(const uint8_t (&bytes)[Size]) {
    static_assert(Offset + Length <= Size, "the slice lies inside the record");
    std::array<uint8_t, Length> out{};
    for (size_t i = 0; i < Length; ++i) {
        out[i] = bytes[Offset + i];
    }
    return out;
}

// The caller keeps the range inside the array: in a static_assert, a read past its end fails to
// compile.
constexpr bool BytesAre(const uint8_t* bytes, std::initializer_list<uint8_t> expected) {
    size_t i = 0;
    for (uint8_t b : expected) {
        if (bytes[i++] != b) {
            return false;
        }
    }
    return true;
}

// The code was assembled for the entry points and marks that the rebuilt
// sectors carry.
static_assert(BytesAre(Fat32Record, {0xEB, 0x58, 0x90}), "FAT 32 code entered at 5Ah");
static_assert(BytesAre(Fat32Record + 0x1EE, {0x7E, 0x01, 0x00}), "FAT 32 mark");
static_assert(BytesAre(Fat32Record + 0x5FC, {0x00, 0x00, 0x55, 0xAA}), "third sector signature");
static_assert(BytesAre(Fat16Sectors + Win95SectorA, {0xEB, 0x3C, 0x90}), "variant A entered at 3Eh");
static_assert(BytesAre(Fat16Sectors + Win95SectorA + 0x1EE, {0x7F, 0x01, 0x00}), "variant A mark");
static_assert(BytesAre(Fat16Sectors + Win95SectorB, {0xEB, 0x3E, 0x90}), "variant B entered at 40h");
static_assert(BytesAre(Fat16Sectors + Win95SectorB + 0x1EE, {0x80, 0x01, 0x00}), "variant B mark");
static_assert(BytesAre(Fat16Sectors + Dos5Sector, {0xEB, 0x3C, 0x90}), "DOS 5 code entered at 3Eh");

}  // namespace

// The extern declarations in the header give these constants external linkage; without them
// constexpr would make each private to this unit.
constexpr std::array<uint8_t, 382> Fat32BootCode = Slice<0x5A, 382>(Fat32Record);
constexpr std::array<uint8_t, 508> Fat32ThirdSectorCode = Slice<0x400, 508>(Fat32Record);
constexpr std::array<uint8_t, 410> Win95BootCodeA = Slice<Win95SectorA + 0x3E, 410>(Fat16Sectors);
constexpr std::array<uint8_t, 11> Win95BootTailA = Slice<Win95SectorA + 0x1F1, 11>(Fat16Sectors);
constexpr std::array<uint8_t, 410> Win95BootCodeB = Slice<Win95SectorB + 0x3E, 410>(Fat16Sectors);
constexpr std::array<uint8_t, 424> Dos5BootCode = Slice<Dos5Sector + 0x3E, 424>(Fat16Sectors);

// Ties each length to its end offset: 1D8h - 5Ah is 472 - 90 = 382 bytes.
static_assert(Fat32BootCode.size() == 0x1D8 - 0x5A, "FAT 32 sector 0, 5Ah-1D7h");
static_assert(Fat32ThirdSectorCode.size() == 0x5FC - 0x400, "FAT 32 sector 2, 400h-5FBh");
static_assert(Win95BootCodeA.size() == 0x1D8 - 0x3E, "WIN 95 variant A, 3Eh-1D7h");
static_assert(Win95BootTailA.size() == 0x1FC - 0x1F1, "WIN 95 variant A tail, 1F1h-1FBh");
static_assert(Win95BootCodeB.size() == 0x1D8 - 0x3E, "WIN 95 variant B, 3Eh-1D7h");
static_assert(Dos5BootCode.size() == 0x1E6 - 0x3E, "STD DOS, 3Eh-1E5h");
