// The corpus of media people have: disks partitioned by sfdisk, parted and
// sgdisk, FAT volumes made by mkfs.fat with its defaults and common options
// and filled by mtools, volumes without a partition table, other systems'
// partitions beside FAT ones, disks with no FAT volume at all, GPT disks
// with FAT volumes among their partitions, two disks at once.  Every image is made here by those tools (sparse
// files).  Each case runs the whole wizard twice, once with Enter to every
// question and once with Yes to every question: from the main screen STEP
// 1 to STEP 5, BUILD then GOOD in STEP 2, the restart.
//
//   - A sound disk comes out byte for byte unchanged under Enter; under
//     Yes its table, its boot records' layout fields and every file are as
//     they were, and fsck.fat finds nothing.
//   - A sound disk without a DOS partition table (a volume formatted
//     whole, a GPT disk) comes out byte for byte unchanged under both
//     answers: the program has no table of its own to write there.
//   - A disk the program leaves alone (no FAT volume on it, a disk smaller
//     than its table) comes out byte for byte unchanged under both, and the
//     run says why.
//   - A damaged volume comes out never worse: every file that read back
//     before the run still does, fsck.fat reports no kind of problem it did
//     not report before, and the table and boot layout the damage left
//     sound are where they were.
//
// Adding a case: a row of `cases` with a maker (the disks, their volumes
// and files, from the helpers of tests/support/media.h), what to expect,
// and for a damaged volume a damage function that says which disks it
// changed (media.damagedDisks) and what (tableDamaged, bootDamaged).
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "tests/support/corpus.h"
#include "tests/support/files.h"
#include "tests/support/media.h"
#include "tests/support/outside_tools.h"
#include "tests/support/params.h"
#include "tests/support/wizard_driver.h"

