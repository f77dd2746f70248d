/*
 * Lays out a FAT12, FAT16 or FAT32 volume inside a disk image held in memory, and works on its
 * allocation tables afterwards. ComputeFatLayout settles the geometry and FormatFatVolume writes
 * the system sectors from it, while OpenFatVolume derives the geometry back from a boot sector.
 * Both hand out a FatVolume that views the image's bytes, so changes land directly in the image.
 * AllocateChain picks free clusters and links them through WriteFatEntry, which keeps the free
 * count, the last used cluster and the FSInfo sector in step with FAT copy 1. The damage functions
 * at the end write bytes directly and leave those counts as they were.
 */
#include "tools/image/fat_volume.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "platform/bytes.h"

namespace diskimage {
namespace {

// Boot sector fields, by offset.
constexpr size_t kJump = 0x000;
constexpr size_t kOemName = 0x003;
constexpr size_t kBytesPerSector = 0x00B;
constexpr size_t kSectorsPerCluster = 0x00D;
constexpr size_t kReservedSectors = 0x00E;
constexpr size_t kFatCount = 0x010;
constexpr size_t kRootEntries = 0x011;
// Used for FAT12/FAT16 totals up to 65535. Otherwise it stays 0 and kTotalSectors32 holds the
// total; OpenFatVolume relies on that zero.
constexpr size_t kTotalSectors16 = 0x013;
constexpr size_t kMedia = 0x015;
// Stays 0 on FAT32, and that zero is how OpenFatVolume recognises such a volume before it reads
// kFatSize32.
constexpr size_t kFatSize16 = 0x016;
constexpr size_t kSectorsPerTrack = 0x018;
constexpr size_t kHeads = 0x01A;
constexpr size_t kHiddenSectors = 0x01C;
constexpr size_t kTotalSectors32 = 0x020;
// FAT12/FAT16 extended fields.
constexpr size_t kDriveNumber16 = 0x024;
constexpr size_t kBootSignature16 = 0x026;
constexpr size_t kSerial16 = 0x027;
constexpr size_t kLabel16 = 0x02B;
constexpr size_t kType16 = 0x036;
// FAT32 extended fields.
constexpr size_t kFatSize32 = 0x024;
// The FAT32 fields overlay the FAT12/FAT16 ones from 0x024 on, so BuildBootSector must fill
// exactly one of the two sets.
constexpr size_t kRootCluster = 0x02C;
constexpr size_t kFsInfoSector = 0x030;
constexpr size_t kBackupBootSector = 0x032;
constexpr size_t kDriveNumber32 = 0x040;
constexpr size_t kBootSignature32 = 0x042;
constexpr size_t kSerial32 = 0x043;
constexpr size_t kLabel32 = 0x047;
constexpr size_t kType32 = 0x052;
// The names and marks of the boot code area.
constexpr size_t kIoNameWin = 0x1D8;
// The Windows fields abut: 11 bytes from 0x1D8 end at 0x1E3, 11 more at 0x1EE, the 3-byte mark at
// 0x1F1 and the tail name at 0x1FC, where the signature starts. The DOS 5 name at 0x1E6 overlaps
// them, so a sector carries one arrangement or the other.
constexpr size_t kMsdosNameWin = 0x1E3;
constexpr size_t kIoNameDos5 = 0x1E6;
constexpr size_t kStyleMark = 0x1EE;
constexpr size_t kTail = 0x1F1;
constexpr size_t kSignature = 0x1FC;  // 00h 00h 55h AAh

// FSInfo sector fields.
constexpr size_t kFsInfoLead = 0x000;
constexpr size_t kFsInfoStruct = 0x1E4;
constexpr size_t kFsInfoFree = 0x1E8;
constexpr size_t kFsInfoNext = 0x1EC;
constexpr uint32_t kFsInfoLeadValue = 0x41615252;    // "RRaA"
constexpr uint32_t kFsInfoStructValue = 0x61417272;  // "rrAa"

// Sector numbers relative to the volume's start. The backup is a copy of sectors 0 to 2 and so
// fills sectors 6 to 8.
constexpr uint32_t kFsInfoAt = 1;
constexpr uint32_t kBackupAt = 6;
// The top four bits of a FAT32 entry are reserved and must not count when a value is compared or
// followed.
constexpr uint32_t kFat32Mask = 0x0FFFFFFF;

constexpr uint32_t kMaxFat12Clusters = 4084;
constexpr uint32_t kMaxFat16Clusters = 65524;
// An exclusive limit, unlike the two above: ComputeFatLayout refuses this count itself. The
// largest accepted count, 0x0FFFFFF4, makes 0x0FFFFFF5 the last cluster number, which stays below
// the bad-cluster mark 0x0FFFFFF7.
constexpr uint32_t kMaxFat32Clusters = 0x0FFFFFF5;

// Boot code placed at the jump target: prints the message that follows it
// (position independent, through a call and pop), waits for a key and
// hands the machine back to the BIOS bootstrap loader.
constexpr uint8_t kBootStub[] = {
    0xFC,              // cld
    0x0E, 0x1F,        // push cs; pop ds
    0xE8, 0x00, 0x00,  // call next
    0x5E,              // next: pop si
    0x83, 0xC6, 0x18,  // add si, message - next
    0xAC,              // print: lodsb
    0x84, 0xC0,        // test al, al
    0x74, 0x09,        // jz done
    0xB4, 0x0E,        // mov ah, 0Eh
    0xBB, 0x07, 0x00,  // mov bx, 7
    0xCD, 0x10,        // int 10h
    0xEB, 0xF2,        // jmp print
    0x30, 0xE4,        // done: xor ah, ah
    0xCD, 0x16,        // int 16h
    0xCD, 0x19,        // int 19h
};
constexpr std::string_view kDos5Message =
    "\r\nNon-System disk or disk error\r\nReplace and press any key when ready\r\n";
constexpr std::string_view kWinMessage = "\r\nInvalid system disk\r\nReplace the disk, and then press any key\r\n";

// Sector limits (the first limit strictly above the total wins) and the
// cluster size of the last row for every larger volume.
struct ClusterSizeRow {
    // A limit of 0 marks the last row and must end each table, because LookUp has no other stop.
    uint32_t limit;
    uint8_t sectorsPerCluster;
};
constexpr ClusterSizeRow kFat16Sizes[] = {{262144, 4},   {524288, 8},   {1048576, 16},
                                          {2097152, 32}, {4194304, 64}, {0, 64}};
constexpr ClusterSizeRow kFat32Sizes[] = {{532480, 1}, {16777216, 8}, {33554432, 16}, {67108864, 32}, {0, 64}};

// With kFat16Sizes, 262143 sectors match the first row and get 4 sectors per cluster; 262144 are
// not below that limit and get 8 from the second.
uint8_t LookUp(const ClusterSizeRow* rows, uint32_t total) {
    for (; rows->limit != 0; ++rows) {
        if (rows->limit > total)
            return rows->sectorsPerCluster;
    }
    return rows->sectorsPerCluster;
}

// Rounds up through the remainder instead of adding b - 1 first, so values of a near the 32-bit
// limit do not wrap. b must not be 0.
uint32_t CeilDiv(uint32_t a, uint32_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// FAT entries that `fatSectors` sectors hold.
uint64_t FatCapacity(FatBits fat, uint32_t fatSectors) {
    // Widened first because 2^20 FAT sectors already hold 2^32 bits. The enumerator's value serves
    // as the bits per entry: one FAT12 sector gives 4096 / 12 = 341 whole entries.
    const uint64_t bits = static_cast<uint64_t>(fatSectors) * SectorSize * 8;
    return bits / static_cast<uint32_t>(fat);
}

// Counts whole clusters only; sectors left over at the end belong to none. The comparison keeps
// the unsigned subtraction from wrapping when the system area fills the volume.
uint32_t ClustersFor(uint32_t total, uint32_t spc, uint32_t systemSectors) {
    return total > systemSectors ? (total - systemSectors) / spc : 0;
}

// Writes neither a terminating zero nor padding and checks no bounds, so the caller must know that
// the text fits its field.
void PutText(uint8_t* p, size_t offset, std::string_view text) { std::memcpy(p + offset, text.data(), text.size()); }

// Blanks the whole field before copying, so short text ends in spaces and text longer than the
// field is cut.
void PutPadded(uint8_t* p, size_t offset, std::string_view text, size_t width) {
    std::memset(p + offset, ' ', width);
    std::memcpy(p + offset, text.data(), std::min(text.size(), width));
}

void PutBytes(uint8_t* p, size_t offset, uint8_t a, uint8_t b, uint8_t c) {
    p[offset] = a;
    p[offset + 1] = b;
    p[offset + 2] = c;
}

void PutSignature(uint8_t* sector) {
    sector[kSignature] = 0;
    sector[kSignature + 1] = 0;
    sector[kSignature + 2] = 0x55;
    sector[kSignature + 3] = 0xAA;
}

// The message must directly follow the stub. The stub is 30 bytes long and its pop yields the
// address of its byte 6, so the added 18h (24) reaches byte 30. Changing the stub's length after
// the pop means changing that displacement too. The zero written last is what ends the print loop.
void PutBootCode(uint8_t* sector, size_t at, std::string_view message) {
    std::memcpy(sector + at, kBootStub, sizeof kBootStub);
    PutText(sector, at + sizeof kBootStub, message);
    sector[at + sizeof kBootStub + message.size()] = 0;
}
// Each assertion repeats a start offset used in BuildBootSector and proves that stub, message and
// final zero end before the first system file name. Moving a stub there means changing its
// assertion here.
static_assert(0x5A + sizeof kBootStub + kWinMessage.size() + 1 <= kIoNameWin, "FAT32 boot code too long");
static_assert(0x40 + sizeof kBootStub + kWinMessage.size() + 1 <= kIoNameWin, "Windows 95 boot code too long");
static_assert(0x3E + sizeof kBootStub + kDos5Message.size() + 1 <= kIoNameDos5, "DOS 5 boot code too long");

// Upper-cases ASCII letters only and does not pad; PutPadded brings the result to 11 bytes. An
// empty label turns into the "NO NAME" text in the boot sector, while FormatFatVolume writes no
// directory entry for it.
std::string LabelField(const std::string& label) {
    std::string field = label.empty() ? std::string("NO NAME") : label;
    for (char& c : field) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return field;
}

// An empty label passes because it means a volume without one. Lower-case letters pass too, since
// LabelField converts them, but a leading blank and bytes outside printable ASCII do not.
bool ValidLabel(const std::string& label) {
    if (label.size() > 11)
        return false;
    for (char c : label) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u > 0x7E || std::string_view("\"*+,./:;<=>?[\\]|").find(c) != std::string_view::npos) {
            return false;
        }
    }
    return label.empty() || label[0] != ' ';
}

// Expects a layout that ComputeFatLayout accepted, since values are narrowed to their field widths
// unchecked. The sector is cleared first, so a field that is not written reads as 0.
void BuildBootSector(uint8_t* s, const FatLayout& l, const VolumeOptions& o, uint32_t hidden) {
    std::memset(s, 0, SectorSize);
    const bool fat32 = l.fat == FatBits::Fat32;
    StoreU16(s, kBytesPerSector, static_cast<uint16_t>(SectorSize));
    s[kSectorsPerCluster] = static_cast<uint8_t>(l.sectorsPerCluster);
    StoreU16(s, kReservedSectors, static_cast<uint16_t>(l.reservedSectors));
    s[kFatCount] = static_cast<uint8_t>(l.fatCount);
    StoreU16(s, kRootEntries, static_cast<uint16_t>(l.rootEntries));
    // 65535 sectors still go into the 16-bit field and 65536 go into the 32-bit one. FAT32 uses
    // the 32-bit field at any size.
    if (!fat32 && l.totalSectors <= 0xFFFF) {
        StoreU16(s, kTotalSectors16, static_cast<uint16_t>(l.totalSectors));
    } else {
        StoreU32(s, kTotalSectors32, l.totalSectors);
    }
    s[kMedia] = o.media;
    StoreU16(s, kSectorsPerTrack, o.sectorsPerTrack);
    StoreU16(s, kHeads, o.heads);
    StoreU32(s, kHiddenSectors, hidden);
    const std::string label = LabelField(o.label);
    if (fat32) {
        StoreU32(s, kFatSize32, l.fatSectors);
        StoreU32(s, kRootCluster, l.rootCluster);
        StoreU16(s, kFsInfoSector, static_cast<uint16_t>(kFsInfoAt));
        StoreU16(s, kBackupBootSector, static_cast<uint16_t>(kBackupAt));
        s[kDriveNumber32] = o.driveNumber;
        // This value announces that the serial number, label and type text follow it.
        s[kBootSignature32] = 0x29;
        StoreU32(s, kSerial32, o.serial);
        PutPadded(s, kLabel32, label, 11);
        PutText(s, kType32, "FAT32   ");
    } else {
        StoreU16(s, kFatSize16, static_cast<uint16_t>(l.fatSectors));
        s[kDriveNumber16] = o.driveNumber;
        s[kBootSignature16] = 0x29;
        StoreU32(s, kSerial16, o.serial);
        PutPadded(s, kLabel16, label, 11);
        PutText(s, kType16, l.fat == FatBits::Fat12 ? "FAT12   " : "FAT16   ");
    }
    switch (o.style) {
        case BootStyle::Dos5:
            // A short jump counts from the byte after its two bytes, so 3Ch lands at 3Eh, where
            // the stub is placed. The other styles pair up the same way: 3Eh with 40h and 58h with
            // 5Ah. Jump and stub offset must change together.
            PutBytes(s, kJump, 0xEB, 0x3C, 0x90);
            PutText(s, kOemName, "MSDOS5.0");
            PutBootCode(s, 0x3E, kDos5Message);
            PutText(s, kIoNameDos5, "IO      SYS");
            PutText(s, kTail, "MSDOS   SYS");
            break;
        case BootStyle::Win95:
        case BootStyle::Win95Alt: {
            const bool alt = o.style == BootStyle::Win95Alt;
            PutBytes(s, kJump, 0xEB, alt ? uint8_t{0x3E} : uint8_t{0x3C}, 0x90);
            PutText(s, kOemName, "MSWIN4.0");
            PutBootCode(s, alt ? 0x40 : 0x3E, kWinMessage);
            PutText(s, kIoNameWin, "IO      SYS");
            PutText(s, kMsdosNameWin, "MSDOS   SYS");
            PutBytes(s, kStyleMark, alt ? uint8_t{0x80} : uint8_t{0x7F}, 0x01, 0x00);
            if (alt)
                PutText(s, kTail, "WINBOOT SYS");
            break;
        }
        case BootStyle::Fat32:
            PutBytes(s, kJump, 0xEB, 0x58, 0x90);
            PutText(s, kOemName, "MSWIN4.1");
            PutBootCode(s, 0x5A, kWinMessage);
            PutText(s, kIoNameWin, "IO      SYS");
            PutText(s, kMsdosNameWin, "MSDOS   SYS");
            PutBytes(s, kStyleMark, 0x7E, 0x01, 0x00);
            PutText(s, kTail, "WINBOOT SYS");
            break;
    }
    PutSignature(s);
}

// The FSInfo counters of a FAT32 volume, kept equal to copy 1 of the FAT.
void StoreFsInfo(const FatVolume& v) {
    if (v.layout.fat != FatBits::Fat32)
        return;
    std::span<uint8_t> info = VolumeSectors(v, kFsInfoAt);
    // Without the lead mark the sector is taken for something else and left alone, as can happen
    // on an opened volume.
    if (info.empty() || LoadU32(info.data(), kFsInfoLead) != kFsInfoLeadValue)
        return;
    StoreU32(info.data(), kFsInfoFree, v.freeClusters);
    StoreU32(info.data(), kFsInfoNext, v.lastUsed);
}

// Expects the start of a whole FAT copy and a cluster number already checked by the caller. A
// FAT32 value comes back with its reserved top bits, so callers pass it through MaskedEntry.
uint32_t LoadFatEntry(const FatLayout& l, const uint8_t* fat, uint32_t cluster) {
    switch (l.fat) {
        case FatBits::Fat12: {
            // Two 12-bit entries share three bytes. Cluster 2 starts at byte 3 and takes the low
            // 12 bits of the pair; cluster 3 starts at byte 4 and takes the high 12. Cluster 341
            // starts at byte 511 and crosses into the next sector, which is why the FAT is
            // addressed as one run and not sector by sector.
            const size_t at = cluster + cluster / 2;
            const uint16_t pair = LoadU16(fat, at);
            return (cluster & 1) != 0 ? static_cast<uint32_t>(pair >> 4) : static_cast<uint32_t>(pair & 0x0FFF);
        }
        case FatBits::Fat16: return LoadU16(fat, static_cast<size_t>(cluster) * 2);
        case FatBits::Fat32: return LoadU32(fat, static_cast<size_t>(cluster) * 4);
    }
    return 0;
}

void StoreFatEntry(const FatLayout& l, uint8_t* fat, uint32_t cluster, uint32_t value) {
    switch (l.fat) {
        case FatBits::Fat12: {
            const size_t at = cluster + cluster / 2;
            uint16_t pair = LoadU16(fat, at);
            if ((cluster & 1) != 0) {
                // The low four bits belong to the even neighbour and must survive: writing cluster
                // 3 keeps the top four bits of cluster 2's entry. The even case below likewise
                // keeps the low four bits of the odd neighbour.
                pair = static_cast<uint16_t>((pair & 0x000F) | ((value & 0x0FFF) << 4));
            } else {
                pair = static_cast<uint16_t>((pair & 0xF000) | (value & 0x0FFF));
            }
            StoreU16(fat, at, pair);
            return;
        }
        case FatBits::Fat16: StoreU16(fat, static_cast<size_t>(cluster) * 2, static_cast<uint16_t>(value)); return;
        case FatBits::Fat32: StoreU32(fat, static_cast<size_t>(cluster) * 4, value); return;
    }
}

uint32_t MaskedEntry(const FatLayout& l, uint32_t value) {
    return l.fat == FatBits::Fat32 ? (value & kFat32Mask) : value;
}

}  // namespace

