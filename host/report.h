// The closing report of a run: what STEP 1 found on each disk, the steps
// completed, the sectors written by structure with their failures, and how
// to take the writes back.  Built from the session-log events the program
// and the disks report, whether or not a log file is kept; written to
// standard error at the end of every run, and as one JSON object by
// --report.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pc {
class Emulator;
}

namespace host {

// One row of the latest `drives` event.
struct ReportVolume {
    std::string letter;
    int disk = 0;                   // 0 = the first --disk
    std::optional<uint64_t> start;  // the volume's first sector
    int kind = 0;
    uint32_t partitionStatus = 0, bootStatus = 0, fatStatus = 0;
    // Sectors the run wrote to the volume's own structures: written and
    // verified, or failed.
    struct Writes {
        uint64_t written = 0, failed = 0;
    };
    Writes bootRecordWrites, fatWrites;
    // Not read whole: the program said a disk could not be read past
    // cylinder 1023, as the BIOS has no disk extensions, and this row lies
    // on such a disk with no FAT volume found, or is a FAT volume whose
    // sectors reach past that limit.
    bool pastCylinderLimit = false;
};

// A FAT partition entry of a partition sector the walk read that is the
// volume of no drive: a second FAT partition beside the first of its
// table, or a hidden one.
struct ReportPartition {
    int disk = 0;
    int partition = 0;  // as the partitioning tools number it: 1 to 4 primary, 5, 6, ... logical
    uint8_t type = 0;
    int fatBits = 0;  // 12, 16 or 32, as the type says
    bool hidden = false;
    uint64_t start = 0;
    uint64_t sectors = 0;
    std::string reason;  // why it was not examined, in plain words
};

// Sectors written to one structure of one disk.
struct ReportWrites {
    int disk = 0;
    std::string structure;  // "partition sector", "boot record", "FAT copies", "directory clusters"
    uint64_t written = 0;   // written and verified
    uint64_t failed = 0;    // not written, or not verified
};

struct RunSummary {
    std::vector<std::string> diskPaths;
    std::vector<ReportVolume> volumes;
    // The disks whose partition sectors were read, and the FAT partitions
    // of those sectors that were not examined.
    std::vector<int> disksWalked;
    std::vector<ReportPartition> partitionsNotExamined;
    std::vector<int> stepsCompleted;          // in the order they were completed
    std::vector<int> stepsFailed;             // steps whose last attempt failed
    std::map<int, std::string> stepOutcomes;  // the last `outcome` of each step, when told
    std::vector<ReportWrites> writes;
    uint64_t sectorsWritten = 0;
    uint64_t sectorsFailed = 0;
    bool dryRun = false;
    std::string journal;  // the journal kept, or empty
    int exitStatus = 0;
    // Why the host refused the run before the program started, or empty.
    std::string refusal;
};

// Gathers the events of a run as they come.
class RunReport {
public:
    // One session-log event (JSON text of one object).
    void Event(std::string_view json);

    // True when a step failed (a writing step, STEP 3 to 5, whose write
    // failed or was refused; STEP 1 when the examination itself failed)
    // and was not done again after it: the run ended there.
    bool StepFailed() const;
    // Reads, once the drive list is first reported, the FAT partition
    // entries of the partition sectors the walk read, through the disks the
    // machine has open, read-only, before any step writes; only as many
    // sectors of each disk as its rows in the list, as each row is one
    // sector the walk read.  Called after each `drives` event; acts on the
    // first.
    void ReadPartitionEntries(pc::Emulator& machine);
    // Sector writes reported so far, failed ones included.
    uint64_t WriteEvents() const { return writeEvents_; }

    // The summary, with the sectors classified against the volumes' layout
    // as the disks hold it now (overlay of a dry run included).
    RunSummary Summarise(pc::Emulator& machine, std::vector<std::string> diskPaths, bool dryRun,
                         const std::string& journal, int exitStatus) const;

private:
    struct Write {
        int disk;
        std::optional<uint64_t> lba;
        uint32_t count;
        bool ok;
    };
    std::vector<ReportVolume> volumes_;
    bool partitionEntriesRead_ = false;
    std::vector<int> disksWalked_;
    std::vector<ReportPartition> partitionsNotExamined_;
    struct Step {
        int step;
        int result;
        std::string outcome;  // empty when the event does not tell it
    };
    static bool Failed(const Step& s);
    std::vector<Step> steps_;
    std::vector<Write> writes_;
    uint64_t writeEvents_ = 0;
    bool cylinderLimitNamed_ = false;  // the program said a disk could not be read past cylinder 1023
};

// A number or a text field of one session-log event as the machine writes
// it (a flat object; the first field of that name).
std::optional<long long> EventNumber(std::string_view json, std::string_view key);
std::string EventText(std::string_view json, std::string_view key);

// The report for standard error: plain lines, the last one "wrote N
// sectors ..." or "nothing was written".
std::string ReportText(const RunSummary& summary);
// The same as one JSON object.
std::string ReportJson(const RunSummary& summary);

// The file of --report.  It is opened and emptied when the run starts and
// shown writable then, by a byte written to its storage and taken back, so
// that a report that cannot be written stops the run before a disk is
// opened, as a journal that cannot be written does; the report is written
// whole at the end, and a run refused after the file was opened reports the
// refusal in it.
class ReportFile {
public:
    // Null with an error text naming the file on failure.
    static std::unique_ptr<ReportFile> Open(const std::string& path, std::string& error);
    ~ReportFile();
    ReportFile(const ReportFile&) = delete;
    ReportFile& operator=(const ReportFile&) = delete;

    // The file's content becomes `text`; false with an error text naming
    // the file.
    bool Write(const std::string& text, std::string& error);

private:
    ReportFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

    int fd_;
    std::string path_;
};

}  // namespace host