namespace {

namespace fs = std::filesystem;
using media::Media;
using test::Answers;

enum class Expect {
    Sound,       // unchanged under Enter; table, layouts and files intact under Yes
    Unchanged,   // sound, and unchanged under both answers
    LeftAlone,   // unchanged under both answers; the run shows `message`
    NeverWorse,  // the damaged disks never worse; the others as sound ones
};

struct MediaCase {
    const char* name;
    const char* tools;  // the commands the maker needs
    bool (*make)(Media&);
    Expect expect;
    int message = -1;                  // a box the run must show
    bool (*damage)(Media&) = nullptr;  // NeverWorse: after the files were read back once
    bool repaired = false;             // NeverWorse: every file back and fsck.fat clean after the run
    // NeverWorse, a lost boot sector of volume 0: nothing written but its
    // boot sectors (0 to 2) and its FAT copies, and its first sector comes
    // out the boot sector its backup is.
    bool bootSectorOnly = false;
    test::Step2 step2 = test::Step2::Rebuild;  // STEP 2 rebuilds the FAT, or keeps the one on the disk
};

// ---------------------------------------------------------------------------
// Makers.  Sizes stay small: FAT12 in 8 MB, FAT16 in 64 MB, FAT32 in 64 MB
// with one-sector clusters (the least that keeps FAT32 with mkfs.fat).

bool One(Media& m, uint64_t megabytes, const std::string& table, const std::string& mkfs) {
    return m.NewDisk(megabytes) && m.Sfdisk(0, table) && m.Fat(0, 1, mkfs) && m.Fill();
}

constexpr const char* sfdiskTools = "sfdisk mkfs.fat mcopy mmd fsck.fat";

// Volumes formatted whole: a 1.44 MB floppy and a FAT32 stick.
bool Floppy(Media& m) {
    return m.NewDisk(2) && m.Shell("truncate -s 1440K $DISK0") && m.Fat(0, 0, "-F 12") && m.Fill();
}
bool Stick(Media& m) { return m.NewDisk(64) && m.Fat(0, 0, "-F 32 -s 1") && m.Fill(); }
// mkfs.fat's FAT32 on a partition too small for 65525 clusters, which it
// makes with a warning: FAT32 by its boot record, FATs and root cluster.
// mtools takes the FAT type from the cluster count alone and finds no
// directory slots in its root, so the volume holds only its label.
bool SmallFat32(Media& m) {
    return m.NewDisk(40) && m.Sfdisk(0, "start=2048, size=32M, type=c") && m.Fat(0, 1, "-F 32 -n SMALL32");
}
constexpr const char* wholeTools = "mkfs.fat mcopy mmd fsck.fat";

// A 64 MB GPT disk with an EFI system partition of 40 MB from sector 2048.
bool Esp(Media& m, const std::string& mkfs) {
    return m.NewDisk(64) && m.Sgdisk(0, "-n 1:2048:+40M -t 1:ef00") && m.Fat(0, 1, mkfs) && m.Fill();
}
constexpr const char* gptTools = "sgdisk mkfs.fat mcopy mmd fsck.fat";

// ---------------------------------------------------------------------------
// Damage.

// Where FAT copy `copy` (0 or 1) of volume `volume` lies, as its boot
// record (or the one `recordAt` sectors into the volume) puts it: its
// first sector on the disk and its size.
std::pair<uint64_t, uint32_t> FatCopyPlace(const Media& m, size_t volume, int copy, uint64_t recordAt = 0) {
    const media::FatVolume& v = m.Volumes().at(volume);
    const std::vector<uint8_t> bpb = test::ReadBytesAt(m.Disk(v.disk), (v.firstSector + recordAt) * 512, 512);
    auto field = [&bpb](size_t at, size_t bytes) {
        uint32_t value = 0;
        for (size_t i = 0; i < bytes; ++i) {
            value |= uint32_t{bpb[at + i]} << (8 * i);
        }
        return value;
    };
    const uint32_t reserved = field(0x0E, 2);
    const uint32_t fatSize = field(0x16, 2) != 0 ? field(0x16, 2) : field(0x24, 4);
    return {v.firstSector + reserved + uint64_t{fatSize} * static_cast<uint32_t>(copy), fatSize};
}

// Zeros FAT copy `copy` of volume `volume`.
bool ZeroFatCopy(Media& m, size_t volume, int copy) {
    const auto [first, sectors] = FatCopyPlace(m, volume, copy);
    const int disk = m.Volumes().at(volume).disk;
    m.damagedDisks.insert(disk);
    return m.Shell("dd if=/dev/zero of=$DISK" + std::to_string(disk) + " bs=512 conv=notrunc status=none seek=" +
                   std::to_string(first) + " count=" + std::to_string(sectors));
}

// Fills FAT copy `copy` of volume `volume` with bytes of a fixed
// pseudo-random sequence.
bool GarbleFatCopy(Media& m, size_t volume, int copy) {
    const auto [first, sectors] = FatCopyPlace(m, volume, copy);
    const int disk = m.Volumes().at(volume).disk;
    m.damagedDisks.insert(disk);
    std::vector<uint8_t> garbage(size_t{sectors} * 512);
    uint32_t state = 0xF00D;
    for (uint8_t& c : garbage) {
        state = state * 1103515245u + 12345u;
        c = static_cast<uint8_t>(state >> 24);
    }
    return test::WriteBytesAt(m.Disk(disk), first * 512, garbage);
}

// Zeros or garbles (bytes of a fixed pseudo-random sequence) the first
// `bytes` bytes of volume 0's first sector, its boot sector.
bool LoseBootSector(Media& m, bool garble, size_t bytes = 512) {
    const media::FatVolume& v = m.Volumes().at(0);
    m.damagedDisks.insert(v.disk);
    m.bootDamaged = true;
    m.tableDamaged = true;  // sfdisk reads a boot sector's mark as a table without entries
    std::vector<uint8_t> sector(bytes, 0);
    uint32_t state = 0xBEEF;
    for (uint8_t& c : sector) {
        state = state * 1103515245u + 12345u;
        c = garble ? static_cast<uint8_t>(state >> 24) : 0;
    }
    return test::WriteBytesAt(m.Disk(v.disk), v.firstSector * 512, sector);
}

bool ZeroBothFats(Media& m) { return ZeroFatCopy(m, 0, 0) && ZeroFatCopy(m, 0, 1); }

// Zeros both FAT copies of volume 0 but for the first eight bytes of each
// (entries 0 and 1, the media byte and the end mark), which leave the
// copies' starts to be seen.
bool LoseBothFats(Media& m) {
    const fs::path& disk = m.Disk(m.Volumes().at(0).disk);
    for (const int copy : {0, 1}) {
        const uint64_t start = FatCopyPlace(m, 0, copy).first * 512;
        const std::vector<uint8_t> entries = test::ReadBytesAt(disk, start, 8);
        if (entries.size() != 8 || !ZeroFatCopy(m, 0, copy) || !test::WriteBytesAt(disk, start, entries)) {
            return false;
        }
    }
    return true;
}

// The FAT32 volume 0 as a driver leaves it when it stopped after it had
// chained ten free clusters in the first FAT copy and counted them in the
// information sector, before the second copy and any directory entry: the
// copies differ, and the information sector counts ten clusters that no
// file holds.
bool ChainInFirstFatOnly(Media& m) {
    const media::FatVolume& v = m.Volumes().at(0);
    const fs::path& disk = m.Disk(v.disk);
    const auto [first, sectors] = FatCopyPlace(m, 0, 0);
    const uint32_t from = sectors * 128 / 2;  // in the middle of the volume, where nothing is stored
    constexpr uint32_t length = 10;
    std::vector<uint8_t> chain(size_t{length} * 4, 0);
    for (uint32_t i = 0; i < length; ++i) {
        const uint32_t link = i + 1 < length ? from + i + 1 : 0x0FFFFFFF;
        StoreU32(chain.data(), size_t{i} * 4, link);
    }
    const uint64_t info = (v.firstSector + 1) * 512;
    std::vector<uint8_t> counters = test::ReadBytesAt(disk, info + 0x1E8, 8);
    const std::vector<uint8_t> before = test::ReadBytesAt(disk, first * 512 + uint64_t{from} * 4, chain.size());
    if (counters.size() != 8 || before != std::vector<uint8_t>(chain.size(), 0)) {
        m.error = "the chain's clusters are not free or the information sector cannot be read";
        return false;
    }
    StoreU32(counters.data(), 0, LoadU32(counters.data(), 0) - length);
    StoreU32(counters.data(), 4, from + length - 1);
    m.damagedDisks.insert(v.disk);
    return test::WriteBytesAt(disk, first * 512 + uint64_t{from} * 4, chain) &&
           test::WriteBytesAt(disk, info + 0x1E8, counters);
}

const MediaCase cases[] = {
    // sfdisk's 1 MiB alignment and mkfs.fat's defaults.
    {"sfdisk_fat16_defaults", sfdiskTools, [](Media& m) { return One(m, 64, "start=2048, type=6", "-F 16"); },
     Expect::Sound},
    {"sfdisk_fat32_defaults", sfdiskTools, [](Media& m) { return One(m, 64, "start=2048, type=c", "-F 32 -s 1"); },
     Expect::Sound},
    {"sfdisk_fat12_defaults", sfdiskTools, [](Media& m) { return One(m, 8, "start=2048, type=1", "-F 12"); },
     Expect::Sound},
    // The old cylinder alignment, the volume at sector 63.
    {"sfdisk_fat16_at_63", sfdiskTools, [](Media& m) { return One(m, 64, "start=63, type=6", "-F 16 -R 1 -a"); },
     Expect::Sound},
    // Reserved sectors and cluster sizes mkfs.fat is asked for.
    {"fat16_reserved_4", sfdiskTools, [](Media& m) { return One(m, 64, "start=2048, type=6", "-F 16 -R 4"); },
     Expect::Sound},
    {"fat16_reserved_8_unaligned", sfdiskTools,
     [](Media& m) { return One(m, 64, "start=2048, type=6", "-F 16 -R 8 -a"); }, Expect::Sound},
    {"fat32_reserved_32_cluster_1", sfdiskTools,
     [](Media& m) { return One(m, 64, "start=2048, type=c", "-F 32 -R 32 -s 1"); }, Expect::Sound},
    {"fat32_below_65525_clusters", sfdiskTools, SmallFat32, Expect::Unchanged},
    {"fat16_cluster_1", sfdiskTools, [](Media& m) { return One(m, 24, "start=2048, type=6", "-F 16 -s 1"); },
     Expect::Sound},
    {"fat16_cluster_16", sfdiskTools, [](Media& m) { return One(m, 64, "start=2048, type=6", "-F 16 -s 16"); },
     Expect::Sound},
    {"fat12_cluster_64", sfdiskTools, [](Media& m) { return One(m, 8, "start=2048, type=1", "-F 12 -s 64"); },
     Expect::Sound},
    // Logical sectors of 4096 bytes: every count of the boot record means
    // eight times the bytes it means in a record of 512-byte sectors, which
    // is therefore never written over it.
    {"fat16_4096_byte_sectors", sfdiskTools,
     [](Media& m) { return One(m, 256, "start=2048, type=6", "-F 16 -S 4096"); }, Expect::Unchanged},
    {"fat32_4096_byte_sectors", sfdiskTools,
     [](Media& m) { return One(m, 300, "start=2048, type=c", "-F 32 -S 4096"); }, Expect::Unchanged},
    // parted's tables.
    {"parted_fat32", "parted mkfs.fat mcopy mmd fsck.fat",
     [](Media& m) {
         return m.NewDisk(64) && m.Parted(0, "mklabel msdos mkpart primary fat32 1MiB 100%") &&
                m.Fat(0, 1, "-F 32 -s 1") && m.Fill();
     },
     Expect::Sound},
    {"parted_fat16_and_linux", "parted mkfs.fat mkfs.ext4 mcopy mmd fsck.fat",
     [](Media& m) {
         return m.NewDisk(64) &&
                m.Parted(0, "mklabel msdos mkpart primary fat16 1MiB 40MiB mkpart primary ext4 40MiB 100%") &&
                m.Fat(0, 1, "-F 16") && m.Fill() && m.Ext4(0, 2);
     },
     Expect::Sound},
    // Other systems' partitions beside a FAT one, and an extended chain.
    {"fat32_beside_linux", "sfdisk mkfs.fat mkfs.ext4 mcopy mmd fsck.fat",
     [](Media& m) {
         return m.NewDisk(96) && m.Sfdisk(0, "start=2048, size=64M, type=c\ntype=83") && m.Fat(0, 1, "-F 32 -s 1") &&
                m.Fill() && m.Ext4(0, 2);
     },
     Expect::Sound},
    {"fat16_beside_exfat", "sfdisk mkfs.fat mkfs.exfat mcopy mmd fsck.fat",
     [](Media& m) {
         return m.NewDisk(64) && m.Sfdisk(0, "start=2048, size=32M, type=7\ntype=6") && m.Exfat(0, 1) &&
                m.Fat(0, 2, "-F 16") && m.Fill();
     },
     Expect::Sound},
    {"sfdisk_extended_chain", sfdiskTools,
     [](Media& m) {
         return m.NewDisk(64) &&
                m.Sfdisk(0, "start=2048, size=20M, type=6\nstart=43008, type=5\nsize=16M, type=6\ntype=83") &&
                m.Fat(0, 1, "-F 16") && m.Fill() && m.Fat(0, 3, "-F 16") && m.Fill();
     },
     Expect::Sound},

    // Disks with no FAT volume: left alone, and told so.
    {"exfat_card", "sfdisk mkfs.exfat",
     [](Media& m) { return m.NewDisk(64) && m.Sfdisk(0, "start=2048, type=7") && m.Exfat(0, 1); }, Expect::LeftAlone,
     36},
    {"linux_disk", "sfdisk mkfs.ext4",
     [](Media& m) { return m.NewDisk(64) && m.Sfdisk(0, "start=2048, type=83") && m.Ext4(0, 1); }, Expect::LeftAlone,
     36},
    {"empty_table", "sfdisk", [](Media& m) { return m.NewDisk(16) && m.Sfdisk(0, ""); }, Expect::LeftAlone, 36},
    {"fat_entry_without_volume", "sfdisk", [](Media& m) { return m.NewDisk(16) && m.Sfdisk(0, "start=2048, type=6"); },
     Expect::LeftAlone, 36},
    // GPT disks and volumes without a table: examined, and left as they are.
    {"sgdisk_efi_partition", gptTools, [](Media& m) { return Esp(m, "-F 16"); }, Expect::Unchanged},
    {"parted_gpt", "parted mkfs.fat mcopy mmd fsck.fat",
     [](Media& m) {
         return m.NewDisk(64) && m.Parted(0, "mklabel gpt mkpart data fat32 1MiB 100%") && m.Fat(0, 1, "-F 32 -s 1") &&
                m.Fill();
     },
     Expect::Unchanged},
    {"sgdisk_esp_linux_basic_data", "sgdisk mkfs.fat mkfs.ext4 mcopy mmd fsck.fat",
     [](Media& m) {
         return m.NewDisk(96) && m.Sgdisk(0, "-n 1:2048:+40M -t 1:ef00 -n 2:0:+16M -t 2:8300 -n 3:0:0 -t 3:0700") &&
                m.Fat(0, 1, "-F 32 -s 1") && m.Fill() && m.Ext4(0, 2) && m.Fat(0, 3, "-F 16") && m.Fill();
     },
     Expect::Unchanged},
    {"sgdisk_esp_and_exfat_basic_data", "sgdisk mkfs.fat mkfs.exfat mcopy mmd fsck.fat",
     [](Media& m) {
         return m.NewDisk(96) && m.Sgdisk(0, "-n 1:2048:+40M -t 1:ef00 -n 2:0:0 -t 2:0700") &&
                m.Fat(0, 1, "-F 32 -s 1") && m.Fill() && m.Exfat(0, 2);
     },
     Expect::Unchanged},
    {"partitionless_floppy", wholeTools, Floppy, Expect::Unchanged},
    {"partitionless_fat32_stick", wholeTools, Stick, Expect::Unchanged},
    // A table that promises more than the disk holds.
    {"disk_smaller_than_its_table", sfdiskTools,
     [](Media& m) { return m.NewDisk(64) && m.Sfdisk(0, "start=2048, type=6") && m.Truncate(0, 16); },
     Expect::LeftAlone, 39},

    // Two disks: both sound; a sound one first and one in need of work
    // second, which is the one repaired; a FAT disk and a Linux one.
    {"two_sound_disks", sfdiskTools,
     [](Media& m) {
         return One(m, 64, "start=2048, type=c", "-F 32 -s 1") && m.NewDisk(8) && m.Sfdisk(1, "start=2048, type=1") &&
                m.Fat(1, 1, "-F 12") && m.Fill();
     },
     Expect::Sound},
    {"sound_disk_then_damaged_disk", sfdiskTools,
     [](Media& m) {
         return One(m, 64, "start=2048, type=c", "-F 32 -s 1") && m.NewDisk(64) && m.Sfdisk(1, "start=2048, type=6") &&
                m.Fat(1, 1, "-F 16") && m.Fill();
     },
     Expect::NeverWorse, -1, [](Media& m) { return ZeroFatCopy(m, 1, 0); }, true},
    {"fat_disk_and_linux_disk", "sfdisk mkfs.fat mkfs.ext4 mcopy mmd fsck.fat",
     [](Media& m) {
         return One(m, 64, "start=2048, type=6", "-F 16") && m.NewDisk(32) && m.Sfdisk(1, "start=2048, type=83") &&
                m.Ext4(1, 1);
     },
     Expect::Sound, 36},

    // Damaged volumes.
    {"fat16_first_fat_zeroed", sfdiskTools, [](Media& m) { return One(m, 64, "start=2048, type=6", "-F 16 -R 1 -a"); },
     Expect::NeverWorse, -1, [](Media& m) { return ZeroFatCopy(m, 0, 0); }, true},
    {"fat32_below_65525_clusters_first_fat_garbled", sfdiskTools, SmallFat32, Expect::NeverWorse, -1,
     [](Media& m) { return GarbleFatCopy(m, 0, 0); }, true},
    // The first FAT copy of a floppy garbled, where most random FAT12
    // entries are links to clusters of the volume: a directory ends where
    // the second copy ends it, and never goes on into the clusters of files.
    {"partitionless_floppy_first_fat_garbled", wholeTools, Floppy, Expect::NeverWorse, -1,
     [](Media& m) { return GarbleFatCopy(m, 0, 0); }, true},
    {"fat32_first_fat_zeroed", sfdiskTools, [](Media& m) { return One(m, 64, "start=2048, type=c", "-F 32 -s 1"); },
     Expect::NeverWorse, -1, [](Media& m) { return ZeroFatCopy(m, 0, 0); }, true},
    // A stick whose first FAT copy is lost: its second copy still says it
    // is a volume, formatted whole, and not a lost table.
    {"partitionless_fat32_first_fat_zeroed", wholeTools, Stick, Expect::NeverWorse, -1,
     [](Media& m) { return ZeroFatCopy(m, 0, 0); }, true},
    // Both FATs lost on disks without a DOS partition table: the volume is
    // told by the rest of its layout.  Without a FAT the clusters of a
    // directory that grew between its files' copies cannot be followed,
    // so not every file of the tree comes back.
    // A stick whose boot sector is lost, its backup sound: a volume
    // formatted whole, told by its backup, which STEP 4 writes back; never
    // a partition sector over it.
    {"partitionless_fat32_boot_zeroed", wholeTools, Stick, Expect::NeverWorse, -1,
     [](Media& m) { return LoseBootSector(m, false); }, true, true},
    {"partitionless_fat32_boot_garbled", wholeTools, Stick, Expect::NeverWorse, -1,
     [](Media& m) { return LoseBootSector(m, true); }, true, true},
    // Its jump, names and BPB garbled (the first 90 bytes), the mark kept:
    // sector 0 reads as a table without entries.
    {"partitionless_fat32_bpb_garbled", wholeTools, Stick, Expect::NeverWorse, -1,
     [](Media& m) { return LoseBootSector(m, true, 90); }, true, true},
    {"partitionless_floppy_fats_zeroed", wholeTools, Floppy, Expect::NeverWorse, -1, ZeroBothFats},
    {"partitionless_fat32_fats_zeroed", wholeTools, Stick, Expect::NeverWorse, -1, ZeroBothFats},
    {"sgdisk_esp_fats_zeroed", gptTools, [](Media& m) { return Esp(m, "-F 32 -s 1"); }, Expect::NeverWorse, -1,
     ZeroBothFats},
    // FAT32 volumes whose rebuilt FAT frees clusters the information sector
    // counts as taken, with every file back: the later clusters of DATA,
    // which hold only the entries of the files deleted from it, and a chain
    // that only the first copy holds.  The information sector counts the
    // FAT that STEP 5 wrote.
    {"sfdisk_fat32_deleted_files_fats_lost", "sfdisk mkfs.fat mcopy mmd mdel fsck.fat",
     [](Media& m) { return One(m, 64, "start=2048, type=c", "-F 32 -s 1") && m.Delete("DATA/F*.TXT"); },
     Expect::NeverWorse, -1, LoseBothFats, true},
    {"partitionless_fat32_deleted_files_fats_lost", "mkfs.fat mcopy mmd mdel fsck.fat",
     [](Media& m) { return Stick(m) && m.Delete("DATA/F*.TXT"); }, Expect::NeverWorse, -1, LoseBothFats, true},
    {"sfdisk_fat32_chain_in_first_fat_only", sfdiskTools,
     [](Media& m) { return One(m, 64, "start=2048, type=c", "-F 32 -s 1"); }, Expect::NeverWorse, -1,
     ChainInFirstFatOnly, true},
    // A FAT32 boot sector lost, its backup sound, and the FAT on the disk
    // kept: the boot record comes back from the backup, whose information
    // sector still counts the volume as mkfs.fat left it, before mtools
    // filled it.  The information sector written counts the FAT on the disk.
    {"sfdisk_fat32_boot_sector_lost", sfdiskTools,
     [](Media& m) { return One(m, 64, "start=2048, type=c", "-F 32 -s 1"); }, Expect::NeverWorse, -1,
     [](Media& m) { return LoseBootSector(m, false); }, true, true, test::Step2::KeepFat},
};

struct Param {
    const MediaCase* c;
    Answers answers;
    std::string name;
};
void PrintTo(const Param& p, std::ostream* os) { *os << p.name; }

std::vector<Param> Params() {
    std::vector<Param> all;
    for (const MediaCase& c : cases) {
        for (const Answers a : {Answers::Enter, Answers::Yes}) {
            all.push_back(Param{&c, a, std::string(c.name) + "_" + test::AnswersName(a)});
        }
    }
    return all;
}

// What a volume was before the run.
struct Before {
    media::Files readable;        // files that read back as written
    std::set<std::string> kinds;  // fsck.fat's kinds of problems
    std::vector<uint8_t> layout;  // the boot record's layout fields
};

class MediaCorpus : public testing::TestWithParam<Param> {};

TEST_P(MediaCorpus, NeverWorse) {
    const MediaCase& c = *GetParam().c;
    const Answers answers = GetParam().answers;
    if (!test::HaveTools(c.tools)) {
        GTEST_SKIP() << "needs " << c.tools;
    }
    test::ScratchDir scratch("media");
    Media m(scratch.path());
    ASSERT_TRUE(c.make(m)) << m.error;

    // As made, every volume reads back whole and fsck.fat finds nothing.
    for (const media::FatVolume& v : m.Volumes()) {
        const auto files = media::ReadFiles(m.Disk(v.disk), v.firstSector, scratch.path());
        ASSERT_TRUE(files.has_value());
        ASSERT_EQ(media::Intact(v.files, *files).size(), v.files.size()) << "mtools does not read back the files";
        std::string report;
        ASSERT_TRUE(media::FsckKinds(m.Disk(v.disk), v.firstSector, v.sectors, scratch.path(), report).empty())
            << report;
    }
    if (c.damage != nullptr) {
        ASSERT_TRUE(c.damage(m)) << m.error;
    }
    std::vector<Before> before;
    for (const media::FatVolume& v : m.Volumes()) {
        Before b;
        if (const auto files = media::ReadFiles(m.Disk(v.disk), v.firstSector, scratch.path())) {
            b.readable = media::Intact(v.files, *files);
        }
        std::string report;
        b.kinds = media::FsckKinds(m.Disk(v.disk), v.firstSector, v.sectors, scratch.path(), report);
        b.layout = media::BootLayout(m.Disk(v.disk), v.firstSector);
        before.push_back(std::move(b));
    }
    std::vector<std::string> tables;
    for (size_t d = 0; d < m.Disks().size(); ++d) {
        ASSERT_TRUE(media::CopySparse(m.Disks()[d], scratch / ("before" + std::to_string(d) + ".img")));
        tables.push_back(media::TableDump(m.Disks()[d]));
    }

    const test::DrivenRun run = test::DriveWizard(m.Disks(), answers, false, c.step2);
    ASSERT_EQ(run.attachError, "");
    const int status = run.status;
    const corpus::SessionLog& log = run.log;
    std::printf("[ media ] %s: status %d, %d sectors written, keys %s; boxes %s\n", GetParam().name.c_str(), status,
                log.writes, run.keys.c_str(), log.BoxTrail().c_str());
    if (!log.drives.empty()) {
        std::printf("[ media ] %s: %s\n", GetParam().name.c_str(), log.drives.back().c_str());
    }
    EXPECT_NE(status, 3) << "the run waited for something the driver does not answer";
    EXPECT_EQ(log.failedWrites, 0);
    if (c.message >= 0) {
        EXPECT_TRUE(log.Showed(c.message)) << log.BoxTrail();
    }

    for (size_t d = 0; d < m.Disks().size(); ++d) {
        const bool damaged = m.damagedDisks.count(static_cast<int>(d)) != 0;
        const bool unchanged = media::SameBytes(m.Disks()[d], scratch / ("before" + std::to_string(d) + ".img"));
        if (c.expect == Expect::LeftAlone || c.expect == Expect::Unchanged || (!damaged && answers == Answers::Enter)) {
            EXPECT_TRUE(unchanged) << "disk " << d << " changed";
        }
        if (!(damaged && m.tableDamaged)) {
            EXPECT_EQ(media::TableDump(m.Disks()[d]), tables[d]) << "disk " << d << ": the partition table moved";
        }
    }
    for (size_t i = 0; i < m.Volumes().size(); ++i) {
        const media::FatVolume& v = m.Volumes()[i];
        const bool damaged = m.damagedDisks.count(v.disk) != 0;
        const auto files = media::ReadFiles(m.Disk(v.disk), v.firstSector, scratch.path());
        const media::Files now = files ? media::Intact(v.files, *files) : media::Files{};
        std::vector<std::string> lost;
        for (const auto& [path, bytes] : before[i].readable) {
            if (now.count(path) == 0) {
                lost.push_back(path);
            }
        }
        EXPECT_TRUE(lost.empty()) << "volume " << i << ": " << lost.size() << " files lost, the first " << lost.front();
        if (c.repaired) {
            EXPECT_EQ(now.size(), v.files.size()) << "volume " << i << ": not every file came back";
        }
        std::string report;
        const std::set<std::string> kinds =
            media::FsckKinds(m.Disk(v.disk), v.firstSector, v.sectors, scratch.path(), report);
        if (c.repaired) {
            EXPECT_TRUE(kinds.empty()) << "volume " << i << ": fsck.fat after the repair:\n" << report;
        }
        for (const std::string& k : kinds) {
            EXPECT_EQ(before[i].kinds.count(k), 1u) << "volume " << i << ": fsck.fat finds a new problem: " << k << "\n"
                                                    << report;
        }
        if (!(damaged && m.bootDamaged)) {
            EXPECT_EQ(media::BootLayout(m.Disk(v.disk), v.firstSector), before[i].layout)
                << "volume " << i << ": the boot record's layout moved";
        }
    }
    if (c.bootSectorOnly) {
        const media::FatVolume& v = m.Volumes().at(0);
        EXPECT_EQ(test::ReadBytesAt(m.Disk(v.disk), v.firstSector * 512, 512),
                  test::ReadBytesAt(m.Disk(v.disk), (v.firstSector + 6) * 512, 512))
            << "the first sector is not the boot sector its backup is";
        const auto [fats, fatSize] = FatCopyPlace(m, 0, 0, 6);  // by the backup
        for (const corpus::SessionLog::Written& w : log.written) {
            const uint64_t from = w.lba - v.firstSector;
            const bool boot = w.lba >= v.firstSector && from + w.count <= 3;
            const bool fat = w.lba >= fats && w.lba + w.count <= fats + 2 * uint64_t{fatSize};
            EXPECT_TRUE(w.disk == v.disk && (boot || fat))
                << "written: disk " << w.disk << ", sectors " << w.lba << " to " << w.lba + w.count - 1;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Media, MediaCorpus, testing::ValuesIn(Params()), test::ParamName());

}  // namespace