// Packs years since 1980 into bits 9 to 15, the month into bits 5 to 8 and the day into bits 0 to
// 4. Seven year bits reach 127, hence the clamp at 2107. Year 2000, month 1, day 1 gives 0x2800 +
// 0x20 + 1 = 0x2821. Month and day are masked, not checked.
uint16_t EncodeDosDate(const DosTimestamp& t) {
    const uint32_t year = std::clamp<uint32_t>(t.year, 1980, 2107) - 1980;
    return static_cast<uint16_t>((year << 9) | ((t.month & 0x0Fu) << 5) | (t.day & 0x1Fu));
}

// Seconds are stored in steps of two, so odd ones are rounded down: 13:45:31 gives 0x6800 + 0x05A0
// + 15 = 0x6DAF, which reads back as 13:45:30.
uint16_t EncodeDosTime(const DosTimestamp& t) {
    return static_cast<uint16_t>(((t.hour & 0x1Fu) << 11) | ((t.minute & 0x3Fu) << 5) | ((t.second / 2u) & 0x1Fu));
}

uint32_t FatLayout::EndOfChain() const {
    switch (fat) {
        case FatBits::Fat12: return 0x0FFF;
        case FatBits::Fat16: return 0xFFFF;
        case FatBits::Fat32: return 0x0FFFFFFF;
    }
    return 0;
}

