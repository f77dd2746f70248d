/*
 * Keeps a whole disk in memory as one byte array and writes partition sectors into it, converting
 * between cylinder/head/sector addresses and absolute sector numbers. The entry functions work on
 * a bare sector pointer, so they also serve buffers that belong to no DiskImage, while the layout
 * and damage functions reach their sectors through DiskImage::Sector and its range check.
 * BuildDosPartitions turns a layout in whole cylinders into a chain of sectors and returns where
 * everything landed, which MakeChainLoop needs. Damage comes after building, since building writes
 * signatures and entries into the same sectors.
 */
#include "tools/image/image.h"

#include <cstring>
#include <stdexcept>

#include "platform/bytes.h"
#include "tools/image/sparse_disk.h"

namespace diskimage {

namespace {

// Four 16-byte entries from 446 end at 510, exactly where the signature begins.
constexpr size_t TableOffset = 0x1BE;
constexpr size_t EntrySize = 16;

// The low byte carries the sector in bits 0-5 and cylinder bits 8-9 in bits 6-7; the high byte
// carries the low eight cylinder bits. Cylinder 300 (12Ch), sector 1 gives 2C00h | 40h | 01h =
// 2C41h. Cylinder bits above the tenth are dropped.
uint16_t PackChs(Chs a) {
    return static_cast<uint16_t>(((a.cylinder & 0xFF) << 8) | ((a.cylinder & 0x300) >> 2) | (a.sector & 0x3F));
}

// Undoes PackChs: 2C41h gives 2Ch from the high byte and 100h from bits 6-7, so cylinder 300,
// sector 1.
Chs UnpackChs(uint8_t head, uint16_t word) {
    return Chs{static_cast<uint16_t>((word >> 8) | ((word << 2) & 0x300)), head, static_cast<uint16_t>(word & 0x3F)};
}

void Sign(uint8_t* sector) {
    sector[510] = 0x55;
    sector[511] = 0xAA;
}

}  // namespace

// The index must be 0 to 3 and is not checked here: slot 4 would start on the signature. The
// sector is not signed either; callers do that with Sign.
void StoreEntry(uint8_t* sector, int index, const PartitionEntry& entry) {
    uint8_t* e = sector + TableOffset + EntrySize * static_cast<size_t>(index);
    e[0] = entry.bootFlag;
    e[1] = static_cast<uint8_t>(entry.start.head);
    StoreU16(e, 2, PackChs(entry.start));
    e[4] = entry.type;
    e[5] = static_cast<uint8_t>(entry.end.head);
    StoreU16(e, 6, PackChs(entry.end));
    StoreU32(e, 8, entry.relativeSector);
    StoreU32(e, 12, entry.totalSectors);
}

PartitionEntry LoadEntry(const uint8_t* sector, int index) {
    const uint8_t* e = sector + TableOffset + EntrySize * static_cast<size_t>(index);
    PartitionEntry entry;
    entry.bootFlag = e[0];
    entry.start = UnpackChs(e[1], LoadU16(e, 2));
    entry.type = e[4];
    entry.end = UnpackChs(e[5], LoadU16(e, 6));
    entry.relativeSector = LoadU32(e, 8);
    entry.totalSectors = LoadU32(e, 12);
    return entry;
}

// The limits are what an entry can express: ten bits of cylinder and six bits of sector, counted
// from 1. They also keep every divisor in ChsOf above zero. The check comes before the allocation,
// which takes the full disk size in memory.
DiskImage::DiskImage(Geometry geometry) : geometry_(geometry) {
    if (geometry.cylinders < 1 || geometry.cylinders > 1024 || geometry.heads < 1 || geometry.heads > 255 ||
        geometry.sectors < 1 || geometry.sectors > 63) {
        throw std::invalid_argument("geometry must be 1-1024 cylinders, 1-255 heads, 1-63 sectors");
    }
    bytes_.assign(geometry.TotalSectors() * SectorSize, 0);
}

// The pointer covers one sector and stays good only while bytes_ keeps its storage, so resizing
// the vector through bytes() would leave it dangling.
uint8_t* DiskImage::Sector(uint64_t lba) {
    if (lba >= geometry_.TotalSectors()) {
        throw std::out_of_range("sector " + std::to_string(lba) + " is not on the disk");
    }
    return bytes_.data() + lba * SectorSize;
}

const uint8_t* DiskImage::Sector(uint64_t lba) const { return const_cast<DiskImage*>(this)->Sector(lba); }

// Sectors count from 1 within a track, hence the final - 1. With 16 heads and 63 sectors, 1/0/1 is
// (1 * 16 + 0) * 63 + 1 - 1 = 1008.
uint64_t DiskImage::Lba(Chs a) const {
    return (uint64_t{a.cylinder} * geometry_.heads + a.head) * geometry_.sectors + a.sector - 1;
}

// The inverse of Lba: with 16 heads and 63 sectors, 1071 is cylinder 1, the remaining 63 sectors
// make head 1, and 1071 % 63 + 1 is sector 1.
Chs DiskImage::ChsOf(uint64_t lba) const {
    const uint32_t perCylinder = geometry_.SectorsPerCylinder();
    return Chs{static_cast<uint16_t>(lba / perCylinder), static_cast<uint16_t>(lba % perCylinder / geometry_.sectors),
               static_cast<uint16_t>(lba % geometry_.sectors + 1)};
}

bool DiskImage::Save(const std::string& path, std::string& error) const { return SaveSparse(bytes_, path, error); }

// With 255 heads and 63 sectors a cylinder has 16065 sectors, so saturation starts at sector
// 16450560. It yields 1023/254/63, which is also the true address of the sector before it; only
// the LBA fields tell the two apart.
Chs SaturatedChs(uint64_t lba, uint16_t heads, uint16_t sectors) {
    const uint64_t perCylinder = uint64_t{heads} * sectors;
    if (lba / perCylinder > 1023)
        return Chs{1023, static_cast<uint16_t>(heads - 1), sectors};
    return Chs{static_cast<uint16_t>(lba / perCylinder), static_cast<uint16_t>(lba % perCylinder / sectors),
               static_cast<uint16_t>(lba % sectors + 1)};
}

void StoreLbaEntry(uint8_t* sector, int index, const LbaEntry& entry, uint16_t heads, uint16_t sectors) {
    // Checking each value on its own first keeps the 64-bit sum from wrapping. A partition that
    // ends exactly at 2^32 passes, such as first sector 1 with FFFFFFFFh sectors.
    if (entry.firstSector > 0xFFFFFFFFu || entry.sectors > 0xFFFFFFFFu ||
        entry.firstSector + entry.sectors > (uint64_t{1} << 32)) {
        throw std::invalid_argument("a partition entry reaches at most 2^32 sectors (2 TiB)");
    }
    PartitionEntry e;
    e.bootFlag = entry.active ? 0x80 : 0;
    e.start = SaturatedChs(entry.firstSector, heads, sectors);
    e.type = entry.type;
    e.end = SaturatedChs(entry.firstSector + entry.sectors - 1, heads, sectors);
    e.relativeSector = static_cast<uint32_t>(entry.firstSector);
    e.totalSectors = static_cast<uint32_t>(entry.sectors);
    StoreEntry(sector, index, e);
    Sign(sector);
}

// The bounds are exclusive: 65534 sectors still get 04h, 65535 get 06h, and 1048576 (512 MiB) get
// 0Bh.
uint8_t FatTypeForSize(uint32_t sectors) {
    if (sectors < 32744)
        return 0x01;
    if (sectors < 65535)
        return 0x04;
    if (sectors < 1048576)
        return 0x06;
    return 0x0B;
}

// A cylinder cursor moves over the disk as each partition is placed. In the master boot record the
// primary takes slot 0, the extended partition slot 1 and the diagnostic partition slot 2. Unused
// slots are not cleared, so the image should still be zero-filled.
BuiltLayout BuildDosPartitions(DiskImage& image, const DosLayout& layout) {
    const Geometry& g = image.geometry();
    const uint32_t spc = g.SectorsPerCylinder();
    const uint16_t lastHead = static_cast<uint16_t>(g.heads - 1);
    // Summed in 32 bits so that large 16-bit counts cannot wrap past the check below. Once the sum
    // fits the geometry, the narrowing casts further down lose nothing.
    uint32_t needed = layout.diagnosticCylinders + (layout.primary ? layout.primary->cylinders : 0u);
    for (const VolumeSpec& v : layout.logical) {
        if (v.cylinders == 0) {
            throw std::invalid_argument("a logical volume needs at least one cylinder");
        }
        needed += v.cylinders;
    }
    if ((layout.primary && layout.primary->cylinders == 0) || needed > g.cylinders) {
        throw std::invalid_argument("the layout needs " + std::to_string(needed) + " cylinders, the disk has " +
                                    std::to_string(g.cylinders));
    }
    if (layout.bootCode.size() > 446) {
        throw std::invalid_argument("boot code longer than 446 bytes");
    }

    BuiltLayout built;
    uint8_t* mbr = image.Sector(0);
    if (!layout.bootCode.empty()) {
        std::memcpy(mbr, layout.bootCode.data(), layout.bootCode.size());
    }
    Sign(mbr);
    // The master boot record is element 0, so element 1 is the first sector of the extended chain;
    // MakeChainLoop relies on that.
    built.partitionSectors.push_back(0);

    uint16_t cylinder = 0;
    if (layout.diagnosticCylinders > 0) {
        const uint16_t d = layout.diagnosticCylinders;
        PartitionEntry e;
        e.start = {0, 1, 1};
        e.end = {static_cast<uint16_t>(d - 1), lastHead, g.sectors};
        e.type = 0x12;
        e.relativeSector = g.sectors;
        // The first track stays outside the partition: 2 cylinders of 16 heads and 63 sectors give
        // 2 * 1008 - 63 = 1953 sectors, from 63 to 2015.
        e.totalSectors = d * spc - g.sectors;
        StoreEntry(mbr, 2, e);
        built.diagnostic = Volume{g.sectors, e.totalSectors, e.start, e.type, 0, 2};
        cylinder = d;
    }
    if (layout.primary) {
        // Behind a diagnostic partition the primary starts on head 0; at
        // the start of the disk it leaves the first track to the master
        // boot record.
        const uint16_t head = cylinder == 0 ? 1 : 0;
        PartitionEntry e;
        e.bootFlag = layout.active ? 0x80 : 0;
        e.start = {cylinder, head, 1};
        e.end = {static_cast<uint16_t>(cylinder + layout.primary->cylinders - 1), lastHead, g.sectors};
        e.relativeSector = static_cast<uint32_t>(image.Lba(e.start));
        // The end address is inclusive, hence the + 1. Ten cylinders of 1008 sectors at the start
        // of the disk run from 63 to 10079, which is 10017 sectors.
        e.totalSectors = static_cast<uint32_t>(image.Lba(e.end) + 1 - e.relativeSector);
        e.type = layout.primary->type != 0 ? layout.primary->type : FatTypeForSize(e.totalSectors);
        StoreEntry(mbr, 0, e);
        built.volumes.push_back(Volume{e.relativeSector, e.totalSectors, e.start, e.type, 0, 0});
        cylinder = static_cast<uint16_t>(cylinder + layout.primary->cylinders);
    }
    if (layout.logical.empty()) {
        return built;
    }

    // Cylinder 0 holds the master boot record on head 0: an extended
    // partition with nothing in front of it begins on cylinder 1.
    if (cylinder == 0) {
        cylinder = 1;
        // The first check did not count the skipped cylinder: logical volumes filling all 100
        // cylinders of a disk pass it and are refused here with 101. Boot code and signature are
        // already in the image by then.
        if (needed + 1 > g.cylinders) {
            throw std::invalid_argument("the layout needs " + std::to_string(needed + 1) + " cylinders, the disk has " +
                                        std::to_string(g.cylinders));
        }
    }
    const uint16_t extendedStart = cylinder;
    uint32_t extendedCylinders = 0;
    for (const VolumeSpec& v : layout.logical) {
        extendedCylinders += v.cylinders;
    }
    PartitionEntry extended;
    extended.start = {extendedStart, 0, 1};
    extended.end = {static_cast<uint16_t>(extendedStart + extendedCylinders - 1), lastHead, g.sectors};
    extended.type = 0x05;
    extended.relativeSector = extendedStart * spc;
    extended.totalSectors = extendedCylinders * spc;
    StoreEntry(mbr, 1, extended);

    // Each round writes one partition sector, with its volume in slot 0 and the link in slot 1.
    // For volumes of 5 and 3 cylinders from cylinder 10, at 1008 sectors each, the sectors lie at
    // 10080 and 15120, and the link holds relative sector 5 * 1008 = 5040 and length 3024. The
    // last sector gets no link, which ends the chain.
    for (size_t i = 0; i < layout.logical.size(); ++i) {
        const VolumeSpec& v = layout.logical[i];
        uint8_t* sector = image.Sector(image.Lba({cylinder, 0, 1}));
        Sign(sector);
        built.partitionSectors.push_back(image.Lba({cylinder, 0, 1}));

        // The volume counts from the partition sector that holds it.
        PartitionEntry e;
        e.start = {cylinder, 1, 1};
        e.end = {static_cast<uint16_t>(cylinder + v.cylinders - 1), lastHead, g.sectors};
        e.relativeSector = g.sectors;
        e.totalSectors = v.cylinders * spc - g.sectors;
        e.type = v.type != 0 ? v.type : FatTypeForSize(e.totalSectors);
        StoreEntry(sector, 0, e);
        // The caller gets the absolute first sector, unlike the entry, whose relative sector is
        // just one track.
        built.volumes.push_back(
            Volume{image.Lba(e.start), e.totalSectors, e.start, e.type, built.partitionSectors.back(), 0});
        const uint16_t next = static_cast<uint16_t>(cylinder + v.cylinders);

        // The link to the next partition sector counts from the start of
        // the extended partition and spans the next volume's cylinders.
        if (i + 1 < layout.logical.size()) {
            PartitionEntry link;
            link.start = {next, 0, 1};
            link.end = {static_cast<uint16_t>(next + layout.logical[i + 1].cylinders - 1), lastHead, g.sectors};
            link.type = 0x05;
            link.relativeSector = (next - extendedStart) * spc;
            link.totalSectors = layout.logical[i + 1].cylinders * spc;
            StoreEntry(sector, 1, link);
        }
        cylinder = next;
    }
    return built;
}

void FillSector(DiskImage& image, uint64_t lba, uint8_t value) { std::memset(image.Sector(lba), value, SectorSize); }

void GarbageSector(DiskImage& image, uint64_t lba, uint32_t seed) {
    uint8_t* sector = image.Sector(lba);
    // The + 1 keeps seed 0 from starting the shifts at zero, where they would stay. The same seed
    // gives the same bytes, and the signature is overwritten too.
    uint32_t x = seed * 2654435761u + 1;
    for (uint32_t i = 0; i < SectorSize; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        sector[i] = static_cast<uint8_t>(x >> 24);
    }
}

void ClearEntries(DiskImage& image, uint64_t lba) { std::memset(image.Sector(lba) + TableOffset, 0, 4 * EntrySize); }

// Links count from the start of the extended partition, so relative sector 0 leads back to its
// first sector. With a single logical volume that sector links to itself. The span is read from
// slot 1 of the master boot record, so clearing those entries beforehand leaves a link of 0
// sectors.
void MakeChainLoop(DiskImage& image, const BuiltLayout& layout) {
    if (layout.partitionSectors.size() < 2) {
        throw std::invalid_argument("a loop needs an extended partition");
    }
    const Geometry& g = image.geometry();
    const Chs first = image.ChsOf(layout.partitionSectors[1]);
    const PartitionEntry mbrLink = LoadEntry(image.Sector(0), 1);
    PartitionEntry link;
    link.start = first;
    link.end = {mbrLink.end.cylinder, static_cast<uint16_t>(g.heads - 1), g.sectors};
    link.type = 0x05;
    link.relativeSector = 0;
    link.totalSectors = mbrLink.totalSectors;
    StoreEntry(image.Sector(layout.partitionSectors.back()), 1, link);
}

}  // namespace diskimage
