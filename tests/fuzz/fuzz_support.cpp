/*
 * Builds sound FAT volumes in memory, lays the fuzz input over chosen sectors of one of them, and
 * starts the program on a machine that has it as its disk. The volumes are built once and shared
 * unchanged between runs; each run's store keeps its own changes in an overlay and logs the
 * sectors read and written. StartVolumeRun takes the header from the input, patches the sectors
 * and only then starts the program. The caller then runs the code under test and compares the log
 * or the sectors with what is allowed. A broken rule ends the process through Fail.
 */
#include "tests/fuzz/fuzz_support.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>

#include "platform/bytes.h"
#include "tools/image/fat_files.h"
#include "tools/image/image.h"
#include "ui/video.h"
#include "volume/boot.h"
#include "volume/kind.h"

namespace fuzz {

namespace {
// The machine of the run, whose session log a failing check prints with
// TORVA_FUZZ_VERBOSE set.
const Machine* currentMachine = nullptr;

void PrintLog(const Machine& m) {
    for (const std::string& line : m.Log()) {
        std::fprintf(stderr, "%s\n", line.c_str());
    }
}
}  // namespace

// Does not return: std::abort ends the process so that the fuzzer records a crash, and callers may
// rely on the failed condition being false after the call.
void Fail(const char* format, ...) {
    if (currentMachine != nullptr && std::getenv("TORVA_FUZZ_VERBOSE") != nullptr) {
        PrintLog(*currentMachine);
    }
    std::va_list args;
    va_start(args, format);
    std::fputs("fuzz check failed: ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    va_end(args);
    std::abort();
}

// ---- Input ----

uint8_t Input::Byte() { return at_ < size_ ? data_[at_++] : 0; }

// Low byte first, taken in a statement of its own so that the order of the two reads is fixed:
// bytes 34 12 give 1234h. Bytes past the end count as 0.
uint16_t Input::U16() {
    const uint16_t low = Byte();
    return static_cast<uint16_t>(low | (Byte() << 8));
}

// The span points into the input itself and is shorter than `count`, or empty, when the input runs
// out. at_ never passes size_, so the subtraction cannot wrap.
std::span<const uint8_t> Input::Take(size_t count) {
    const size_t n = std::min(count, size_ - at_);
    const std::span<const uint8_t> bytes(data_ + at_, n);
    at_ += n;
    return bytes;
}

// ---- FuzzStore ----

FuzzStore::FuzzStore(std::shared_ptr<const std::vector<uint8_t>> base, uint64_t sectors)
    : base_(std::move(base)), sectors_(sectors) {}

// A request outside the disk is a failure of the run, not a read error handed to the program. On
// 1000 sectors, one sector at 999 passes and two fail.
void FuzzStore::CheckRange(const char* what, uint64_t lba, uint32_t count) const {
    if (count == 0 || lba + count > sectors_) {
        Fail("%s of %u sectors at %llu on a disk of %llu sectors", what, count, static_cast<unsigned long long>(lba),
             static_cast<unsigned long long>(sectors_));
    }
}

// The overlay goes before the base image, so a changed sector hides the sound one. Null means that
// neither holds the sector, which the callers turn into zeros.
const uint8_t* FuzzStore::Find(uint64_t lba) const {
    if (auto it = changed_.find(lba); it != changed_.end()) {
        return it->second.data();
    }
    const uint64_t offset = lba * pc::SectorBytes;
    return base_ && offset + pc::SectorBytes <= base_->size() ? base_->data() + offset : nullptr;
}

// A copy that stays out of the `reads` log, so checks can look at the disk without disturbing it.
std::vector<uint8_t> FuzzStore::SectorNow(uint64_t lba) const {
    const uint8_t* sector = Find(lba);
    return sector != nullptr ? std::vector<uint8_t>(sector, sector + pc::SectorBytes)
                             : std::vector<uint8_t>(pc::SectorBytes, 0);
}

// Replaces only the leading bytes: a last piece of 100 bytes changes bytes 0-99 and leaves the
// rest of the sector as it was. It adds nothing to `writes`, which therefore holds the program's
// writes alone.
void FuzzStore::Patch(uint64_t lba, std::span<const uint8_t> bytes) {
    if (lba >= sectors_) {
        return;
    }
    std::vector<uint8_t> sector = SectorNow(lba);
    std::memcpy(sector.data(), bytes.data(), std::min<size_t>(bytes.size(), pc::SectorBytes));
    changed_[lba] = std::move(sector);
}

bool FuzzStore::Read(uint64_t lba, uint32_t count, uint8_t* out) {
    CheckRange("read", lba, count);
    for (uint32_t i = 0; i < count; ++i) {
        // Logged by single sector, also for a request of several.
        reads.push_back(lba + i);
        uint8_t* to = out + size_t{i} * pc::SectorBytes;
        if (const uint8_t* sector = Find(lba + i); sector != nullptr) {
            std::memcpy(to, sector, pc::SectorBytes);
        } else {
            std::memset(to, 0, pc::SectorBytes);
        }
    }
    return true;
}

bool FuzzStore::Write(uint64_t lba, uint32_t count, const uint8_t* in) {
    CheckRange("write", lba, count);
    for (uint32_t i = 0; i < count; ++i) {
        // The log keeps the order of the writes; the STEP 5 check depends on it to tell directory
        // sectors from the FAT copies that follow.
        writes.push_back(lba + i);
        const uint8_t* p = in + size_t{i} * pc::SectorBytes;
        changed_[lba + i].assign(p, p + pc::SectorBytes);
    }
    return true;
}

// ---- Machine ----

Machine::Machine(uint16_t answers, pc::MachineConfig config) : TestMachine(std::move(config)), answers_(answers) {
    // Fail finds the log through this pointer, so one machine may live at a time and it must stay
    // at its address; the destructor clears the pointer.
    currentMachine = this;
}

Machine::~Machine() {
    currentMachine = nullptr;
    if (std::getenv("TORVA_FUZZ_VERBOSE") != nullptr) {
        PrintLog(*this);
        std::fprintf(stderr, "%u waits\n", waits_);
    }
}

FuzzStore* Machine::Attach(std::unique_ptr<FuzzStore> store, pc::DiskGeometry geometry) {
    // Taken before the move empties `store`. The disk owns the store from here on, so the pointer
    // is good only as long as the machine keeps that disk.
    FuzzStore* raw = store.get();
    machine.AttachDisk(std::make_unique<pc::FixedDisk>(std::move(store), "fuzz", geometry));
    return raw;
}

void Machine::Waiting(pc::Emulator& m) {
    // Bounds a program that goes on asking for keys; the exception leaves it from inside the wait.
    if (++waits_ > MaxWaits) {
        throw pc::InputExhausted{};
    }
    constexpr uint16_t keys[] = {KeyEnter, 0x1559 /* Y */, KeyDown, KeyEsc};
    // Two bits of answers_ pick each key and the eight picks repeat. With 0004h the first wait
    // gets Enter, the second Y, the next six Enter, and the ninth starts over.
    const unsigned turn = (waits_ - 1) % 8;
    m.PushKey(keys[(answers_ >> (2 * turn)) & 3]);
}

// ---- sound volumes ----

namespace {

struct Variant {
    const char* name;
    diskimage::FatBits bits;
    diskimage::BootStyle style;
    // The kind VolumeRecord puts in the drive record, so it must agree with the bits and style
    // above.
    uint16_t kind;
    uint16_t cylinders;
    diskimage::Allocation allocation;
};

// The first input byte selects by position here, so reordering the rows changes what saved inputs
// mean.
constexpr Variant variants[VolumeCount] = {
    {"FAT12 DOS 5", diskimage::FatBits::Fat12, diskimage::BootStyle::Dos5, KindStdDos, 8,
     diskimage::Allocation::Contiguous},
    {"FAT16 Windows 95", diskimage::FatBits::Fat16, diskimage::BootStyle::Win95, KindWin95, 20,
     diskimage::Allocation::Contiguous},
    {"FAT16 DOS 5", diskimage::FatBits::Fat16, diskimage::BootStyle::Dos5, KindStdDos, 20,
     diskimage::Allocation::Contiguous},
    {"FAT32", diskimage::FatBits::Fat32, diskimage::BootStyle::Fat32, KindFat32, 70, diskimage::Allocation::Contiguous},
    {"FAT16 interleaved", diskimage::FatBits::Fat16, diskimage::BootStyle::Win95, KindWin95, 20,
     diskimage::Allocation::Fragmented},
    // Above 128 MB, where a FAT16 volume has 8 sectors per cluster and
    // passes every boot test.
    {"FAT16 Windows 95 second style, 133 MB", diskimage::FatBits::Fat16, diskimage::BootStyle::Win95Alt, KindWin95, 270,
     diskimage::Allocation::Contiguous},
};

// The header can name list positions 0-31 as unreadable, so with this cap it reaches each entry of
// the FAT and directory list.
constexpr size_t MaxFuzzedSectors = 32;

// Empty sectors are left out of the directory list so that the input is spent on sectors that hold
// entries.
bool HasContent(const uint8_t* sector) {
    return std::any_of(sector, sector + pc::SectorBytes, [](uint8_t b) { return b != 0; });
}

// Formats one partition over the whole disk, fills it with the sample tree, then records the
// chains and the sectors worth fuzzing while the volume is still sound. Throws when the volume
// cannot be built.
SoundVolume Build(const Variant& v) {
    diskimage::DiskImage disk(diskimage::Geometry{v.cylinders, DiskHeads, DiskSectorsPerTrack});
    diskimage::DosLayout layout;
    layout.primary = diskimage::VolumeSpec{v.cylinders, 0};
    const diskimage::BuiltLayout built = diskimage::BuildDosPartitions(disk, layout);
    const diskimage::Volume& extent = built.volumes.at(0);
    diskimage::VolumeOptions options;
    options.fat = v.bits;
    options.style = v.style;
    options.allocation = v.allocation;
    options.label = "FUZZ";
    std::string error;
    auto volume = diskimage::FormatFatVolume(disk, extent, options, error);
    if (!volume || !diskimage::AddSampleTree(*volume, error)) {
        throw std::runtime_error(std::string("sound volume ") + v.name + ": " + error);
    }

    SoundVolume sound;
    sound.name = v.name;
    sound.geometry = pc::DiskGeometry{v.cylinders, DiskHeads, DiskSectorsPerTrack};
    sound.firstSector = static_cast<uint32_t>(extent.firstSector);
    sound.layout = volume->layout;
    sound.kind = v.kind;

    const diskimage::FatLayout& l = volume->layout;
    std::vector<uint32_t> directorySectors;
    auto addCluster = [&](uint32_t cluster) {
        for (uint32_t s = 0; s < l.sectorsPerCluster; ++s) {
            const uint32_t relative = l.ClusterSector(cluster) + s;
            if (HasContent(disk.Sector(sound.firstSector + relative))) {
                directorySectors.push_back(relative);
            }
        }
    };
    // A FAT32 root directory is a cluster chain like any other; on FAT12 and FAT16 it is a fixed
    // area before the data clusters.
    if (l.fat == diskimage::FatBits::Fat32) {
        for (uint32_t cluster : diskimage::ClusterChain(*volume, l.rootCluster)) {
            addCluster(cluster);
        }
    } else {
        for (uint32_t s = 0; s < l.rootSectors; ++s) {
            if (HasContent(disk.Sector(sound.firstSector + l.RootStart() + s))) {
                directorySectors.push_back(l.RootStart() + s);
            }
        }
    }
    // No directory entry names the FAT32 root, so the walk below would miss its chain.
    if (l.fat == diskimage::FatBits::Fat32) {
        sound.chains.push_back(diskimage::ClusterChain(*volume, l.rootCluster));
    }
    std::function<void(const std::string&)> walk = [&](const std::string& path) {
        const auto entries = diskimage::ListDirectory(*volume, path);
        for (const diskimage::EntryInfo& e : entries ? *entries : std::vector<diskimage::EntryInfo>{}) {
            const std::string sub = (path.empty() ? "" : path + "/") + diskimage::ShortNameText(e.name);
            // An empty file has no first cluster and so no chain to keep.
            if (e.firstCluster >= 2) {
                sound.chains.push_back(diskimage::ChainOf(*volume, sub));
            }
            if (e.IsDirectory()) {
                for (uint32_t cluster : diskimage::ChainOf(*volume, sub)) {
                    addCluster(cluster);
                }
                walk(sub);
            }
        }
    };
    walk("");

    // The order decides which part of the input lands in which sector: the first sector of both
    // FAT copies, then directories, then the second sector of both copies.
    auto& list = sound.fatAndDirectorySectors;
    list = {l.FatStart(1), l.FatStart(2)};
    list.insert(list.end(), directorySectors.begin(), directorySectors.end());
    list.push_back(l.FatStart(1) + 1);
    list.push_back(l.FatStart(2) + 1);
    if (list.size() > MaxFuzzedSectors) {
        // Drops directory sectors only, keeping the first 30 entries and the last two. Of 40
        // entries, positions 30-37 go and 32 remain.
        list.erase(list.begin() + MaxFuzzedSectors - 2, list.end() - 2);
    }

    if (l.fat == diskimage::FatBits::Fat32) {
        sound.bootSectors = {0, 1, 2, BackupBootSector, BackupBootSector + 1, BackupBootSector + 2};
    } else {
        sound.bootSectors = {0};
    }
    sound.bootSectors.push_back(l.FatStart(1));
    sound.bootSectors.push_back(l.FatStart(2));
    // A marker, because 0 in this list already means the first sector of the volume, not of the
    // disk.
    sound.bootSectors.push_back(DiskSectorZero);

    // Takes the bytes out of `disk`, so nothing may read the disk after this line.
    sound.image = std::make_shared<const std::vector<uint8_t>>(std::move(disk.bytes()));
    return sound;
}

}  // namespace

// All volumes are built on the first call and kept, so the reference stays good for later runs.
// The remainder makes any selector byte valid.
const SoundVolume& Volume(uint8_t selector) {
    static std::vector<SoundVolume> volumes = [] {
        std::vector<SoundVolume> built;
        for (const Variant& v : variants) {
            built.push_back(Build(v));
        }
        return built;
    }();
    return volumes[selector % VolumeCount];
}

// 1 limits low memory, 2 XMS and 3 both, with figures of its own; 0 keeps the default
// configuration.
pc::MachineConfig MemoryBudget(unsigned budget) {
    pc::MachineConfig config = test::DefaultConfig();
    switch (budget) {
        case 1: config.lowKb = 96; break;
        case 2: config.xmsKb = 1024; break;
        case 3:
            config.lowKb = 112;
            config.xmsKb = 640;
            break;
        default: break;
    }
    return config;
}

// Takes four bytes: volume, two of answers, flags. Flags A3h make list position 3 unreadable and
// choose memory budget 1; without bit 7 no sector is unreadable, whatever the low bits hold.
VolumeInput ReadVolumeHeader(Input& in) {
    VolumeInput header{};
    header.volume = &Volume(in.Byte());
    header.answers = in.U16();
    const uint8_t flags = in.Byte();
    header.unreadable = (flags & 0x80) != 0 ? (flags & 0x1F) : -1;
    header.memory = (flags >> 5) & 3u;
    return header;
}

VolumeRun StartVolumeRun(Input& in, SectorList list) {
    const VolumeInput header = ReadVolumeHeader(in);
    VolumeRun run;
    run.volume = header.volume;
    const SoundVolume& v = *header.volume;
    const std::vector<uint32_t>& sectors = v.*list;
    run.machine = std::make_unique<Machine>(header.answers, MemoryBudget(header.memory));
    const uint64_t diskSectors = uint64_t{v.geometry.cylinders} * v.geometry.heads * v.geometry.sectors;
    run.store = run.machine->Attach(std::make_unique<FuzzStore>(v.image, diskSectors), v.geometry);
    // Stops when the input ends, so the remaining sectors of the list stay sound and are not
    // counted as patched.
    for (size_t i = 0; i < sectors.size() && in.Left() > 0; ++i) {
        const uint64_t lba = sectors[i] == DiskSectorZero ? 0 : uint64_t{v.firstSector} + sectors[i];
        run.store->Patch(lba, in.Take(pc::SectorBytes));
        run.patched.push_back(lba);
    }
    // A position past the end of the list gives no bad sector. It counts in the whole list, so a
    // sector the input never reached can be unreadable too.
    if (header.unreadable >= 0 && static_cast<size_t>(header.unreadable) < sectors.size()) {
        const uint32_t s = sectors[static_cast<size_t>(header.unreadable)];
        const uint32_t lba = s == DiskSectorZero ? 0 : v.firstSector + s;
        run.machine->Disk().AddBadSectors(lba, lba);
    }
    // Last, so that the program meets the patched disk from its first read. Callers test `started`
    // before they go on.
    RunProgramCode([&] { run.machine->started = run.machine->StartProgram(); });
    return run;
}

// Fills by hand the drive record for targets that call the checks or the rebuild without running
// STEP 1.
std::unique_ptr<LogicalDrive> VolumeRecord(const VolumeRun& run) {
    auto drive = std::make_unique<LogicalDrive>();
    // Read through the overlay, so a patched master boot record is what both copies get.
    const std::vector<uint8_t> mbr = run.store->SectorNow(0);
    std::memcpy(drive->partitionSectorRead, mbr.data(), 512);
    std::memcpy(drive->partitionSectorToWrite, mbr.data(), 512);
    const pc::DiskGeometry& g = run.volume->geometry;
    drive->geometry.physicalIndex = 0;
    drive->geometry.biosDriveNumber = 0x80;
    drive->geometry.heads = g.heads;
    drive->geometry.sectorsPerTrack = g.sectors;
    // A number, not a count: 20 cylinders give 19.
    drive->geometry.lastCylinder = static_cast<uint16_t>(g.cylinders - 1);
    drive->geometry.sectorsPerCylinder = uint32_t{g.heads} * g.sectors;
    drive->driveIndex = 2;
    drive->kind = run.volume->kind;
    (void)ReadBootRecord(drive.get());
    return drive;
}

// Checks the log from position `from`, with both bounds included. The range 1 to 0 allows no
// sector at all, which is how a caller demands that nothing was written.
void ExpectWritesWithin(const FuzzStore& store, size_t from, uint64_t first, uint64_t last, const char* what) {
    for (size_t i = from; i < store.writes.size(); ++i) {
        const uint64_t lba = store.writes[i];
        if (lba < first || lba > last) {
            Fail("%s wrote sector %llu, outside %llu-%llu", what, static_cast<unsigned long long>(lba),
                 static_cast<unsigned long long>(first), static_cast<unsigned long long>(last));
        }
    }
}

namespace {

// The FAT entry of `cluster` in copy `copy` of the disk as it is now, and
// the absolute sectors it lies in.
struct EntryOnDisk {
    uint32_t value = 0;
    // Both are the same unless a FAT12 entry crosses a sector boundary.
    uint64_t sectors[2] = {0, 0};
};

// Reads the disk directly, without the program's own FAT code, so an error there cannot hide
// itself.
EntryOnDisk ReadEntry(const FuzzStore& store, const SoundVolume& v, uint32_t copy, uint32_t cluster) {
    const diskimage::FatLayout& l = v.layout;
    const uint32_t bits = static_cast<uint32_t>(l.fat);
    const uint64_t offset = uint64_t{cluster} * bits / 8;
    const uint64_t base = uint64_t{v.firstSector} + l.FatStart(copy);
    EntryOnDisk e;
    e.sectors[0] = base + offset / SectorBytes;
    // The sector of the entry's last byte. For FAT12, 12 / 8 is already 1, the distance to the
    // second byte. Cluster 341 starts at byte 511, so its entry lies in sectors 0 and 1 of the
    // copy.
    e.sectors[1] = base + (offset + bits / 8 - (bits == 12 ? 0 : 1)) / SectorBytes;
    uint8_t bytes[4] = {};
    for (uint32_t i = 0; i < (bits == 12 ? 2u : bits / 8); ++i) {
        const uint64_t at = offset + i;
        bytes[i] = store.SectorNow(base + at / SectorBytes)[at % SectorBytes];
    }
    switch (l.fat) {
        case diskimage::FatBits::Fat12: {
            const uint32_t pair = LoadU16(bytes, 0);
            // Two FAT12 entries share three bytes: an even cluster has the low 12 bits of its
            // pair, an odd one the high 12.
            e.value = (cluster % 2 == 0 ? pair : pair >> 4) & 0xFFF;
            break;
        }
        case diskimage::FatBits::Fat16: e.value = LoadU16(bytes, 0); break;
        // The top four bits are not part of the cluster number.
        case diskimage::FatBits::Fat32: e.value = LoadU32(bytes, 0) & 0x0FFFFFFF; break;
    }
    return e;
}

bool IsEndMark(const SoundVolume& v, uint32_t value) {
    switch (v.layout.fat) {
        case diskimage::FatBits::Fat12: return value >= 0xFF8;
        case diskimage::FatBits::Fat16: return value >= 0xFFF8;
        case diskimage::FatBits::Fat32: break;
    }
    return value >= 0x0FFFFFF8;
}

}  // namespace

// Checks chains only where the input left enough to recover them; the others may have changed in
// any way.
void ExpectChainsKept(const FuzzStore& store, const SoundVolume& v, const std::vector<uint64_t>& patched,
                      const char* what) {
    const auto isPatched = [&](uint64_t lba) {
        return std::find(patched.begin(), patched.end(), lba) != patched.end();
    };
    for (const std::vector<uint32_t>& chain : v.chains) {
        bool told = true;
        for (const uint32_t cluster : chain) {
            const EntryOnDisk first = ReadEntry(store, v, 1, cluster);
            const EntryOnDisk second = ReadEntry(store, v, 2, cluster);
            const bool firstLost = isPatched(first.sectors[0]) || isPatched(first.sectors[1]);
            const bool secondLost = isPatched(second.sectors[0]) || isPatched(second.sectors[1]);
            // Judged entry by entry: a chain still counts when one cluster survives only in copy 1
            // and another only in copy 2. One entry hit in both copies rules out the whole chain.
            told = told && !(firstLost && secondLost);
        }
        if (!told) {
            continue;
        }
        for (size_t i = 0; i < chain.size(); ++i) {
            const uint32_t value = ReadEntry(store, v, 1, chain[i]).value;
            // For the chain 5, 6, 7, entry 5 must hold 6, entry 6 must hold 7, and entry 7 any end
            // mark. Only copy 1 is compared.
            const bool kept = i + 1 < chain.size() ? value == chain[i + 1] : IsEndMark(v, value);
            if (!kept) {
                Fail("%s lost the chain of cluster %u: entry %u holds %Xh", what, chain.front(), chain[i], value);
            }
        }
    }
}

}  // namespace fuzz