// The top eight values of each FAT type end a chain, so volumes written elsewhere may use another
// mark than the one EndOfChain supplies.
bool IsEndOfChain(const FatLayout& layout, uint32_t value) {
    switch (layout.fat) {
        case FatBits::Fat12: return value >= 0x0FF8;
        case FatBits::Fat16: return value >= 0xFFF8;
        case FatBits::Fat32: return (value & kFat32Mask) >= 0x0FFFFFF8;
    }
    return false;
}

uint8_t DefaultSectorsPerCluster(FatBits fat, uint32_t totalSectors) {
    switch (fat) {
        case FatBits::Fat16: return LookUp(kFat16Sizes, totalSectors);
        case FatBits::Fat32: return LookUp(kFat32Sizes, totalSectors);
        case FatBits::Fat12: break;
    }
    constexpr uint32_t rootSectors = 32;
    // Takes the smallest size that keeps the count within FAT12, assuming one reserved sector, 32
    // root sectors and two FATs whatever the options say. For 40000 sectors, 8 per cluster gives
    // 4992 clusters, too many; 16 gives 2496 and is chosen. Past the last size 64 is returned
    // anyway, and ComputeFatLayout refuses the volume if the count is still too high.
    for (const uint8_t spc : {uint8_t{8}, uint8_t{16}, uint8_t{32}, uint8_t{64}}) {
        const uint32_t fatSectors = DefaultFatSectors(FatBits::Fat12, totalSectors, spc, 1, rootSectors, 2);
        if (ClustersFor(totalSectors, spc, 1 + rootSectors + 2 * fatSectors) <= kMaxFat12Clusters)
            return spc;
    }
    return 64;
}

