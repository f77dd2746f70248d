// Micro benchmark, in process: STEP 1's own work (start-up left out) on
// volumes of the project's image builder, whose boot records STEP 1 judges
// sound, beside `fsck.fat -n` on the same volumes.  Its ratio is not the
// goal of STEP 1's speed: scripts/bench.sh measures that, whole process
// against whole process, on volumes of mkfs.fat and mtools.  The volumes
// here: a FAT32 volume of 8 GB with 100,000 files in
// 1,000 directories (a FAT of 7.8 MB) and a FAT16 volume of 500 MB with
// 20,000 files.  Each iteration runs the whole of STEP 1 over the emulated PC (drive
// discovery, kind, boot validation, the FAT image, the directory tree and
// both link passes) and, outside the timed part, fsck.fat on the volume.
//
// Counters: fsck_s (fsck.fat's time per run), ratio (STEP 1 / fsck.fat),
// peak_MB (this process's peak resident memory, the emulated PC's memory
// included), fsck_peak_MB (fsck.fat's).
//
// The images are built once, by a child process so that building does not
// count in this process's peak memory, under the temporary directory
// (TORVA_BENCH_DIR overrides it), and kept for later runs.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "app/context.h"
#include "app/main.h"
#include "disk/drives.h"
#include "platform/disk.h"
#include "platform/machine.h"
#include "tools/image/fat_files.h"
#include "tools/image/fat_volume.h"
#include "tools/image/image.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr uint16_t heads = 255;
constexpr uint16_t sectorsPerTrack = 63;
constexpr uint32_t volumeStart = sectorsPerTrack;  // head 1 of cylinder 0

struct VolumeSpec {
    const char* name;
    diskimage::FatBits bits;
    diskimage::BootStyle style;
    uint8_t partitionType;
    uint16_t cylinders;
    uint8_t sectorsPerCluster;
    uint32_t directories;
    uint32_t filesPerDirectory;
};

// Cluster sizes by the size-class tables, so that the boot records are
// sound and STEP 1 checks the FATs as formatted: 4 KB clusters on the FAT32
// volume (about 2 million, a FAT of 7.8 MB), 8 KB on the FAT16 volume.
const VolumeSpec fat32Volume{"fat32", diskimage::FatBits::Fat32, diskimage::BootStyle::Fat32, 0x0C, 1000, 0, 1000, 100};
const VolumeSpec fat16Volume{"fat16", diskimage::FatBits::Fat16, diskimage::BootStyle::Win95, 0x06, 64, 0, 200, 100};

fs::path BenchDir() {
    const char* dir = std::getenv("TORVA_BENCH_DIR");
    return dir != nullptr ? fs::path(dir) : fs::temp_directory_path() / "torva-step1-bench";
}

fs::path DiskPath(const VolumeSpec& v) { return BenchDir() / (std::string(v.name) + "-disk.img"); }
fs::path VolumePath(const VolumeSpec& v) { return BenchDir() / (std::string(v.name) + "-volume.img"); }

uint64_t DiskSectors(const VolumeSpec& v) { return uint64_t{v.cylinders} * heads * sectorsPerTrack; }

// Maps a sparse file of `bytes` bytes.
uint8_t* MapFile(const fs::path& path, uint64_t bytes) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
        std::perror("bench image");
        std::exit(1);
    }
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (p == MAP_FAILED) {
        std::perror("mmap");
        std::exit(1);
    }
    return static_cast<uint8_t*>(p);
}

