// Micro benchmark, in process: the FAT rebuild of a large FAT32 volume of
// the project's image builder, orphan scan included, beside the program's
// own reading of the first sector of every data cluster one BIOS call at a
// time.  That "floor" shares the program's own read path, so the ratio says
// how much of the rebuild is that reading, not how fast the rebuild is: the
// whole repair against reading the volume with dd is measured by
// scripts/bench.sh.
// Both are measured in the same run over the same disk (a file, as the
// --disk option gives it); the rebuild's counters give its cost per
// cluster, the ratio to the floor, and the peak conventional and extended
// memory the rebuild took beyond what the program already held (the FAT
// image, whose size is given too).
//
// The volume: 2 GB, 4 KB clusters (about 520,000 of them), a third of them
// taken by 10,000 files in 200 directories, some directories of several
// clusters.  It is built once in a sparse file under the temporary
// directory and removed at the end.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/context.h"
#include "app/main.h"
#include "disk/bios.h"
#include "disk/drives.h"
#include "mem/xms.h"
#include "platform/bytes.h"
#include "platform/disk.h"
#include "platform/machine.h"
#include "rebuild/fat_rebuild.h"
#include "rebuild/orphans.h"
#include "rebuild/tree.h"
#include "tools/image/fat_files.h"
#include "tools/image/fat_volume.h"
#include "tools/image/image.h"
#include "volume/boot.h"
#include "volume/fat_image.h"

namespace {

namespace fs = std::filesystem;

constexpr uint16_t cylinders = 261, heads = 255, sectorsPerTrack = 63;
constexpr uint32_t firstSector = sectorsPerTrack;  // head 1 of cylinder 0

// The machine, with the high-water marks of its two memories.
class MeteredMachine : public pc::Emulator {
public:
    explicit MeteredMachine(pc::MachineConfig config) : pc::Emulator(std::move(config)) {}
    void* FarAlloc(uint32_t size) override {
        void* p = pc::Emulator::FarAlloc(size);
        peakLow = std::max(peakLow, LowMemory().BytesInUse());
        return p;
    }
    void FarCall(uint32_t address, pc::Regs& regs) override {
        pc::Emulator::FarCall(address, regs);
        if (Xms() != nullptr) {
            peakXmsKb = std::max(peakXmsKb, Config().xmsKb - Xms()->FreeKb());
        }
    }
    void ResetPeaks() {
        peakLow = LowMemory().BytesInUse();
        peakXmsKb = Xms() != nullptr ? Config().xmsKb - Xms()->FreeKb() : 0;
    }
    uint32_t peakLow = 0;
    uint32_t peakXmsKb = 0;
};

// The sparse disk file with its volume.
fs::path BuildDisk() {
    const fs::path path = fs::temp_directory_path() / ("torva-rebuild-bench-" + std::to_string(::getpid()) + ".img");
    const uint64_t bytes = uint64_t{cylinders} * heads * sectorsPerTrack * 512;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
        std::fprintf(stderr, "cannot make %s\n", path.c_str());
        std::exit(1);
    }
    void* map = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED) {
        std::fprintf(stderr, "cannot map %s\n", path.c_str());
        std::exit(1);
    }
    std::span<uint8_t> disk(static_cast<uint8_t*>(map), bytes);

    const uint32_t sectors = static_cast<uint32_t>(bytes / 512) - firstSector;
    diskimage::PartitionEntry entry;
    entry.bootFlag = 0x80;
    entry.start = diskimage::Chs{0, 1, 1};
    entry.type = 0x0C;
    entry.end = diskimage::Chs{cylinders - 1, heads - 1, sectorsPerTrack};
    entry.relativeSector = firstSector;
    entry.totalSectors = sectors;
    diskimage::StoreEntry(disk.data(), 0, entry);
    disk[510] = 0x55;
    disk[511] = 0xAA;

    diskimage::VolumeOptions options;
    options.fat = diskimage::FatBits::Fat32;
    options.style = diskimage::BootStyle::Fat32;
    options.sectorsPerCluster = 8;
    options.heads = heads;
    options.sectorsPerTrack = sectorsPerTrack;
    options.label = "BENCH";
    std::string error;
    auto volume = diskimage::FormatFatVolume(disk, firstSector, sectors, options, error);
    if (!volume) {
        std::fprintf(stderr, "cannot format: %s\n", error.c_str());
        std::exit(1);
    }
    // File sizes from 1 byte to 64 clusters, none a multiple of the next.
    const uint32_t cb = volume->layout.ClusterBytes();
    std::vector<uint8_t> content(64 * cb);
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<uint8_t>(i * 131 + i / 509);
    uint32_t n = 0;
    for (int d = 0; d < 200; ++d) {
        // Every fortieth directory holds 300 files: three clusters.
        const int files = d % 40 == 0 ? 300 : 45;
        for (int f = 0; f < files; ++f, ++n) {
            char name[32];
            std::snprintf(name, sizeof name, "D%03d/F%04d.BIN", d, f);
            const uint32_t size = 1 + (n * 2654435761u) % (content.size() - 1);
            if (!diskimage::AddFile(*volume, name, std::span<const uint8_t>(content.data(), size), error)) {
                std::fprintf(stderr, "cannot add %s: %s\n", name, error.c_str());
                std::exit(1);
            }
        }
    }
    ::msync(map, bytes, MS_SYNC);
    ::munmap(map, bytes);
    return path;
}