uint32_t DefaultFatSectors(FatBits fat, uint32_t totalSectors, uint32_t spc, uint32_t reservedSectors,
                           uint32_t rootSectors, uint32_t fatCount) {
    const uint32_t system = reservedSectors + rootSectors;
    const uint32_t data = totalSectors > system ? totalSectors - system : 0;
    uint32_t clusters = CeilDiv(data, spc);
    uint32_t fatSectors = 0;
    // The arithmetic a formatter of each style does: a first guess that
    // counts every sector as data, less the clusters the FATs take.
    switch (fat) {
        case FatBits::Fat12: fatSectors = CeilDiv(clusters, 341); break;
        case FatBits::Fat16: {
            // For 100000 sectors with 4 per cluster, 33 system sectors and two FATs, 24992
            // clusters give a guess of 97 sectors. Two such FATs cost 194 / 4 = 48 clusters, and
            // the remaining 24944 need 98 sectors.
            const uint32_t guess = clusters / 256;
            clusters -= (fatCount * guess) / spc;
            fatSectors = CeilDiv(clusters, 256);
            break;
        }
        case FatBits::Fat32: {
            // Takes off the clusters of a single FAT whatever fatCount is, so with two FATs the
            // result can be slightly larger than needed.
            const uint32_t guess = clusters / 128;
            clusters -= guess / spc;
            fatSectors = CeilDiv(clusters, 128);
            break;
        }
    }
    // A volume with no data sectors would otherwise get a FAT of size 0.
    fatSectors = std::max<uint32_t>(fatSectors, 1);
    // Those rules can come out an entry or two short at some sizes; a FAT
    // must hold the two reserved entries and one entry per cluster.
    while (FatCapacity(fat, fatSectors) <
           uint64_t{ClustersFor(totalSectors, spc, system + fatCount * fatSectors)} + 2) {
        // Each added sector raises the capacity and can only lower the number of clusters left, so
        // the loop comes to an end.
        ++fatSectors;
    }
    return fatSectors;
}

