/*
 * Builds a partitioned, sparse FAT32 disk image with sfdisk, mkfs.fat and mtools, and then lets a
 * test wipe its FATs or have fsck.fat judge it. The BigFatDisk filled in while building is what
 * the later calls share: they find the volume by its image path, first sector and sector count.
 * Where the FATs lie is read from the boot sector again when they are to be wiped, so that sector
 * must still be intact then.
 */
#include "tests/support/big_disk.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "platform/bytes.h"
#include "tests/support/corpus.h"
#include "tests/support/files.h"
#include "tests/support/outside_tools.h"

namespace test {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t sectorBytes = 512;

// The fields of the volume's boot sector that place its FATs.
struct FatPlace {
    uint64_t firstFat = 0;  // bytes from the image's start
    uint64_t fatBytes = 0;
    uint32_t sectorsPerCluster = 0;
    uint64_t dataStart = 0;  // bytes from the volume's start
    // A sector number counted from the volume's start, not a byte offset like its neighbours.
    uint16_t fsInfo = 0;
};

bool ReadPlace(const BigFatDisk& disk, FatPlace& place, std::string& error) {
    std::ifstream in(disk.image, std::ios::binary);
    uint8_t boot[512] = {};
    in.seekg(static_cast<std::streamoff>(disk.firstSector * sectorBytes));
    in.read(reinterpret_cast<char*>(boot), sizeof boot);
    // A short read leaves the stream failed, so an image that ends inside this sector is refused
    // just like one without the 55 AA signature.
    if (!in || boot[510] != 0x55 || boot[511] != 0xAA) {
        error = "no boot sector at sector " + std::to_string(disk.firstSector);
        return false;
    }
    const uint16_t reserved = LoadU16(boot, 14);
    const uint32_t fatSectors = LoadU32(boot, 36);
    place.firstFat = (disk.firstSector + reserved) * sectorBytes;
    place.fatBytes = uint64_t{fatSectors} * sectorBytes;
    place.sectorsPerCluster = boot[13];
    // Data begins after the reserved sectors and all FAT copies: 32 reserved sectors and two FATs
    // of 1000 sectors give 2032 * 512 = 1040384.
    place.dataStart = (reserved + uint64_t{boot[16]} * fatSectors) * sectorBytes;
    place.fsInfo = LoadU16(boot, 48);
    return true;
}

bool PunchHole(const fs::path& image, uint64_t offset, uint64_t length, std::string& error) {
    const int fd = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open " + image.string();
        return false;
    }
    // Linux accepts PUNCH_HOLE only together with KEEP_SIZE. The range reads as zeros afterwards;
    // a file system that has no holes makes the call fail.
    const bool ok = ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                                static_cast<off_t>(length)) == 0;
    ::close(fd);
    if (!ok) {
        error = "cannot punch a hole into " + image.string();
    }
    return ok;
}

bool Run(const std::string& command, std::string& error) {
    std::string out;
    if (RunCommand(command, out) != 0) {
        error = command + "\n" + out;
        return false;
    }
    return true;
}

}  // namespace