// fsck.fat reads a volume, not a partitioned disk: the volume alone as a
// sparse file of its own, copied extent by extent.
void CopyVolume(const VolumeSpec& v, uint64_t volumeBytes) {
    const int from = ::open(DiskPath(v).c_str(), O_RDONLY);
    const int to = ::open(VolumePath(v).c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (from < 0 || to < 0 || ::ftruncate(to, static_cast<off_t>(volumeBytes)) != 0) {
        std::perror("bench volume copy");
        std::exit(1);
    }
    const off_t base = off_t{volumeStart} * 512;
    const off_t end = base + static_cast<off_t>(volumeBytes);
    std::vector<char> buffer(1 << 20);
    off_t at = base;
    while (at < end) {
        const off_t data = ::lseek(from, at, SEEK_DATA);
        if (data < 0 || data >= end) {
            break;
        }
        const off_t hole = std::min(::lseek(from, data, SEEK_HOLE), end);
        for (off_t p = data; p < hole;) {
            const auto n = static_cast<size_t>(std::min<off_t>(hole - p, static_cast<off_t>(buffer.size())));
            if (::pread(from, buffer.data(), n, p) != static_cast<ssize_t>(n) ||
                ::pwrite(to, buffer.data(), n, p - base) != static_cast<ssize_t>(n)) {
                std::perror("bench volume copy");
                std::exit(1);
            }
            p += static_cast<off_t>(n);
        }
        at = hole;
    }
    ::close(from);
    ::close(to);
}

// The disk: a master boot record with one partition from head 1 of
// cylinder 0 to the disk's end, the volume in it, the files.
void BuildDisk(const VolumeSpec& v) {
    const uint64_t bytes = DiskSectors(v) * 512;
    uint8_t* disk = MapFile(DiskPath(v), bytes);
    diskimage::PartitionEntry entry;
    entry.bootFlag = 0x80;
    entry.start = diskimage::Chs{0, 1, 1};
    entry.type = v.partitionType;
    entry.end = diskimage::Chs{static_cast<uint16_t>(v.cylinders - 1), heads - 1, sectorsPerTrack};
    entry.relativeSector = volumeStart;
    entry.totalSectors = static_cast<uint32_t>(DiskSectors(v) - volumeStart);
    diskimage::StoreEntry(disk, 0, entry);
    disk[510] = 0x55;
    disk[511] = 0xAA;

    diskimage::VolumeOptions options;
    options.fat = v.bits;
    options.style = v.style;
    options.sectorsPerCluster = v.sectorsPerCluster;
    options.heads = heads;
    options.sectorsPerTrack = sectorsPerTrack;
    std::string error;
    auto volume =
        diskimage::FormatFatVolume(std::span<uint8_t>(disk, bytes), volumeStart, entry.totalSectors, options, error);
    if (!volume) {
        std::fprintf(stderr, "bench volume: %s\n", error.c_str());
        std::exit(1);
    }
    const uint32_t cluster = volume->layout.ClusterBytes();
    std::vector<uint8_t> content(3 * cluster, 'x');
    for (uint32_t d = 0; d < v.directories; ++d) {
        for (uint32_t f = 0; f < v.filesPerDirectory; ++f) {
            // One to three clusters, the last one partly used.
            const uint32_t size = (f % 3 + 1) * cluster - (f * 37) % cluster;
            const std::string path = "D" + std::to_string(d) + "/F" + std::to_string(f) + ".DAT";
            if (!diskimage::AddFile(*volume, path, std::span<const uint8_t>(content.data(), size), error)) {
                std::fprintf(stderr, "bench file %s: %s\n", path.c_str(), error.c_str());
                std::exit(1);
            }
        }
    }
    const uint64_t volumeBytes = uint64_t{volume->layout.totalSectors} * 512;
    ::munmap(disk, bytes);
    CopyVolume(v, volumeBytes);
}

// Builds the images that are not there yet, each in a child process.
void EnsureImages() {
    fs::create_directories(BenchDir());
    for (const VolumeSpec* v : {&fat32Volume, &fat16Volume}) {
        const fs::path stamp = BenchDir() / (std::string(v->name) + ".done");
        if (fs::exists(stamp)) {
            continue;
        }
        std::fprintf(stderr, "building %s under %s ...\n", v->name, BenchDir().c_str());
        const pid_t child = ::fork();
        if (child == 0) {
            BuildDisk(*v);
            std::_Exit(0);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "building %s failed\n", v->name);
            std::exit(1);
        }
        std::FILE* f = std::fopen(stamp.c_str(), "w");
        if (f != nullptr) {
            std::fclose(f);
        }
    }
}