namespace {

uint32_t RoundUp(uint32_t value, uint32_t multiple) { return CeilDiv(value, multiple) * multiple; }

// The FAT size of the aligned rule: the clusters of the data sectors beside
// the FATs (each FAT entry costs its share of a sector), the FAT that holds
// them and the two reserved entries, rounded up to whole clusters.
uint32_t AlignedFatSectors(FatBits fat, uint32_t dataSectors, uint32_t spc, uint32_t fatCount) {
    const uint64_t bits = static_cast<uint32_t>(fat);
    // A cluster costs its own sectors plus one entry in each FAT, so the data bits are divided by
    // that sum. 100000 sectors, 4 per cluster and two 16-bit FATs give 409600064 / 16416 = 24951
    // clusters. Their 24953 entries take 49906 bytes, or 98 sectors, which round up to 100.
    const uint64_t clusters = (uint64_t{dataSectors} * SectorSize * 8 + fatCount * 2 * bits) /
                              (uint64_t{spc} * SectorSize * 8 + fatCount * bits);
    const uint64_t bytes = ((clusters + 2) * bits + 7) / 8;
    // Whole clusters here, together with the rounded reserved and root areas, make the data area
    // start at a multiple of the cluster size from the volume's start.
    return RoundUp(static_cast<uint32_t>((bytes + SectorSize - 1) / SectorSize), spc);
}

}  // namespace

// Each step builds on the ones before it: cluster size, reserved area, root directory, FAT size,
// then the cluster count that the final checks judge. In the options a 0 for sectors per cluster,
// reserved sectors or FAT sectors asks for the default. The disk is not touched here.
std::optional<FatLayout> ComputeFatLayout(uint32_t allSectors, const VolumeOptions& o, std::string& error) {
    const bool aligned = o.rule == LayoutRule::Aligned;
    if (aligned && o.sectorsPerTrack == 0) {
        error = "an aligned volume needs its sectors per track";
        return std::nullopt;
    }
    // Drops a trailing partial track: with 63 sectors per track, 100000 sectors become 1587 * 63 =
    // 99981.
    const uint32_t totalSectors = aligned ? allSectors / o.sectorsPerTrack * o.sectorsPerTrack : allSectors;
    const bool fat32 = o.fat == FatBits::Fat32;
    // Refuses a mismatch in either direction. The other styles put their boot code at 3Eh or 40h,
    // which would overwrite FAT32 fields that reach up to 5Ah.
    if (fat32 != (o.style == BootStyle::Fat32)) {
        error = "the FAT32 boot record goes with FAT32 volumes only";
        return std::nullopt;
    }
    FatLayout l;
    l.fat = o.fat;
    l.totalSectors = totalSectors;
    l.sectorsPerCluster =
        o.sectorsPerCluster != 0 ? o.sectorsPerCluster : DefaultSectorsPerCluster(o.fat, totalSectors);
    // A power of two has a single bit set, so clearing the lowest one leaves 0. For 12, 12 & 11 is
    // 8 and the size is refused.
    if (l.sectorsPerCluster > 128 || (l.sectorsPerCluster & (l.sectorsPerCluster - 1)) != 0) {
        error = "sectors per cluster must be a power of two up to 128";
        return std::nullopt;
    }
    l.reservedSectors = o.reservedSectors != 0 ? o.reservedSectors : (fat32 ? 32u : 1u);
    if (aligned)
        l.reservedSectors = RoundUp(l.reservedSectors, l.sectorsPerCluster);
    if (fat32 && l.reservedSectors < kBackupAt + 3) {
        error = "a FAT32 volume needs at least 9 reserved sectors (boot record and its backup at 6)";
        return std::nullopt;
    }
    l.fatCount = o.fatCount;
    if (l.fatCount == 0) {
        error = "a volume needs at least one FAT";
        return std::nullopt;
    }
    if (fat32) {
        l.rootCluster = 2;
    } else {
        // Sixteen 32-byte entries fill one sector, so a multiple of 16 leaves no part of a root
        // sector unaccounted for.
        if (o.rootEntries == 0 || o.rootEntries % 16 != 0) {
            error = "root entries must be a non-zero multiple of 16";
            return std::nullopt;
        }
        l.rootSectors = CeilDiv(o.rootEntries * 32u, SectorSize);
        if (aligned)
            l.rootSectors = RoundUp(l.rootSectors, l.sectorsPerCluster);
        // Rounding up the sectors makes room for more entries, and the boot sector has to state
        // them. With 64 sectors per cluster, 512 entries grow from 32 to 64 sectors and thus to
        // 1024 entries.
        l.rootEntries = aligned ? l.rootSectors * (SectorSize / 32) : o.rootEntries;
    }
    const uint32_t beside = l.reservedSectors + l.rootSectors;
    // A size given in the options is taken as it is; the capacity check further down refuses it
    // when it is too small.
    l.fatSectors = o.fatSectors != 0 ? o.fatSectors
                   : aligned         ? AlignedFatSectors(o.fat, totalSectors > beside ? totalSectors - beside : 0,
                                                         l.sectorsPerCluster, l.fatCount)
                                     : DefaultFatSectors(o.fat, totalSectors, l.sectorsPerCluster, l.reservedSectors,
                                                         l.rootSectors, l.fatCount);
    if (!fat32 && l.fatSectors > 0xFFFF) {
        error = "the FAT is too large for a FAT12/FAT16 boot sector";
        return std::nullopt;
    }
    // Computed in 64 bits because the FAT count times a large given FAT size can exceed 32 bits.
    // The next test also demands room for at least one cluster.
    const uint64_t system = uint64_t{l.reservedSectors} + uint64_t{l.fatCount} * l.fatSectors + l.rootSectors;
    if (system + l.sectorsPerCluster > totalSectors) {
        error = "the volume is too small for its FATs and root directory";
        return std::nullopt;
    }
    l.firstDataSector = static_cast<uint32_t>(system);
    l.clusterCount = (totalSectors - l.firstDataSector) / l.sectorsPerCluster;
    if (FatCapacity(o.fat, l.fatSectors) < uint64_t{l.clusterCount} + 2) {
        error = "the FAT is too small for the volume's clusters";
        return std::nullopt;
    }
    const auto count = std::to_string(l.clusterCount);
    // The cluster count must fit the type asked for, since readers derive the type from it.
    // OpenFatVolume, for one, would take a FAT16 volume of 4084 clusters for FAT12 and misread its
    // entries.
    switch (o.fat) {
        case FatBits::Fat12:
            if (l.clusterCount > kMaxFat12Clusters) {
                error = count + " clusters are too many for FAT12 (at most 4084): use larger clusters";
                return std::nullopt;
            }
            break;
        case FatBits::Fat16:
            if (l.clusterCount <= kMaxFat12Clusters || l.clusterCount > kMaxFat16Clusters) {
                error = count + " clusters do not make a FAT16 volume (4085 to 65524): change the cluster size";
                return std::nullopt;
            }
            break;
        case FatBits::Fat32:
            if (l.clusterCount <= kMaxFat16Clusters || l.clusterCount >= kMaxFat32Clusters) {
                error = count + " clusters do not make a FAT32 volume (at least 65525): change the cluster size";
                return std::nullopt;
            }
            break;
    }
    if (!ValidLabel(o.label)) {
        error = "a volume label has at most 11 characters, none of them \"*+,./:;<=>?[\\]|";
        return std::nullopt;
    }
    return l;
}

