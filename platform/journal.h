// The journal of --journal: before a sector of a disk is overwritten, its
// old content (the first time) and a checksum of the content about to be
// written (every time) reach the journal's storage, so that `--undo` can put
// the old contents back, and can tell first whether a sector still holds
// what the repair wrote.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace pc {

class SectorJournal {
public:
    // Opens (or creates) the journal file and proves it can be written:
    // a new journal gets its header on the storage; an earlier one is read
    // whole and new records follow its last whole record.  Null with an
    // error text (naming the file) on failure.
    static std::shared_ptr<SectorJournal> Open(const std::string& path, std::string& error);
    ~SectorJournal();
    SectorJournal(const SectorJournal&) = delete;
    SectorJournal& operator=(const SectorJournal&) = delete;

    const std::string& Path() const { return path_; }

    // The journal's number for a disk, recorded at its first use.
    [[nodiscard]] bool DiskId(const std::string& path, uint64_t sectors, uint32_t& id);
    // Before `count` sectors from `lba` of disk `id` are overwritten: `old`
    // holds their content now and `written` what is about to be written.
    // Records the old content of every sector the journal does not hold
    // yet and the checksum of the new content of each, flushed to the
    // storage.  False, with the reason in Failure(), when they could not
    // be saved: the sectors must then not be written.
    [[nodiscard]] bool Save(uint32_t id, uint64_t lba, uint32_t count, const uint8_t* old, const uint8_t* written);
    const std::string& Failure() const { return failure_; }
    // Closes the run's part of the journal with its end record, which
    // tells a whole journal from a cut one.  Done by the destructor when
    // not before; false (see Failure()) when it could not be written.
    [[nodiscard]] bool Finish();

private:
    SectorJournal(int fd, std::string path, uint64_t length) : fd_(fd), path_(std::move(path)), length_(length) {}
    bool Append(const uint8_t* bytes, size_t size, uint64_t records);

    int fd_;
    std::string path_;
    uint64_t length_;  // bytes of whole records
    uint64_t records_ = 0;
    bool finished_ = false;
    uint32_t nextId_ = 0;
    std::map<std::string, uint32_t> ids_;
    std::set<std::pair<uint32_t, uint64_t>> held_;  // sectors whose old content is in the journal
    std::string failure_;
};

struct UndoOptions {
    // Restore the intact records even when records are damaged or cut, or
    // sectors were changed after the repair wrote them.
    bool force = false;
};

// Looks at the disks an undo is to write (their paths as the journal names
// them) before any of them is opened: a refusal for the user, or empty.
// The host checks there that none of them is mounted.
using UndoDiskCheck = std::function<std::string(const std::vector<std::string>& disks)>;

struct UndoResult {
    bool ok = false;
    long restored = 0;    // sectors written back
    std::string error;    // for the user, when nothing (or not all) was restored
    std::string warning;  // what --force went over
};

// Reads and checks the whole journal and every sector it names before
// anything is written back; then puts back the old content of each sector.
// A refusal of `checkDisks` restores nothing either.
UndoResult UndoJournal(const std::string& journalPath, const UndoOptions& options = {},
                       const UndoDiskCheck& checkDisks = {});

}  // namespace pc