struct Rig {
    std::unique_ptr<MeteredMachine> machine;
    std::unique_ptr<pc::PcBinding> binding;
    LogicalDrive drive{};
    fs::path path;

    Rig() {
        path = BuildDisk();
        pc::MachineConfig config;
        config.dataDir = TORVA_DATA_DIR;
        machine = std::make_unique<MeteredMachine>(config);
        binding = std::make_unique<pc::PcBinding>(*machine);
        pc::DiskOptions disks;
        disks.disks.push_back(pc::DiskSpec{path.string(), pc::DiskGeometry{cylinders, heads, sectorsPerTrack}});
        const std::string error = pc::AttachDisks(*machine, disks);
        ResetProgramState();
        if (!error.empty() || InitizeApplication() != 0) {
            std::fprintf(stderr, "cannot start the program: %s\n", error.c_str());
            std::exit(1);
        }
        uint8_t mbr[512];
        uint32_t done = 0;
        (void)machine->Disks().at(0)->Read(0, 1, mbr, done);
        std::memcpy(drive.partitionSectorRead, mbr, 512);
        std::memcpy(drive.partitionSectorToWrite, mbr, 512);
        drive.geometry.biosDriveNumber = 0x80;
        drive.geometry.heads = heads;
        drive.geometry.sectorsPerTrack = sectorsPerTrack;
        drive.geometry.lastCylinder = cylinders - 1;
        drive.geometry.sectorsPerCylinder = uint32_t{heads} * sectorsPerTrack;
        drive.driveIndex = 2;
        drive.kind = 48;
        if (ReadBootRecord(&drive) != 0 || LoadCurrentFAT32(appContext, &drive) != 0) {
            std::fprintf(stderr, "cannot load the FAT\n");
            std::exit(1);
        }
    }
    ~Rig() {
        binding.reset();
        machine.reset();
        std::error_code ec;
        fs::remove(path, ec);
    }
};

Rig& TheRig() {
    static Rig rig;
    return rig;
}

// The floor: the first sector of every data cluster, one BIOS read each.
double FloorSeconds(Rig& rig) {
    uint8_t sector[512];
    const uint32_t last = ClusterCount32(&rig.drive) + 1;
    const auto start = std::chrono::steady_clock::now();
    for (uint32_t c = 2; c <= last; ++c) {
        benchmark::DoNotOptimize(ReadVolumeSectors(&rig.drive, ClusterToSector32(&rig.drive, c), 1, sector));
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_ReadFirstSectorOfEveryCluster(benchmark::State& state) {
    Rig& rig = TheRig();
    const double clusters = ClusterCount32(&rig.drive);
    double total = 0;
    for (auto _ : state) {
        const double seconds = FloorSeconds(rig);
        total += seconds;
        state.SetIterationTime(seconds);
    }
    state.counters["ns_per_cluster"] = total / static_cast<double>(state.iterations()) / clusters * 1e9;
}
BENCHMARK(BM_ReadFirstSectorOfEveryCluster)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_BuildFAT32(benchmark::State& state) {
    Rig& rig = TheRig();
    const double clusters = ClusterCount32(&rig.drive);
    double floor = 0;
    double rebuild = 0;
    rig.machine->ResetPeaks();
    const uint32_t baseLow = rig.machine->peakLow;
    const uint32_t baseXmsKb = rig.machine->peakXmsKb;
    for (auto _ : state) {
        floor += FloorSeconds(rig);
        const auto start = std::chrono::steady_clock::now();
        BuildFAT32(appContext, &rig.drive);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        rebuild += seconds;
        state.SetIterationTime(seconds);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["clusters"] = clusters;
    state.counters["ns_per_cluster"] = rebuild / n / clusters * 1e9;
    state.counters["floor_ns_per_cluster"] = floor / n / clusters * 1e9;
    state.counters["ratio_to_floor"] = rebuild / floor;
    // Above what the program held before (the message base, the FAT image).
    state.counters["peak_low_bytes"] = rig.machine->peakLow - baseLow;
    state.counters["peak_xms_kb"] = rig.machine->peakXmsKb - baseXmsKb;
    state.counters["fat_image_kb"] = 3.0 * FatAreaBytes(&rig.drive) / 1024.0;
}
BENCHMARK(BM_BuildFAT32)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