// Turns sectors relative to the volume into a writable view of the image. The result is empty when
// count is 0 or the range leaves the volume or the disk, so callers test it or pass ranges known
// to fit. The sums use 64 bits so that large sector numbers cannot wrap past the checks.
std::span<uint8_t> VolumeSectors(const FatVolume& v, uint32_t first, uint32_t count) {
    const uint64_t end = uint64_t{first} + count;
    const uint64_t diskSectors = v.disk.size() / SectorSize;
    if (count == 0 || end > v.layout.totalSectors || v.startLba + end > diskSectors)
        return {};
    return v.disk.subspan(static_cast<size_t>((uint64_t{v.startLba} + first) * SectorSize),
                          static_cast<size_t>(uint64_t{count} * SectorSize));
}

// Copies count from 1. An invalid copy or cluster number yields 0, which the caller cannot tell
// from a free entry. The highest valid number is clusterCount + 1 because clusters start at 2.
uint32_t ReadFatEntry(const FatVolume& v, uint32_t cluster, uint32_t copy) {
    if (copy == 0 || copy > v.layout.fatCount || cluster > v.layout.clusterCount + 1)
        return 0;
    const std::span<uint8_t> fat = VolumeSectors(v, v.layout.FatStart(copy), v.layout.fatSectors);
    if (fat.empty())
        return 0;
    return LoadFatEntry(v.layout, fat.data(), cluster);
}

// Copy 0 stands for every copy. An invalid copy or cluster number is ignored without notice.
void WriteFatEntry(FatVolume& v, uint32_t cluster, uint32_t value, uint32_t copy) {
    if (copy > v.layout.fatCount || cluster > v.layout.clusterCount + 1)
        return;
    if ((copy == 0 || copy == 1) && cluster >= 2) {
        // The old value must be read before the loop below overwrites it. Counting only changes
        // between free and used keeps freeClusters right when an entry is rewritten, and entries 0
        // and 1 are left out because they are no clusters.
        const bool wasFree = MaskedEntry(v.layout, ReadFatEntry(v, cluster, 1)) == 0;
        const bool isFree = MaskedEntry(v.layout, value) == 0;
        if (wasFree && !isFree)
            --v.freeClusters;
        if (!wasFree && isFree)
            ++v.freeClusters;
        // Only ever raised here: freeing the highest cluster does not lower it again.
        if (!isFree)
            v.lastUsed = std::max(v.lastUsed, cluster);
    }
    for (uint32_t k = 1; k <= v.layout.fatCount; ++k) {
        if (copy != 0 && copy != k)
            continue;
        const std::span<uint8_t> fat = VolumeSectors(v, v.layout.FatStart(k), v.layout.fatSectors);
        if (!fat.empty())
            StoreFatEntry(v.layout, fat.data(), cluster, value);
    }
    if (copy == 0 || copy == 1)
        StoreFsInfo(v);
}

std::vector<uint32_t> ClusterChain(const FatVolume& v, uint32_t first, uint32_t copy) {
    std::vector<uint32_t> chain;
    uint32_t c = MaskedEntry(v.layout, first);
    // Any value that is no cluster number ends the walk, whether an end mark, a 0 or garbage. The
    // length limit stops a chain that loops back on itself, whose clusters then appear repeatedly
    // in the result.
    while (v.layout.IsCluster(c) && chain.size() < v.layout.clusterCount) {
        chain.push_back(c);
        c = MaskedEntry(v.layout, ReadFatEntry(v, c, copy));
    }
    return chain;
}

// All or nothing: the clusters are gathered first and the FAT is written only once there are
// enough, so a failed call changes nothing. A count of 0 succeeds with an empty chain.
std::optional<std::vector<uint32_t>> AllocateChain(FatVolume& v, uint32_t count) {
    std::vector<uint32_t> chain;
    if (count == 0)
        return chain;
    if (count > v.freeClusters)
        return std::nullopt;
    const uint32_t clusters = v.layout.clusterCount;
    uint32_t c = v.layout.IsCluster(v.searchFrom) ? v.searchFrom : 2;
    // Wraps from the last cluster number, clusters + 1, back to 2. With 10 clusters, 11 is
    // followed by 2.
    auto next = [clusters](uint32_t at) { return at + 1 > clusters + 1 ? 2 : at + 1; };
    for (uint32_t seen = 0; seen < clusters && chain.size() < count; ++seen) {
        if (MaskedEntry(v.layout, ReadFatEntry(v, c, 1)) == 0) {
            chain.push_back(c);
            // A fragmented chain leaves the cluster after each of its own.
            if (v.allocation == Allocation::Fragmented) {
                c = next(c);
                // The skipped cluster counts as seen, which holds the search to about one lap. On
                // an empty volume a fragmented chain of three takes 2, 4 and 6; the search then
                // resumes at 3, and the next such chain takes 3, 5 and 7.
                ++seen;
            }
        }
        c = next(c);
    }
    // When the clusters a fragmented chain left are needed after all, it
    // takes them as well.
    if (chain.size() < count) {
        // The chosen clusters still read as free because nothing has been written yet, so they
        // must be marked here or the second lap would pick them again.
        std::vector<bool> taken(clusters + 2, false);
        for (uint32_t t : chain)
            taken[t] = true;
        for (uint32_t seen = 0; seen < clusters && chain.size() < count; ++seen) {
            if (!taken[c] && MaskedEntry(v.layout, ReadFatEntry(v, c, 1)) == 0)
                chain.push_back(c);
            c = next(c);
        }
    }
    if (chain.size() < count)
        return std::nullopt;
    for (size_t i = 0; i < chain.size(); ++i) {
        WriteFatEntry(v, chain[i], i + 1 < chain.size() ? chain[i + 1] : v.layout.EndOfChain());
        std::span<uint8_t> data = VolumeSectors(v, v.layout.ClusterSector(chain[i]), v.layout.sectorsPerCluster);
        // Formatting leaves the data area alone, so old bytes would otherwise show up behind a
        // file's end or be taken for directory entries.
        std::fill(data.begin(), data.end(), uint8_t{0});
    }
    // Fragmented chains leave holes right behind their first cluster, so
    // that the next chain fills them and the two interleave.
    v.searchFrom = next(v.allocation == Allocation::Fragmented ? chain.front() : chain.back());
    return chain;
}

