// What every fuzz target shares: the fuzzed bytes read field by field, a
// disk in memory whose sectors come from a shared base image with the
// fuzzed sectors laid over it, a started machine whose every question is
// answered, the sound volumes the targets damage, and the checks that stop
// a run at the first read or write outside the allowed sectors.
//
// Input layout of the volume targets (tree, FAT check, FAT rebuild, boot):
//   byte 0      which sound volume (VolumeCount variants)
//   bytes 1-2   the answers to the program's questions, two bits each
//   byte 3      bit 7: the fuzzed sector (bits 0-4) cannot be read;
//               bits 5-6: the machine's memory (MemoryBudget)
//   then        512-byte chunks laid over the volume's fuzzed sectors in
//               order; a short last chunk replaces the start of its sector.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "disk/drives.h"
#include "platform/disk.h"
#include "platform/seam.h"
#include "tests/support/test_machine.h"
#include "tools/image/fat_volume.h"

namespace fuzz {

// Stops the run with a message, so that the fuzzer keeps the input.
[[noreturn]] void Fail(const char* format, ...);

// The fuzzed bytes, taken from the front; past the end every field is 0.
class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint8_t Byte();
    uint16_t U16();
    // Up to `count` bytes (fewer at the end).
    std::span<const uint8_t> Take(size_t count);
    size_t Left() const { return size_ - at_; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

// The sectors of a disk: the base image (shared by every run, never
// changed), sectors laid over it by the input and by the program's writes,
// zeros past the base.  Every transfer is recorded, and one outside the
// disk fails the run.
class FuzzStore : public pc::SectorStore {
public:
    FuzzStore(std::shared_ptr<const std::vector<uint8_t>> base, uint64_t sectors);

    // Replaces the start of a sector with `bytes` (at most 512).
    void Patch(uint64_t lba, std::span<const uint8_t> bytes);
    std::vector<uint8_t> SectorNow(uint64_t lba) const;

    uint64_t Sectors() const override { return sectors_; }
    bool Read(uint64_t lba, uint32_t count, uint8_t* out) override;
    bool Write(uint64_t lba, uint32_t count, const uint8_t* in) override;
    bool Writable() const override { return true; }

    std::vector<uint64_t> reads;   // every sector read, in order
    std::vector<uint64_t> writes;  // every sector written, in order

private:
    void CheckRange(const char* what, uint64_t lba, uint32_t count) const;
    // The sector's bytes, or null for a zero sector.
    const uint8_t* Find(uint64_t lba) const;

    std::shared_ptr<const std::vector<uint8_t>> base_;
    uint64_t sectors_;
    std::map<uint64_t, std::vector<uint8_t>> changed_;
};

// A started program on a fresh machine.  Every wait for input is answered
// with a key chosen by two bits of `answers` (Enter, Y, Down, Esc, in
// turn through the word), so a question box, an acknowledge box and the
// file-system choice dialog all end; after many waits the run ends as if
// the input had run out.
class Machine : public test::TestMachine {
public:
    explicit Machine(uint16_t answers, pc::MachineConfig config = test::DefaultConfig());
    // With TORVA_FUZZ_VERBOSE set, prints the session log of the run.
    ~Machine() override;

    // Attaches a disk as the next BIOS hard disk; the store stays readable
    // through the returned pointer for the machine's life.
    FuzzStore* Attach(std::unique_ptr<FuzzStore> store, pc::DiskGeometry geometry);
    pc::FixedDisk& Disk(size_t index = 0) { return *machine.Disks().at(index); }

    bool started = false;

    void Waiting(pc::Emulator& m) override;

private:
    uint16_t answers_;
    uint32_t waits_ = 0;
};

// The longest a run may wait for input before it is ended.
constexpr uint32_t MaxWaits = 256;

// Runs program code; a run ends normally on an exit of the program, a
// restart or input that ran out.
template <class F>
void RunProgramCode(F&& code) {
    try {
        code();
    } catch (const pc::ProgramExit&) {
    } catch (const pc::InputExhausted&) {
    } catch (const pc::MachineRestart&) {
    }
}

// ---- sound volumes to damage ----

constexpr uint16_t DiskHeads = 16;
constexpr uint16_t DiskSectorsPerTrack = 63;

struct SoundVolume {
    const char* name;
    std::shared_ptr<const std::vector<uint8_t>> image;  // the whole disk
    pc::DiskGeometry geometry;
    uint32_t firstSector = 0;  // absolute sector of the volume's sector 0
    diskimage::FatLayout layout;
    uint16_t kind = 0;
    // Relative sectors the fuzzed chunks replace, the most telling first:
    // the first sectors of both FAT copies, the root directory, the sectors
    // of every subdirectory that hold entries, the second FAT sectors.
    std::vector<uint32_t> fatAndDirectorySectors;
    // The same for the boot target: the boot record (FAT32: and its
    // backup), the first FAT sectors.
    std::vector<uint32_t> bootSectors;
    // The cluster chain of every file and directory of the tree (and of a
    // FAT32 root directory), as the sound FAT gives it.
    std::vector<std::vector<uint32_t>> chains;
};

// The variants: FAT12 DOS 5, FAT16 Windows 95, FAT16 DOS 5, FAT32, FAT16
// with interleaved chains, a FAT16 volume of 133 MB in the second Windows 95
// style; each with the sample tree.  Built once per process.  The small
// FAT12 and FAT16 volumes fail the cluster-size tests of the boot
// validation (their boot sectors are rebuilt); the FAT32 and the large
// FAT16 volume pass every test.
constexpr uint8_t VolumeCount = 6;
const SoundVolume& Volume(uint8_t selector);

// The machine's memory for a budget number 0-3: the default, little
// conventional memory, little extended memory, little of both; so that the
// paths of failed allocations run too.
pc::MachineConfig MemoryBudget(unsigned budget);

// The fixed part of the volume targets' input, read from its front.
struct VolumeInput {
    const SoundVolume* volume;
    uint16_t answers;
    int unreadable;   // index into the sector list, or -1
    unsigned memory;  // MemoryBudget
};
VolumeInput ReadVolumeHeader(Input& in);

// A machine with the sound volume the header names attached, the chunks of
// the input laid over the volume's list `sectors` (relative sectors;
// DiskSectorZero means sector 0 of the disk), one of them unreadable when
// the header says so, and the program started.
struct VolumeRun {
    std::unique_ptr<Machine> machine;
    FuzzStore* store = nullptr;
    const SoundVolume* volume = nullptr;
    std::vector<uint64_t> patched;  // absolute sectors laid over
};
constexpr uint32_t DiskSectorZero = 0xFFFFFFFFu;
using SectorList = std::vector<uint32_t> SoundVolume::*;
VolumeRun StartVolumeRun(Input& in, SectorList list);

// The volume's record as drive discovery leaves it, with its boot record
// read: kind, geometry, the partition sector of the disk as it is now.
std::unique_ptr<LogicalDrive> VolumeRecord(const VolumeRun& run);

// Fails the run when a sector written since `from` lies outside
// [first, last] (absolute sectors).
void ExpectWritesWithin(const FuzzStore& store, size_t from, uint64_t first, uint64_t last, const char* what);

// Fails the run when copy 1 of the FAT on the disk now does not give a
// chain of the tree as the sound volume has it: each link, and the end mark
// after the last cluster.  A chain some of whose entries the input replaced
// in both copies (`patched`, absolute sectors) is not asked for: nothing on
// the disk tells those links.
void ExpectChainsKept(const FuzzStore& store, const SoundVolume& v, const std::vector<uint64_t>& patched,
                      const char* what);

}  // namespace fuzz
