// The emulated fixed disks: image files or block devices behind the BIOS
// fixed-disk service (INT 13h), with fault injection, an in-memory overlay
// for dry runs and a journal of overwritten sectors.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/seam.h"

namespace pc {

class Emulator;

struct DiskGeometry {
    uint16_t cylinders = 0;
    uint16_t heads = 0;
    uint16_t sectors = 0;
};

struct DiskSpec {
    std::string path;
    std::optional<DiskGeometry> geometry;  // PATH:C/H/S
};

// A range of absolute sectors (LBA) of one disk (0 = the first --disk).
struct SectorRange {
    int disk = 0;
    uint32_t first = 0;
    uint32_t last = 0;
};

struct DiskOptions {
    std::vector<DiskSpec> disks;
    std::vector<SectorRange> badSectors;  // reads and writes fail
    std::vector<SectorRange> failVerify;  // verifies fail
    bool dryRun = false;                  // writes stay in memory
    std::string journal;                  // old sector contents saved here
};

// BIOS status bytes of the fixed-disk service (AH after the call).
namespace bios {
constexpr uint8_t Ok = 0x00;
constexpr uint8_t InvalidParameter = 0x01;  // unknown function, drive or count
constexpr uint8_t WriteProtected = 0x03;
constexpr uint8_t SectorNotFound = 0x04;  // address outside the disk
constexpr uint8_t UncorrectableError = 0x10;
constexpr uint8_t UndefinedError = 0xBB;
constexpr uint8_t WriteFault = 0xCC;
}  // namespace bios

constexpr uint32_t SectorBytes = 512;

// Where the sectors of a disk live: an image file, a block device or a
// buffer in memory.
class SectorStore {
public:
    virtual ~SectorStore() = default;
    virtual uint64_t Sectors() const = 0;
    // Whole sectors; false on a host I/O error.
    virtual bool Read(uint64_t lba, uint32_t count, uint8_t* out) = 0;
    virtual bool Write(uint64_t lba, uint32_t count, const uint8_t* in) = 0;
    virtual bool Writable() const = 0;
};

class SectorJournal;

// Opens a disk that is to be written (an image file or a block device),
// kept for this writer alone: a block device exclusively, an image file
// under a lock held while the descriptor is open.  The descriptor, or -1
// with `error` saying why (in use, locked, or the system's reason).
int OpenDiskForWriting(const std::string& path, std::string& error);

class FixedDisk {
public:
    // An image file or a block device, read-only under a dry run.  Null
    // with an error text on failure.
    static std::unique_ptr<FixedDisk> Open(const DiskSpec& spec, bool dryRun, std::string& error);
    // A disk over a copy of `image` in memory (tests); its size is rounded
    // down to whole sectors.
    static std::unique_ptr<FixedDisk> FromImage(std::vector<uint8_t> image, std::optional<DiskGeometry> geometry = {});

    FixedDisk(std::unique_ptr<SectorStore> store, std::string path, std::optional<DiskGeometry> geometry);

    const std::string& Path() const { return path_; }
    const DiskGeometry& Geometry() const { return geometry_; }
    uint64_t Sectors() const { return sectors_; }

    void AddBadSectors(uint32_t first, uint32_t last);
    void AddFailVerify(uint32_t first, uint32_t last);
    // Dry run: writes go to an overlay that later reads see.
    void SetDryRun(bool on) { dryRun_ = on; }
    void SetJournal(std::shared_ptr<SectorJournal> journal) { journal_ = std::move(journal); }
    SectorJournal* Journal() const { return journal_.get(); }
    // Why the journal stopped the latest write, once; empty when it did not.
    std::string TakeJournalFailure() { return std::exchange(journalFailure_, {}); }

    // The transfers of INT 13h by absolute sector: the BIOS status byte,
    // and in `done` the sectors transferred before a failure.
    uint8_t Read(uint64_t lba, uint32_t count, uint8_t* buffer, uint32_t& done);
    uint8_t Write(uint64_t lba, uint32_t count, const uint8_t* buffer, uint32_t& done);
    uint8_t Verify(uint64_t lba, uint32_t count, uint32_t& done);

    // Tests: one sector as the program sees it (overlay included) and as
    // the store holds it.
    std::vector<uint8_t> SectorSeen(uint64_t lba);
    std::vector<uint8_t> SectorStored(uint64_t lba);
    size_t OverlaySectors() const { return overlay_.size(); }

private:
    bool InRanges(const std::vector<std::pair<uint32_t, uint32_t>>& ranges, uint64_t lba) const;

    std::unique_ptr<SectorStore> store_;
    uint64_t sectors_;  // the store's, which keeps its size: asked once, not at every request
    std::string path_;
    DiskGeometry geometry_;
    std::vector<std::pair<uint32_t, uint32_t>> bad_;
    std::vector<std::pair<uint32_t, uint32_t>> failVerify_;
    bool dryRun_ = false;
    std::map<uint64_t, std::vector<uint8_t>> overlay_;
    std::shared_ptr<SectorJournal> journal_;
    std::optional<uint32_t> journalId_;
    std::string journalFailure_;
};

// The geometry a BIOS would report for a disk of `sectors` sectors whose
// first sector is `mbr` (512 bytes, or null): for a FAT boot record there
// (a disk without a partition table) the heads and sectors of its BPB;
// else the partition entries' end addresses when they agree, else 16 heads
// up to 504 MB and 255 heads above, 63 sectors; at most 1024 cylinders.
DiskGeometry GuessGeometry(const uint8_t* mbr, uint64_t sectors);

// Opens every disk of the options and attaches it to the machine in order.
// Returns an error text for the user, or an empty string.
std::string AttachDisks(Emulator& machine, const DiskOptions& options);

// Ends the run's part of the journal the machine's disks share, if any.
// An error text naming the journal, or an empty string.
std::string FinishJournal(Emulator& machine);

// INT 13h as the machine answers it.
void BiosDiskService(Emulator& machine, Regs& regs);

}  // namespace pc