// The offset counts bytes from the volume's start. With data from sector 229 and 4 sectors per
// cluster, byte 121344 lies in sector 237 and selects cluster 2 + 8 / 4 = 4. Offsets before the
// data area select cluster 2. The cluster need not be free, as AllocateChain searches onward from
// it.
bool AllocateFrom(FatVolume& v, uint64_t offset, std::string& error) {
    const FatLayout& l = v.layout;
    const uint64_t sector = offset / SectorSize;
    const uint64_t cluster = sector <= l.firstDataSector ? 2 : 2 + (sector - l.firstDataSector) / l.sectorsPerCluster;
    // The clamp keeps a huge cluster number from turning into a valid one when it is narrowed to
    // 32 bits.
    if (!l.IsCluster(static_cast<uint32_t>(std::min<uint64_t>(cluster, 0xFFFFFFFFu)))) {
        error = "byte " + std::to_string(offset) + " lies past the volume's last cluster";
        return false;
    }
    v.searchFrom = static_cast<uint32_t>(cluster);
    return true;
}

// Nothing is written until the size and the layout have been accepted. The returned volume refers
// to the caller's buffer, which must outlive it.
std::optional<FatVolume> FormatFatVolume(std::span<uint8_t> disk, uint32_t startLba, uint32_t sectors,
                                         const VolumeOptions& options, std::string& error) {
    const uint64_t diskSectors = disk.size() / SectorSize;
    if (uint64_t{startLba} + sectors > diskSectors) {
        error = "the volume does not fit in the disk image";
        return std::nullopt;
    }
    std::optional<FatLayout> layout = ComputeFatLayout(sectors, options, error);
    if (!layout)
        return std::nullopt;

    FatVolume v;
    v.disk = disk;
    v.startLba = startLba;
    v.layout = *layout;
    v.allocation = options.allocation;
    const FatLayout& l = v.layout;
    const bool fat32 = l.fat == FatBits::Fat32;

    // Everything before the data area, and the first cluster, starts out
    // zero; the data area is left as it is (files clear their clusters).
    std::span<uint8_t> system = VolumeSectors(v, 0, l.firstDataSector);
    std::fill(system.begin(), system.end(), uint8_t{0});

    uint8_t* boot = VolumeSectors(v, 0).data();
    BuildBootSector(boot, l, options, options.hiddenSectors.value_or(startLba));
    if (fat32) {
        uint8_t* info = VolumeSectors(v, kFsInfoAt).data();
        // The lead mark has to be in place before counters can be stored, because StoreFsInfo
        // passes over a sector without it.
        StoreU32(info, kFsInfoLead, kFsInfoLeadValue);
        StoreU32(info, kFsInfoStruct, kFsInfoStructValue);
        PutSignature(info);
        PutSignature(VolumeSectors(v, 2).data());
    }

    const uint32_t media = options.media;
    // Entry 0 repeats the media byte in its low eight bits with the other bits set: F8h gives
    // FF8h, FFF8h or 0FFFFFF8h, depending on the type.
    const uint32_t entry0 = fat32                     ? (0x0FFFFF00 | media)
                            : l.fat == FatBits::Fat16 ? (0xFF00 | media)
                                                      : (0x0F00 | media);
    WriteFatEntry(v, 0, entry0);
    WriteFatEntry(v, 1, l.EndOfChain());
    // Must come before AllocateChain, which refuses a request larger than this count. The two
    // entries written above do not affect it.
    v.freeClusters = l.clusterCount;
    if (fat32) {
        if (!AllocateChain(v, 1)) {
            error = "no cluster for the root directory";
            return std::nullopt;
        }
        StoreFsInfo(v);
        // The backup boot record: the boot sector and the third sector as
        // they are, the FSInfo copy with its counters unknown.
        std::span<uint8_t> primary = VolumeSectors(v, 0, 3);
        std::span<uint8_t> backup = VolumeSectors(v, kBackupAt, 3);
        std::copy(primary.begin(), primary.end(), backup.begin());
        StoreU32(backup.data(), SectorSize + kFsInfoFree, 0xFFFFFFFF);
        StoreU32(backup.data(), SectorSize + kFsInfoNext, 2);
    }
    // On FAT32 cluster 2 already belongs to the root directory.
    v.searchFrom = fat32 ? 3 : 2;
    if (!options.label.empty()) {
        // The label entry, first in the root directory.
        const uint32_t rootSector = fat32 ? l.ClusterSector(l.rootCluster) : l.RootStart();
        uint8_t* entry = VolumeSectors(v, rootSector).data();
        PutPadded(entry, 0, LabelField(options.label), 11);
        // The volume label attribute, kAttrLabel in fat_files.h. The entry's cluster and size stay
        // 0 from the earlier clearing.
        entry[11] = 0x08;
        StoreU16(entry, 22, EncodeDosTime(options.labelTime));
        StoreU16(entry, 24, EncodeDosDate(options.labelTime));
    }
    return v;
}

