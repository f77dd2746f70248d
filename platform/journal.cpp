#include "platform/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "platform/bytes.h"
#include "platform/disk.h"
#include "platform/output_file.h"

namespace pc {

namespace {

// The journal file: a header, then records, each ended by a checksum of its
// own bytes so that a record torn by a crash or changed later is seen.
//   disk:    'D', id (32), sectors (64), path length (16), path, checksum
//   sector:  'S', id (32), lba (64), the 512 old bytes, checksum of the old
//            bytes, checksum of the bytes written over them, checksum
//   rewrite: 'W', id (32), lba (64), checksum of the bytes written again
//            over a sector the journal already holds, checksum
//   end:     'E', the number of records before it (64), checksum; written
//            when a run ends, so that a journal cut between two records,
//            or whose run never ended, is told from a whole one
constexpr char journalMagic[8] = {'T', 'V', 'J', 'R', 'N', 'L', '0', '2'};

enum class RecordKind : uint8_t { Disk = 'D', Sector = 'S', Rewrite = 'W', End = 'E' };

constexpr size_t kindOffset = 0;
constexpr size_t idOffset = 1;
constexpr size_t lbaOffset = 5;  // or the disk's sector count
constexpr size_t pathLengthOffset = 13;
constexpr size_t diskFixedBytes = 15;
constexpr size_t oldBytesOffset = 13;
constexpr size_t oldSumOffset = oldBytesOffset + SectorBytes;
constexpr size_t sectorWrittenSumOffset = oldSumOffset + 4;
constexpr size_t sectorRecordBytes = sectorWrittenSumOffset + 4 + 4;
constexpr size_t rewriteWrittenSumOffset = 13;
constexpr size_t rewriteRecordBytes = rewriteWrittenSumOffset + 4 + 4;
constexpr size_t endCountOffset = 1;
constexpr size_t endRecordBytes = endCountOffset + 8 + 4;
// No path the journal writes is longer; a longer one is damage.
constexpr size_t longestPath = 4096;

uint32_t Checksum(const uint8_t* p, size_t n) {
    uint32_t h = 2166136261u;  // FNV-1a
    for (size_t i = 0; i < n; ++i) {
        h = (h ^ p[i]) * 16777619u;
    }
    return h;
}

void Seal(std::vector<uint8_t>& record) {
    StoreU32(record.data(), record.size() - 4, Checksum(record.data(), record.size() - 4));
}

bool Sealed(const std::vector<uint8_t>& record) {
    return Checksum(record.data(), record.size() - 4) == LoadU32(record.data(), record.size() - 4);
}

std::string ErrnoText() { return std::strerror(errno); }

// Reads up to `n` bytes; the count read (short only at the end of the
// file), or -1 on a read error.
long ReadUpTo(int fd, uint8_t* p, size_t n) {
    size_t done = 0;
    while (done < n) {
        const ssize_t r = ::read(fd, p + done, n - done);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r < 0) {
            return -1;
        }
        if (r == 0) {
            break;
        }
        done += static_cast<size_t>(r);
    }
    return static_cast<long>(done);
}

std::string AbsolutePath(const std::string& path) {
    std::error_code ec;
    auto p = std::filesystem::weakly_canonical(std::filesystem::absolute(path, ec), ec);
    return ec ? path : p.string();
}

struct JournalDisk {
    std::string path;
    uint64_t sectors = 0;
};

struct JournalSector {
    std::vector<uint8_t> old;  // the content before the first write
    uint32_t oldSum = 0;
    uint32_t writtenSum = 0;  // of the content the last write put there
    long record = 0;          // the record that holds the old content
};

enum class Problem { None, NotJournal, Unreadable, Cut, Damaged };

struct ParsedJournal {
    std::map<uint32_t, JournalDisk> disks;
    std::map<std::pair<uint32_t, uint64_t>, JournalSector> sectors;
    uint64_t wholeLength = 0;  // up to the end of the last whole record before the first problem
    Problem problem = Problem::None;
    std::string problemText;  // the first problem, for the user
    long damaged = 0;         // damaged records passed over
    uint64_t records = 0;     // records read, damaged ones included
};

std::string RecordPlace(long record, uint64_t offset) {
    return "record " + std::to_string(record) + " (at byte " + std::to_string(offset) + ")";
}

// Reads the journal record by record, each read bounded by the record's
// own length, so that no file (a device that never ends, a file that is no
// journal) is read without limit.  The first problem ends the reading,
// unless `passDamaged`: then a damaged record whose length is known is
// passed over and the reading goes on.
ParsedJournal ParseJournal(int fd, bool passDamaged) {
    ParsedJournal out;
    uint8_t magic[sizeof journalMagic];
    const long got = ReadUpTo(fd, magic, sizeof magic);
    if (got < 0) {
        out.problem = Problem::Unreadable;
        out.problemText = ErrnoText();
        return out;
    }
    if (got != static_cast<long>(sizeof magic) || std::memcmp(magic, journalMagic, sizeof magic) != 0) {
        out.problem = Problem::NotJournal;
        out.problemText = "not a disk journal of this program";
        return out;
    }
    uint64_t offset = sizeof magic;
    out.wholeLength = offset;
    const auto fail = [&out](Problem problem, std::string text) {
        if (out.problem == Problem::None) {
            out.problem = problem;
            out.problemText = std::move(text);
        }
    };
    bool ended = false;  // the latest record is an end record
    for (long number = 1;; ++number) {
        out.records = static_cast<uint64_t>(number - 1);
        std::vector<uint8_t> record(1);
        const long kindRead = ReadUpTo(fd, record.data(), 1);
        if (kindRead < 0) {
            fail(Problem::Unreadable, ErrnoText());
            return out;
        }
        if (kindRead == 0) {
            if (!ended) {
                fail(Problem::Cut, "the journal ends after record " + std::to_string(number - 1) +
                                       " without its closing record (it was cut, or its run did not end)");
            }
            return out;
        }
        ended = false;
        const auto kind = static_cast<RecordKind>(record[kindOffset]);
        size_t length = 0;
        switch (kind) {
            case RecordKind::Disk: length = diskFixedBytes; break;
            case RecordKind::Sector: length = sectorRecordBytes; break;
            case RecordKind::Rewrite: length = rewriteRecordBytes; break;
            case RecordKind::End: length = endRecordBytes; break;
            default:
                fail(Problem::Damaged, RecordPlace(number, offset) + " is damaged (unknown kind)");
                return out;  // without its kind the records after it cannot be found
        }
        record.resize(length);
        auto readRest = [&](size_t from) {
            const long n = ReadUpTo(fd, record.data() + from, record.size() - from);
            if (n < 0) {
                fail(Problem::Unreadable, ErrnoText());
                return false;
            }
            if (static_cast<size_t>(n) != record.size() - from) {
                fail(Problem::Cut, "the journal is cut inside " + RecordPlace(number, offset));
                return false;
            }
            return true;
        };
        if (!readRest(1)) {
            return out;
        }
        if (kind == RecordKind::Disk) {
            const size_t pathLength = LoadU16(record.data(), pathLengthOffset);
            if (pathLength == 0 || pathLength > longestPath) {
                fail(Problem::Damaged, RecordPlace(number, offset) + " is damaged (path length)");
                return out;
            }
            record.resize(diskFixedBytes + pathLength + 4);
            if (!readRest(diskFixedBytes)) {
                return out;
            }
        }
        const uint64_t at = offset;
        offset += record.size();
        const uint32_t id = LoadU32(record.data(), idOffset);
        const uint64_t lba = LoadU64(record.data(), lbaOffset);
        std::string damage;
        if (!Sealed(record)) {
            damage = "its checksum does not match";
        } else if (kind == RecordKind::Sector &&
                   Checksum(record.data() + oldBytesOffset, SectorBytes) != LoadU32(record.data(), oldSumOffset)) {
            damage = "the checksum of its old content does not match";
        } else if (kind == RecordKind::End) {
            if (LoadU64(record.data(), endCountOffset) != static_cast<uint64_t>(number - 1)) {
                damage = "records are missing before it";
            }
        } else if (kind != RecordKind::Disk && out.disks.count(id) == 0) {
            damage = "a sector of a disk the journal does not name";
        } else if (kind == RecordKind::Rewrite && out.sectors.count({id, lba}) == 0) {
            damage = "a rewrite of a sector whose old content the journal does not hold";
        }
        if (!damage.empty()) {
            fail(Problem::Damaged, RecordPlace(number, at) + " is damaged (" + damage + ")");
            if (!passDamaged) {
                return out;
            }
            ++out.damaged;
            continue;
        }
        if (out.problem == Problem::None) {
            out.wholeLength = offset;
        }
        switch (kind) {
            case RecordKind::Disk:
                out.disks[id] = JournalDisk{std::string(reinterpret_cast<const char*>(record.data() + diskFixedBytes),
                                                        record.size() - diskFixedBytes - 4),
                                            lba};
                break;
            case RecordKind::Sector: {
                const uint32_t written = LoadU32(record.data(), sectorWrittenSumOffset);
                auto [it, first] = out.sectors.try_emplace({id, lba});
                if (first) {
                    it->second.old.assign(record.begin() + oldBytesOffset,
                                          record.begin() + oldBytesOffset + SectorBytes);
                    it->second.oldSum = LoadU32(record.data(), oldSumOffset);
                    it->second.record = number;
                }
                it->second.writtenSum = written;
                break;
            }
            case RecordKind::Rewrite:
                out.sectors[{id, lba}].writtenSum = LoadU32(record.data(), rewriteWrittenSumOffset);
                break;
            case RecordKind::End: ended = true; break;
        }
    }
}

// A descriptor closed when it goes.
struct Descriptor {
    int fd = -1;
    explicit Descriptor(int f) : fd(f) {}
    ~Descriptor() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
};

bool SectorIo(int fd, uint64_t lba, uint8_t* p, bool write) {
    size_t done = 0;
    while (done < SectorBytes) {
        const off_t at = static_cast<off_t>(lba * SectorBytes + done);
        const ssize_t n =
            write ? ::pwrite(fd, p + done, SectorBytes - done, at) : ::pread(fd, p + done, SectorBytes - done, at);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

std::shared_ptr<SectorJournal> SectorJournal::Open(const std::string& path, std::string& error) {
    const int fd = OpenOutputFile(path, "the journal", error);
    if (fd < 0) {
        return nullptr;
    }
    Descriptor guard(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        error = "the journal " + path + " cannot be written: " + ErrnoText();
        return nullptr;
    }
    ParsedJournal parsed;
    if (st.st_size == 0) {
        // The header reaches the storage now: a journal that cannot be
        // written is found before the run, not at its first write.
        if (!WriteDurably(fd, reinterpret_cast<const uint8_t*>(journalMagic), sizeof journalMagic, 0)) {
            const std::string why = ErrnoText();
            (void)::ftruncate(fd, 0);
            error = "the journal " + path + " cannot be written: " + why;
            return nullptr;
        }
        parsed.wholeLength = sizeof journalMagic;
    } else {
        parsed = ParseJournal(fd, false);
        // A record cut at the end is what a run that stopped while saving
        // leaves: the write it announced never began, so it is cut off.
        if (parsed.problem == Problem::Cut) {
            if (::ftruncate(fd, static_cast<off_t>(parsed.wholeLength)) != 0) {
                error = "the journal " + path + " cannot be written: " + ErrnoText();
                return nullptr;
            }
        } else if (parsed.problem != Problem::None) {
            error = "the journal " + path + " is kept as it is and not used: " + parsed.problemText;
            return nullptr;
        }
    }
    std::shared_ptr<SectorJournal> journal(new SectorJournal(fd, path, parsed.wholeLength));
    journal->records_ = parsed.records;
    guard.fd = -1;
    for (const auto& [id, disk] : parsed.disks) {
        journal->ids_[disk.path] = id;
        journal->nextId_ = std::max(journal->nextId_, id + 1);
    }
    for (const auto& [key, sector] : parsed.sectors) {
        journal->held_.insert(key);
    }
    return journal;
}

SectorJournal::~SectorJournal() {
    if (!finished_) {
        (void)Finish();
    }
    ::close(fd_);
}

bool SectorJournal::Finish() {
    if (finished_) {
        return failure_.empty();
    }
    finished_ = true;
    std::vector<uint8_t> record(endRecordBytes);
    record[kindOffset] = static_cast<uint8_t>(RecordKind::End);
    StoreU64(record.data(), endCountOffset, records_);
    Seal(record);
    return Append(record.data(), record.size(), 1);
}

bool SectorJournal::Append(const uint8_t* bytes, size_t size, uint64_t records) {
    if (WriteDurably(fd_, bytes, size, length_)) {
        length_ += size;
        records_ += records;
        return true;
    }
    failure_ = "the journal " + path_ + " cannot be written: " + ErrnoText();
    // A record that did not arrive whole is cut off again, so that the
    // records before it stay a sound journal.
    (void)::ftruncate(fd_, static_cast<off_t>(length_));
    return false;
}

bool SectorJournal::DiskId(const std::string& path, uint64_t sectors, uint32_t& id) {
    const std::string absolute = AbsolutePath(path);
    if (auto it = ids_.find(absolute); it != ids_.end()) {
        id = it->second;
        return true;
    }
    if (absolute.empty() || absolute.size() > longestPath) {
        failure_ = "the journal " + path_ + " cannot name the disk " + path;
        return false;
    }
    std::vector<uint8_t> record(diskFixedBytes + absolute.size() + 4);
    record[kindOffset] = static_cast<uint8_t>(RecordKind::Disk);
    StoreU32(record.data(), idOffset, nextId_);
    StoreU64(record.data(), lbaOffset, sectors);
    StoreU16(record.data(), pathLengthOffset, static_cast<uint16_t>(absolute.size()));
    std::memcpy(record.data() + diskFixedBytes, absolute.data(), absolute.size());
    Seal(record);
    if (!Append(record.data(), record.size(), 1)) {
        return false;
    }
    id = nextId_++;
    ids_[absolute] = id;
    return true;
}

bool SectorJournal::Save(uint32_t id, uint64_t lba, uint32_t count, const uint8_t* old, const uint8_t* written) {
    std::vector<uint8_t> bytes;
    std::vector<std::pair<uint32_t, uint64_t>> added;
    for (uint32_t i = 0; i < count; ++i) {
        const std::pair<uint32_t, uint64_t> key{id, lba + i};
        const uint32_t writtenSum = Checksum(written + size_t{i} * SectorBytes, SectorBytes);
        std::vector<uint8_t> record;
        if (held_.count(key) == 0 && std::find(added.begin(), added.end(), key) == added.end()) {
            record.resize(sectorRecordBytes);
            record[kindOffset] = static_cast<uint8_t>(RecordKind::Sector);
            std::memcpy(record.data() + oldBytesOffset, old + size_t{i} * SectorBytes, SectorBytes);
            StoreU32(record.data(), oldSumOffset, Checksum(record.data() + oldBytesOffset, SectorBytes));
            StoreU32(record.data(), sectorWrittenSumOffset, writtenSum);
            added.push_back(key);
        } else {
            record.resize(rewriteRecordBytes);
            record[kindOffset] = static_cast<uint8_t>(RecordKind::Rewrite);
            StoreU32(record.data(), rewriteWrittenSumOffset, writtenSum);
        }
        StoreU32(record.data(), idOffset, id);
        StoreU64(record.data(), lbaOffset, key.second);
        Seal(record);
        bytes.insert(bytes.end(), record.begin(), record.end());
    }
    if (!Append(bytes.data(), bytes.size(), count)) {
        return false;
    }
    held_.insert(added.begin(), added.end());
    return true;
}

UndoResult UndoJournal(const std::string& journalPath, const UndoOptions& options, const UndoDiskCheck& checkDisks) {
    UndoResult result;
    const auto refuse = [&](const std::string& text) {
        result.error = journalPath + ": " + text + "; nothing was restored";
        return result;
    };
    const int fd = ::open(journalPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        result.error = journalPath + ": " + ErrnoText();
        return result;
    }
    ParsedJournal parsed;
    {
        Descriptor guard(fd);
        parsed = ParseJournal(fd, options.force);
    }
    switch (parsed.problem) {
        case Problem::None: break;
        case Problem::NotJournal:
        case Problem::Unreadable: return refuse(parsed.problemText);
        case Problem::Cut:
        case Problem::Damaged:
            if (!options.force) {
                return refuse(parsed.problemText + " (--force restores the intact records)");
            }
            result.warning = parsed.problemText + "; the intact records were restored";
            break;
    }

    if (checkDisks) {
        std::vector<std::string> paths;
        for (const auto& [key, sector] : parsed.sectors) {
            const std::string& path = parsed.disks.at(key.first).path;
            if (std::find(paths.begin(), paths.end(), path) == paths.end()) {
                paths.push_back(path);
            }
        }
        if (const std::string refusal = checkDisks(paths); !refusal.empty()) {
            return refuse(refusal);
        }
    }
    // Every disk is opened and every sector read and compared before
    // anything is written back.
    struct Restore {
        int fd;
        uint64_t lba;
        const JournalSector* sector;
    };
    std::map<uint32_t, std::unique_ptr<Descriptor>> disks;
    std::vector<Restore> restores;
    long changed = 0;
    for (const auto& [key, sector] : parsed.sectors) {
        const auto& [id, lba] = key;
        const JournalDisk& disk = parsed.disks.at(id);
        if (disks.count(id) == 0) {
            std::string openError;
            auto descriptor = std::make_unique<Descriptor>(OpenDiskForWriting(disk.path, openError));
            if (descriptor->fd < 0) {
                return refuse(openError);
            }
            const off_t size = ::lseek(descriptor->fd, 0, SEEK_END);
            if (size < 0 || static_cast<uint64_t>(size) / SectorBytes != disk.sectors) {
                return refuse(disk.path + ": the disk is not the size it had when the journal was written");
            }
            disks[id] = std::move(descriptor);
        }
        const int diskFd = disks[id]->fd;
        std::vector<uint8_t> now(SectorBytes);
        if (!SectorIo(diskFd, lba, now.data(), false)) {
            return refuse(disk.path + ": sector " + std::to_string(lba) + " cannot be read: " + ErrnoText());
        }
        const uint32_t sum = Checksum(now.data(), SectorBytes);
        if (sum == sector.oldSum && now == sector.old) {
            continue;  // it holds its old content already (its write never happened, or was undone)
        }
        if (sum != sector.writtenSum) {
            if (!options.force) {
                return refuse(
                    "sector " + std::to_string(lba) + " of " + disk.path +
                    " no longer holds what the repair wrote: it was changed since (--force restores it anyway)");
            }
            ++changed;
        }
        restores.push_back(Restore{diskFd, lba, &sector});
    }
    if (changed > 0) {
        result.warning += std::string(result.warning.empty() ? "" : "; ") + std::to_string(changed) +
                          (changed == 1 ? " sector changed" : " sectors changed") +
                          " after the repair was restored all the same";
    }
    for (const Restore& r : restores) {
        std::vector<uint8_t> old = r.sector->old;
        if (!SectorIo(r.fd, r.lba, old.data(), true)) {
            result.error = journalPath + ": sector " + std::to_string(r.lba) +
                           " cannot be written back: " + ErrnoText() + " (" + std::to_string(result.restored) +
                           " restored before it)";
            return result;
        }
        ++result.restored;
    }
    for (auto& [id, descriptor] : disks) {
        if (::fsync(descriptor->fd) != 0) {
            result.error = parsed.disks.at(id).path + ": " + ErrnoText();
            return result;
        }
    }
    result.ok = true;
    return result;
}

}  // namespace pc