// Answers every box with Enter.
class Acknowledge : public pc::InputFeed {
public:
    void Waiting(pc::Emulator& machine) override { machine.PushKey(0x1C0D); }
};

// The program started on an emulated PC with the disk attached.
struct Program {
    pc::Emulator machine;
    pc::PcBinding binding{machine};
    Acknowledge input;

    static pc::MachineConfig Config() {
        pc::MachineConfig config;
        config.dataDir = TORVA_DATA_DIR;
        return config;
    }

    explicit Program(const VolumeSpec& v) : machine(Config()) {
        machine.SetInputFeed(&input);
        std::string error;
        auto disk = pc::FixedDisk::Open(pc::DiskSpec{DiskPath(v).string(), {}}, true, error);
        if (!disk) {
            std::fprintf(stderr, "bench disk: %s\n", error.c_str());
            std::exit(1);
        }
        machine.AttachDisk(std::move(disk));
        ResetProgramState();
        if (InitizeApplication() != 0) {
            std::fprintf(stderr, "the program did not start\n");
            std::exit(1);
        }
    }
};

// fsck.fat -n on the volume: seconds, and its peak memory in kilobytes.
// A child's peak as the kernel reports it starts from its parent's when the
// child is spawned straight from this process, so the peak is taken by
// /usr/bin/time, whose own child starts small; 0 without it.
double RunFsck(const VolumeSpec& v, long& peakKb) {
    const std::string path = VolumePath(v).string();
    const std::string report = (BenchDir() / "fsck-peak.txt").string();
    const bool timed = ::access("/usr/bin/time", X_OK) == 0;
    std::vector<std::string> args;
    if (timed) {
        args = {"/usr/bin/time", "-f", "%M", "-o", report};
    }
    args.insert(args.end(), {"fsck.fat", "-n", path});
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return -1;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    const auto end = std::chrono::steady_clock::now();
    peakKb = 0;
    if (timed) {
        if (std::FILE* f = std::fopen(report.c_str(), "r")) {
            if (std::fscanf(f, "%ld", &peakKb) != 1) {
                peakKb = 0;
            }
            std::fclose(f);
        }
    }
    return std::chrono::duration<double>(end - start).count();
}

long PeakKb() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

void BM_Step1(benchmark::State& state, const VolumeSpec* v) {
    EnsureImages();
    Program program(*v);
    AppContext* ctx = appContext;
    double ours = 0;
    double fsck = 0;
    long fsckPeak = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(RunStep1(ctx));
        ours += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.PauseTiming();
        // The volume is sound: every check ran to its end.
        const auto* drive = static_cast<const LogicalDrive*>(ctx->logicalDrives->data);
        if (drive->fatStatus != StatusSound) {
            std::fprintf(stderr, "kind %u boot %08X fat %08X: the FAT checks did not find the volume sound\n",
                         drive->kind, drive->bootStatus, drive->fatStatus);
            std::exit(1);
        }
        ReleaseDriveLists(ctx);
        long peak = 0;
        fsck += RunFsck(*v, peak);
        fsckPeak = std::max(fsckPeak, peak);
        state.ResumeTiming();
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["fsck_s"] = fsck / n;
    state.counters["ratio"] = fsck > 0 ? ours / fsck : 0;
    state.counters["peak_MB"] = static_cast<double>(PeakKb()) / 1024;
    state.counters["fsck_peak_MB"] = static_cast<double>(fsckPeak) / 1024;
}

BENCHMARK_CAPTURE(BM_Step1, fat32_100000_files, &fat32Volume)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_Step1, fat16_20000_files, &fat16Volume)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