bool MakeBigFatDisk(const fs::path& image, const BigFatDiskSpec& spec, BigFatDisk& disk, std::string& error) {
    disk = BigFatDisk{image, spec.firstSector, spec.diskBytes / sectorBytes - spec.firstSector, {}, 0};
    { std::ofstream file(image, std::ios::binary | std::ios::trunc); }
    fs::resize_file(image, spec.diskBytes);
    // The extended partition starts 2048 sectors before the volume: 4096 puts it at 2048. A
    // logical volume needs a firstSector above 2048, as the subtraction is unsigned. The doubled
    // backslash leaves the line ends for the shell's printf to make.
    const std::string extended =
        spec.logical ? "start=" + std::to_string(spec.firstSector - 2048) + ", type=f\\n" : std::string();
    if (!Run("printf 'label: dos\\n" + extended + "start=" + std::to_string(spec.firstSector) +
                 ", type=" + spec.partitionType + "\\n' | sfdisk -q " + Quote(image),
             error)) {
        return false;
    }
    // sfdisk gives the partition the rest of the disk.
    std::string out;
    if (MkfsFatAt(image, disk.firstSector, disk.sectors, "-F 32 " + spec.mkfsOptions, out) != 0) {
        error = "mkfs.fat: " + out;
        return false;
    }
    // An odd count loses its last sector (4097 becomes 4096), so FsckBigDisk copies just what the
    // file system covers.
    disk.sectors = disk.sectors / 2 * 2;  // mkfs.fat counts 1 KiB blocks
    FatPlace place;
    if (!ReadPlace(disk, place, error)) {
        return false;
    }
    disk.fatBytes = place.fatBytes;
    // The FSInfo sector's hint for the next free cluster.
    const uint64_t clusterBytes = uint64_t{place.sectorsPerCluster} * sectorBytes;
    // Data clusters are numbered from 2. With dataStart at 1 MiB, clusters of 4096 bytes and
    // placeFilesAt at 5 MiB this is 4 MiB / 4096 + 2 = 1026. placeFilesAt must not lie before
    // dataStart, or the unsigned difference wraps.
    const uint64_t cluster = (spec.placeFilesAt - place.dataStart) / clusterBytes + 2;
    {
        // Opened for reading as well as writing, since writing alone would empty the image. The
        // scope closes the stream, so the hint is in the file before mtools opens it.
        std::fstream file(image, std::ios::binary | std::ios::in | std::ios::out);
        uint8_t hint[4];
        StoreU32(hint, 0, static_cast<uint32_t>(cluster));
        file.seekp(static_cast<std::streamoff>((disk.firstSector + place.fsInfo) * sectorBytes + 492));
        file.write(reinterpret_cast<const char*>(hint), 4);
    }
    const std::string volume = MtoolsImage(image, disk.firstSector);
    const fs::path host = image.string() + ".files";
    fs::create_directories(host);
    // Directories stand before the files that go into them, because the loop below creates things
    // strictly in this order.
    struct Item {
        const char* path;
        size_t size;  // 0: a directory
    } items[] = {
        {"ONE.TXT", 700},
        {"DOCS", 0},
        {"DOCS/REPORT.DOC", 3 * 4096 + 5},
        {"DOCS/SUB", 0},
        {"DOCS/SUB/DEEP.BIN", 40000},
        {"PHOTO.JPG", 150000},
        {"TINY.TXT", 1},
    };
    uint32_t seed = 1;
    for (const Item& item : items) {
        if (item.size == 0) {
            if (!Run(MtoolsEnvironment + "mmd " + volume + " " + Quote(std::string("::/") + item.path), error)) {
                return false;
            }
            continue;
        }
        // Each file gets its own seed, so swapped contents would show. The increment comes before
        // the host name is formed: ONE.TXT has the pattern of seed 1 and lies in a host file
        // called 2.
        std::vector<uint8_t> bytes = Pattern(item.size, seed++);
        const fs::path file = host / std::to_string(seed);
        WriteBytes(file, bytes);
        if (!Run(
                MtoolsEnvironment + "mcopy " + volume + " " + Quote(file) + " " + Quote(std::string("::/") + item.path),
                error)) {
            return false;
        }
        disk.files[item.path] = std::move(bytes);
    }
    fs::remove_all(host);
    return true;
}

bool ZeroFats(const BigFatDisk& disk, uint32_t copies, std::string& error) {
    FatPlace place;
    return ReadPlace(disk, place, error) && PunchHole(disk.image, place.firstFat, copies * place.fatBytes, error);
}

bool FsckBigDisk(const BigFatDisk& disk, const fs::path& scratch, std::string& report) {
    const fs::path volume = scratch / "fsck-volume.img";
    const int in = ::open(disk.image.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(volume.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = in >= 0 && out >= 0;
    const auto begin = static_cast<off_t>(disk.firstSector * sectorBytes);
    const auto end = static_cast<off_t>(begin + static_cast<off_t>(disk.sectors * sectorBytes));
    std::vector<char> buffer(1 << 20);
    for (off_t at = begin; ok && at < end;) {
        // Fails when no data follows, which is the normal end for a volume with an empty tail.
        const off_t data = ::lseek(in, at, SEEK_DATA);
        if (data < 0 || data >= end) {
            break;  // holes to the end
        }
        // The end of the file counts as a hole, so the last data run has an end too; the minimum
        // keeps a run from reaching past the volume.
        const off_t hole = std::min(::lseek(in, data, SEEK_HOLE), end);
        for (off_t p = data; ok && p < hole;) {
            const auto n = static_cast<size_t>(std::min<off_t>(hole - p, static_cast<off_t>(buffer.size())));
            // Offsets shift by the volume's start: with firstSector 2048, image byte 1049088 lands
            // at 512 in the copy. A short read or write counts as failure and ends both loops.
            ok = ::pread(in, buffer.data(), n, p) == static_cast<ssize_t>(n) &&
                 ::pwrite(out, buffer.data(), n, p - begin) == static_cast<ssize_t>(n);
            p += static_cast<off_t>(n);
        }
        at = hole;
    }
    // Skipped holes at the end wrote nothing, so the copy gets its full length here.
    ok = ok && ::ftruncate(out, end - begin) == 0;
    if (in >= 0)
        ::close(in);
    if (out >= 0)
        ::close(out);
    if (!ok) {
        report = "cannot copy the volume out of " + disk.image.string();
        return false;
    }
    const bool clean = FsckFat(volume, report) == 0;
    fs::remove(volume);
    return clean;
}

bool OnlyTheRebuiltLabel(const std::string& report) {
    for (const std::string& finding : corpus::FsckFindings(report)) {
        // Only the beginning is compared, because FsckFindings joins indented follow-up lines onto
        // the finding. A report without findings passes as well.
        if (finding.rfind("Label in boot sector is 'TORVA_RBILT', but there is no volume label", 0) != 0) {
            return false;
        }
    }
    return true;
}

}  // namespace test