std::optional<FatVolume> FormatFatVolume(DiskImage& image, const Volume& volume, VolumeOptions options,
                                         std::string& error) {
    if (volume.firstSector > 0xFFFFFFFFu) {
        error = "the volume starts beyond the reach of 32-bit sector numbers";
        return std::nullopt;
    }
    // Heads and sectors per track given by the caller are replaced by the image's own; options is
    // a copy, so the caller's stays unchanged.
    options.heads = image.geometry().heads;
    options.sectorsPerTrack = image.geometry().sectors;
    if (!options.hiddenSectors) {
        // Taken from the partition entry, whose relative sector can differ from firstSector for a
        // logical drive. The overload above would fall back to the start sector instead.
        options.hiddenSectors = LoadEntry(image.Sector(volume.partitionSector), volume.entry).relativeSector;
    }
    return FormatFatVolume(image.bytes(), static_cast<uint32_t>(volume.firstSector), volume.sectors, options, error);
}

std::optional<FatVolume> OpenFatVolume(std::span<uint8_t> disk, uint32_t startLba, std::string& error) {
    const uint64_t diskSectors = disk.size() / SectorSize;
    if (uint64_t{startLba} + 1 > diskSectors) {
        error = "the volume's first sector lies outside the disk image";
        return std::nullopt;
    }
    const uint8_t* s = disk.data() + static_cast<size_t>(uint64_t{startLba} * SectorSize);
    FatLayout l;
    const uint32_t bytesPerSector = LoadU16(s, kBytesPerSector);
    l.sectorsPerCluster = s[kSectorsPerCluster];
    l.reservedSectors = LoadU16(s, kReservedSectors);
    l.fatCount = s[kFatCount];
    l.rootEntries = LoadU16(s, kRootEntries);
    l.totalSectors = LoadU16(s, kTotalSectors16) != 0 ? LoadU16(s, kTotalSectors16) : LoadU32(s, kTotalSectors32);
    const bool fat32 = LoadU16(s, kFatSize16) == 0;
    l.fatSectors = fat32 ? LoadU32(s, kFatSize32) : LoadU16(s, kFatSize16);
    // These checks come before any division by the cluster size, and a zeroed boot sector fails
    // them at the sector size.
    if (bytesPerSector != SectorSize || l.sectorsPerCluster == 0 ||
        (l.sectorsPerCluster & (l.sectorsPerCluster - 1)) != 0 || l.reservedSectors == 0 || l.fatCount == 0 ||
        l.fatSectors == 0 || l.totalSectors == 0) {
        error = "the boot sector does not describe a FAT volume";
        return std::nullopt;
    }
    if (uint64_t{startLba} + l.totalSectors > diskSectors) {
        error = "the volume runs past the end of the disk image";
        return std::nullopt;
    }
    l.rootSectors = CeilDiv(l.rootEntries * 32, SectorSize);
    const uint64_t system = uint64_t{l.reservedSectors} + uint64_t{l.fatCount} * l.fatSectors + l.rootSectors;
    if (system >= l.totalSectors) {
        error = "the volume's FATs and root directory fill it";
        return std::nullopt;
    }
    l.firstDataSector = static_cast<uint32_t>(system);
    l.clusterCount = (l.totalSectors - l.firstDataSector) / l.sectorsPerCluster;
    if (fat32) {
        l.fat = FatBits::Fat32;
        l.rootCluster = LoadU32(s, kRootCluster) & kFat32Mask;
        l.rootEntries = 0;
    } else {
        // FAT12 and FAT16 are told apart by the cluster count alone; the type text in the boot
        // sector is not consulted.
        l.fat = l.clusterCount <= kMaxFat12Clusters ? FatBits::Fat12 : FatBits::Fat16;
    }
    if (FatCapacity(l.fat, l.fatSectors) < uint64_t{l.clusterCount} + 2) {
        // Clusters the FAT has no entry for cannot be used.
        l.clusterCount = static_cast<uint32_t>(FatCapacity(l.fat, l.fatSectors) - 2);
    }
    FatVolume v;
    v.disk = disk;
    v.startLba = startLba;
    v.layout = l;
    // Recounts from FAT copy 1 instead of trusting the FSInfo sector. Clusters marked bad are not
    // 0 and so count as used; walking upward leaves the highest used one in lastUsed.
    for (uint32_t c = 2; c <= l.clusterCount + 1; ++c) {
        if (MaskedEntry(l, ReadFatEntry(v, c, 1)) == 0) {
            ++v.freeClusters;
        } else {
            v.lastUsed = c;
        }
    }
    return v;
}

// Copy 0 clears every copy. freeClusters, lastUsed and the FSInfo sector keep describing the table
// as it was before.
void ZeroFatCopy(FatVolume& v, uint32_t copy) {
    for (uint32_t k = 1; k <= v.layout.fatCount; ++k) {
        if (copy != 0 && copy != k)
            continue;
        std::span<uint8_t> fat = VolumeSectors(v, v.layout.FatStart(k), v.layout.fatSectors);
        std::fill(fat.begin(), fat.end(), uint8_t{0});
    }
}

void SetFatFirstByte(FatVolume& v, uint32_t copy, uint8_t value) {
    std::span<uint8_t> fat = VolumeSectors(v, v.layout.FatStart(copy));
    // Unlike in ZeroFatCopy, copy 0 does not mean every copy here; it does nothing. The byte is
    // the low part of entry 0, where formatting puts the media byte.
    if (copy >= 1 && copy <= v.layout.fatCount && !fat.empty())
        fat[0] = value;
}

// Clears only the first sector, so a FAT32 volume keeps its backup at sector 6. OpenFatVolume
// refuses the volume afterwards, but a FatVolume already in hand still works because its layout is
// held in memory.
void DamagePrimaryBootSector(FatVolume& v) {
    std::span<uint8_t> boot = VolumeSectors(v, 0);
    std::fill(boot.begin(), boot.end(), uint8_t{0});
}

}  // namespace diskimage
