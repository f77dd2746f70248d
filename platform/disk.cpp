#include "platform/disk.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <utility>

#include "platform/bytes.h"
#include "platform/machine.h"

namespace pc {

namespace {

std::string ErrnoText() { return std::strerror(errno); }

// An image file or a block device.
class FileStore : public SectorStore {
public:
    FileStore(int fd, uint64_t sectors, bool writable) : fd_(fd), sectors_(sectors), writable_(writable) {}
    ~FileStore() override { ::close(fd_); }
    uint64_t Sectors() const override { return sectors_; }
    bool Writable() const override { return writable_; }
    bool Sync() { return ::fsync(fd_) == 0; }

    bool Read(uint64_t lba, uint32_t count, uint8_t* out) override {
        return Transfer(lba, count, [&](size_t done, size_t left, off_t at) {
            return ::pread(fd_, out + done, left, at);
        });
    }
    bool Write(uint64_t lba, uint32_t count, const uint8_t* in) override {
        if (!writable_) {
            return false;
        }
        return Transfer(lba, count, [&](size_t done, size_t left, off_t at) {
            return ::pwrite(fd_, in + done, left, at);
        });
    }

private:
    // Moves whole sectors, going on after short transfers; a transfer that
    // moves nothing (end of file) or fails is a failure.
    template <class Op>
    bool Transfer(uint64_t lba, uint32_t count, Op op) {
        if (lba + count > sectors_) {
            return false;
        }
        const size_t total = size_t{count} * SectorBytes;
        size_t done = 0;
        while (done < total) {
            const ssize_t n = op(done, total - done, static_cast<off_t>(lba * SectorBytes + done));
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

    int fd_;
    uint64_t sectors_;
    bool writable_;
};

class MemoryStore : public SectorStore {
public:
    explicit MemoryStore(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {
        bytes_.resize(bytes_.size() / SectorBytes * SectorBytes);
    }
    uint64_t Sectors() const override { return bytes_.size() / SectorBytes; }
    bool Writable() const override { return true; }
    bool Read(uint64_t lba, uint32_t count, uint8_t* out) override {
        if (lba + count > Sectors()) {
            return false;
        }
        std::memcpy(out, bytes_.data() + lba * SectorBytes, size_t{count} * SectorBytes);
        return true;
    }
    bool Write(uint64_t lba, uint32_t count, const uint8_t* in) override {
        if (lba + count > Sectors()) {
            return false;
        }
        std::memcpy(bytes_.data() + lba * SectorBytes, in, size_t{count} * SectorBytes);
        return true;
    }

private:
    std::vector<uint8_t> bytes_;
};

// The journal file: a magic, then records, each ended by a checksum of its
// own bytes so that a record torn by a crash is recognised.
//   disk:   'D', id (32), sectors (64), path length (16), path
//   sector: 'S', id (32), lba (64), the 512 old bytes
constexpr char journalMagic[8] = {'T', 'V', 'J', 'R', 'N', 'L', '0', '1'};
constexpr size_t diskRecordFixed = 1 + 4 + 8 + 2;
constexpr size_t sectorRecordBytes = 1 + 4 + 8 + SectorBytes + 4;

uint32_t Checksum(const uint8_t* p, size_t n) {
    uint32_t h = 2166136261u;  // FNV-1a
    for (size_t i = 0; i < n; ++i) {
        h = (h ^ p[i]) * 16777619u;
    }
    return h;
}

uint64_t LoadU64(const uint8_t* p, size_t offset) {
    return LoadU32(p, offset) | (uint64_t{LoadU32(p, offset + 4)} << 32);
}
void StoreU64(uint8_t* p, size_t offset, uint64_t v) {
    StoreU32(p, offset, static_cast<uint32_t>(v));
    StoreU32(p, offset + 4, static_cast<uint32_t>(v >> 32));
}

struct JournalDisk {
    std::string path;
    uint64_t sectors = 0;
};
struct JournalSector {
    uint32_t id = 0;
    uint64_t lba = 0;
    size_t offset = 0;  // of the 512 bytes in the file's contents
};
struct JournalContents {
    std::map<uint32_t, JournalDisk> disks;
    std::vector<JournalSector> sectors;
    size_t validLength = 0;  // bytes up to the end of the last whole record
};

// Reads every whole record.  A record cut short or failing its checksum at
// the very end is what a crash leaves and ends the journal; anywhere else
// the journal is damaged.
bool ParseJournal(const std::vector<uint8_t>& bytes, JournalContents& out, std::string& error) {
    if (bytes.size() < sizeof journalMagic || std::memcmp(bytes.data(), journalMagic, sizeof journalMagic) != 0) {
        error = "not a disk journal";
        return false;
    }
    size_t pos = sizeof journalMagic;
    out.validLength = pos;
    while (pos < bytes.size()) {
        const uint8_t* p = bytes.data() + pos;
        const size_t left = bytes.size() - pos;
        size_t length = 0;
        if (p[0] == 'D') {
            if (left < diskRecordFixed) {
                break;
            }
            length = diskRecordFixed + LoadU16(p, 13) + 4;
        } else if (p[0] == 'S') {
            length = sectorRecordBytes;
        } else {
            error = "damaged journal (unknown record at byte " + std::to_string(pos) + ")";
            return false;
        }
        if (left < length) {
            break;
        }
        if (Checksum(p, length - 4) != LoadU32(p, length - 4)) {
            if (pos + length == bytes.size()) {
                break;
            }
            error = "damaged journal (bad record at byte " + std::to_string(pos) + ")";
            return false;
        }
        const uint32_t id = LoadU32(p, 1);
        if (p[0] == 'D') {
            JournalDisk disk;
            disk.sectors = LoadU64(p, 5);
            disk.path.assign(reinterpret_cast<const char*>(p + diskRecordFixed), LoadU16(p, 13));
            out.disks[id] = disk;
        } else {
            if (out.disks.count(id) == 0) {
                error = "damaged journal (sector of an unknown disk)";
                return false;
            }
            out.sectors.push_back(JournalSector{id, LoadU64(p, 5), pos + 13});
        }
        pos += length;
        out.validLength = pos;
    }
    return true;
}

bool ReadWholeFile(int fd, std::vector<uint8_t>& bytes) {
    bytes.clear();
    uint8_t chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            return true;
        }
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
}

bool WriteAll(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w <= 0) {
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

std::string AbsolutePath(const std::string& path) {
    std::error_code ec;
    auto p = std::filesystem::weakly_canonical(std::filesystem::absolute(path, ec), ec);
    return ec ? path : p.string();
}

bool ValidGeometry(const DiskGeometry& g) {
    return g.cylinders >= 1 && g.cylinders <= 1024 && g.heads >= 1 && g.heads <= 255 && g.sectors >= 1 &&
           g.sectors <= 63;
}

}  // namespace

// ---------------------------------------------------------------------------
// The journal.

std::shared_ptr<SectorJournal> SectorJournal::Open(const std::string& path, std::string& error) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = path + ": " + ErrnoText();
        return nullptr;
    }
    std::vector<uint8_t> bytes;
    if (!ReadWholeFile(fd, bytes)) {
        error = path + ": " + ErrnoText();
        ::close(fd);
        return nullptr;
    }
    JournalContents contents;
    if (bytes.empty()) {
        if (!WriteAll(fd, reinterpret_cast<const uint8_t*>(journalMagic), sizeof journalMagic) || ::fsync(fd) != 0) {
            error = path + ": " + ErrnoText();
            ::close(fd);
            return nullptr;
        }
        contents.validLength = sizeof journalMagic;
    } else if (!ParseJournal(bytes, contents, error)) {
        error = path + ": " + error;
        ::close(fd);
        return nullptr;
    }
    // New records follow the last whole one of an earlier run; a torn
    // record left by a crash is cut off first.
    if (contents.validLength != bytes.size() && ::ftruncate(fd, static_cast<off_t>(contents.validLength)) != 0) {
        error = path + ": " + ErrnoText();
        ::close(fd);
        return nullptr;
    }
    ::lseek(fd, static_cast<off_t>(contents.validLength), SEEK_SET);
    uint32_t nextId = 0;
    std::map<std::string, uint32_t> ids;
    for (const auto& [id, disk] : contents.disks) {
        ids[disk.path] = id;
        nextId = std::max(nextId, id + 1);
    }
    std::shared_ptr<SectorJournal> journal(new SectorJournal(fd, nextId, contents.validLength));
    journal->ids_ = std::move(ids);
    return journal;
}

SectorJournal::~SectorJournal() { ::close(fd_); }

bool SectorJournal::Append(const std::vector<uint8_t>& bytes) {
    if (WriteAll(fd_, bytes.data(), bytes.size()) && ::fdatasync(fd_) == 0) {
        length_ += bytes.size();
        return true;
    }
    // A record that did not arrive whole is cut off again, so that the
    // records after it are still found.
    if (::ftruncate(fd_, static_cast<off_t>(length_)) == 0) {
        ::lseek(fd_, static_cast<off_t>(length_), SEEK_SET);
    }
    return false;
}

bool SectorJournal::DiskId(const std::string& path, uint64_t sectors, uint32_t& id) {
    const std::string absolute = AbsolutePath(path);
    if (auto it = ids_.find(absolute); it != ids_.end()) {
        id = it->second;
        return true;
    }
    if (absolute.size() > 0xFFFF) {
        return false;
    }
    std::vector<uint8_t> record(diskRecordFixed + absolute.size() + 4);
    record[0] = 'D';
    StoreU32(record.data(), 1, nextId_);
    StoreU64(record.data(), 5, sectors);
    StoreU16(record.data(), 13, static_cast<uint16_t>(absolute.size()));
    std::memcpy(record.data() + diskRecordFixed, absolute.data(), absolute.size());
    StoreU32(record.data(), record.size() - 4, Checksum(record.data(), record.size() - 4));
    if (!Append(record)) {
        return false;
    }
    id = nextId_++;
    ids_[absolute] = id;
    return true;
}

bool SectorJournal::Save(uint32_t id, const std::vector<std::pair<uint64_t, const uint8_t*>>& sectors) {
    std::vector<uint8_t> bytes(sectors.size() * sectorRecordBytes);
    for (size_t i = 0; i < sectors.size(); ++i) {
        uint8_t* r = bytes.data() + i * sectorRecordBytes;
        r[0] = 'S';
        StoreU32(r, 1, id);
        StoreU64(r, 5, sectors[i].first);
        std::memcpy(r + 13, sectors[i].second, SectorBytes);
        StoreU32(r, sectorRecordBytes - 4, Checksum(r, sectorRecordBytes - 4));
    }
    return Append(bytes);
}

bool SectorJournal::Save(uint32_t id, uint64_t lba, uint32_t count, const uint8_t* sectors) {
    std::vector<std::pair<uint64_t, const uint8_t*>> list;
    for (uint32_t i = 0; i < count; ++i) {
        list.emplace_back(lba + i, sectors + size_t{i} * SectorBytes);
    }
    return Save(id, list);
}

long UndoJournal(const std::string& journalPath, std::string& error) {
    const int fd = ::open(journalPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = journalPath + ": " + ErrnoText();
        return -1;
    }
    std::vector<uint8_t> bytes;
    const bool read = ReadWholeFile(fd, bytes);
    ::close(fd);
    if (!read) {
        error = journalPath + ": " + ErrnoText();
        return -1;
    }
    JournalContents contents;
    if (!ParseJournal(bytes, contents, error)) {
        error = journalPath + ": " + error;
        return -1;
    }
    // The first record of a sector holds its content before any run
    // touched it; later runs appended the content they found.
    std::map<std::pair<uint32_t, uint64_t>, size_t> oldest;
    for (const JournalSector& s : contents.sectors) {
        oldest.try_emplace({s.id, s.lba}, s.offset);
    }
    // Every disk is opened and checked before anything is written back.
    std::map<uint32_t, std::unique_ptr<FileStore>> stores;
    for (const auto& [key, offset] : oldest) {
        const uint32_t id = key.first;
        if (stores.count(id) != 0) {
            continue;
        }
        const JournalDisk& disk = contents.disks[id];
        const int diskFd = ::open(disk.path.c_str(), O_RDWR | O_CLOEXEC);
        if (diskFd < 0) {
            error = disk.path + ": " + ErrnoText();
            return -1;
        }
        const off_t size = ::lseek(diskFd, 0, SEEK_END);
        auto store = std::make_unique<FileStore>(diskFd, size < 0 ? 0 : static_cast<uint64_t>(size) / SectorBytes, true);
        if (store->Sectors() != disk.sectors) {
            error = disk.path + ": the disk is not the size it had when the journal was written";
            return -1;
        }
        stores[id] = std::move(store);
    }
    long restored = 0;
    for (const auto& [key, offset] : oldest) {
        if (!stores[key.first]->Write(key.second, 1, bytes.data() + offset)) {
            error = contents.disks[key.first].path + ": cannot write sector " + std::to_string(key.second) +
                    " back (" + std::to_string(restored) + " restored)";
            return -1;
        }
        ++restored;
    }
    for (auto& [id, store] : stores) {
        if (!store->Sync()) {
            error = contents.disks[id].path + ": " + ErrnoText();
            return -1;
        }
    }
    return restored;
}

// ---------------------------------------------------------------------------
// The disks.

DiskGeometry GuessGeometry(const uint8_t* mbr, uint64_t sectors) {
    DiskGeometry g;
    bool fromTable = false;
    if (mbr != nullptr && mbr[510] == 0x55 && mbr[511] == 0xAA) {
        fromTable = true;
        bool any = false;
        for (int i = 0; i < 4 && fromTable; ++i) {
            const uint8_t* e = mbr + 0x1BE + 16 * i;
            if (e[4] == 0) {
                continue;  // unused entry
            }
            const unsigned endHead = e[5];
            const unsigned endSector = e[6] & 0x3F;
            if (!any) {
                any = true;
                if (endHead > 254 || endSector == 0) {
                    fromTable = false;
                    break;
                }
                g.heads = static_cast<uint16_t>(endHead + 1);
                g.sectors = static_cast<uint16_t>(endSector);
            } else if (endHead + 1 != g.heads || endSector != g.sectors) {
                fromTable = false;
                break;
            }
            // Below the last addressable cylinder the CHS addresses must
            // name the same sectors as the entry's LBA fields.
            const unsigned startHead = e[1];
            const unsigned startSector = e[2] & 0x3F;
            const unsigned startCylinder = e[3] | ((e[2] & 0xC0u) << 2);
            const unsigned endCylinder = e[7] | ((e[6] & 0xC0u) << 2);
            const uint32_t relative = LoadU32(e, 8);
            const uint32_t total = LoadU32(e, 12);
            if (startSector == 0 || startSector > g.sectors || startHead >= g.heads || total == 0) {
                fromTable = false;
                break;
            }
            const uint64_t startLba = (uint64_t{startCylinder} * g.heads + startHead) * g.sectors + startSector - 1;
            const uint64_t endLba = (uint64_t{endCylinder} * g.heads + endHead) * g.sectors + endSector - 1;
            if ((startCylinder < 1023 && startLba != relative) ||
                (endCylinder < 1023 && endLba != uint64_t{relative} + total - 1)) {
                fromTable = false;
            }
        }
        fromTable = fromTable && any;
    }
    if (!fromTable) {
        g.sectors = 63;
        g.heads = sectors * SectorBytes <= 504ull * 1024 * 1024 ? 16 : 255;
    }
    const uint64_t perCylinder = uint64_t{g.heads} * g.sectors;
    g.cylinders = static_cast<uint16_t>(std::clamp<uint64_t>(sectors / perCylinder, 1, 1024));
    return g;
}

std::unique_ptr<FixedDisk> FixedDisk::Open(const DiskSpec& spec, bool dryRun, std::string& error) {
    if (spec.geometry && !ValidGeometry(*spec.geometry)) {
        error = spec.path + ": geometry must be 1-1024 cylinders, 1-255 heads, 1-63 sectors";
        return nullptr;
    }
    // A disk the run may write is kept for the run: a block device is
    // opened exclusively, which the kernel refuses while it or one of its
    // partitions is mounted or held by another exclusive user, and an image
    // file is locked (below), so that a second run on it is refused.
    int flags = (dryRun ? O_RDONLY : O_RDWR) | O_CLOEXEC;
    struct stat named {};
    if (!dryRun && ::stat(spec.path.c_str(), &named) == 0 && S_ISBLK(named.st_mode)) {
        flags |= O_EXCL;
    }
    const int fd = ::open(spec.path.c_str(), flags);
    if (fd < 0) {
        if (errno == EBUSY && (flags & O_EXCL) != 0) {
            error = spec.path + ": in use (mounted, or held by the system or another run); unmount it first"
                                " (--dry-run looks without writing). Nothing was read or written.";
            return nullptr;
        }
        error = spec.path + ": " + ErrnoText();
        if (!dryRun && (errno == EACCES || errno == EROFS || errno == EPERM)) {
            error += " (--dry-run works without writing)";
        }
        return nullptr;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) {
        error = spec.path + ": not an image file or a block device";
        ::close(fd);
        return nullptr;
    }
    if (!dryRun && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        error = spec.path + (errno == EWOULDBLOCK
                                 ? ": in use by another run (the image is locked). Nothing was read or written."
                                 : ": cannot be locked for the run: " + ErrnoText());
        ::close(fd);
        return nullptr;
    }
    // A block device tells its size only by seeking to its end.
    const off_t size = S_ISBLK(st.st_mode) ? ::lseek(fd, 0, SEEK_END) : st.st_size;
    if (size < static_cast<off_t>(SectorBytes)) {
        error = spec.path + ": no whole sector in the disk";
        ::close(fd);
        return nullptr;
    }
    auto store = std::make_unique<FileStore>(fd, static_cast<uint64_t>(size) / SectorBytes, !dryRun);
    auto disk = std::make_unique<FixedDisk>(std::move(store), spec.path, spec.geometry);
    disk->SetDryRun(dryRun);
    return disk;
}

std::unique_ptr<FixedDisk> FixedDisk::FromImage(std::vector<uint8_t> image, std::optional<DiskGeometry> geometry) {
    return std::make_unique<FixedDisk>(std::make_unique<MemoryStore>(std::move(image)), "memory", geometry);
}

FixedDisk::FixedDisk(std::unique_ptr<SectorStore> store, std::string path, std::optional<DiskGeometry> geometry)
    : store_(std::move(store)), path_(std::move(path)) {
    if (geometry) {
        geometry_ = *geometry;
    } else {
        std::vector<uint8_t> mbr(SectorBytes);
        const bool read = store_->Sectors() > 0 && store_->Read(0, 1, mbr.data());
        geometry_ = GuessGeometry(read ? mbr.data() : nullptr, store_->Sectors());
    }
}

void FixedDisk::AddBadSectors(uint32_t first, uint32_t last) { bad_.emplace_back(first, last); }

void FixedDisk::AddFailVerify(uint32_t first, uint32_t last) { failVerify_.emplace_back(first, last); }

bool FixedDisk::InRanges(const std::vector<std::pair<uint32_t, uint32_t>>& ranges, uint64_t lba) const {
    return std::any_of(ranges.begin(), ranges.end(), [lba](const auto& r) { return lba >= r.first && lba <= r.second; });
}

uint8_t FixedDisk::Read(uint64_t lba, uint32_t count, uint8_t* buffer, uint32_t& done) {
    done = 0;
    uint32_t good = 0;
    while (good < count && !InRanges(bad_, lba + good)) {
        ++good;
    }
    if (good > 0) {
        if (!store_->Read(lba, good, buffer)) {
            return bios::UncorrectableError;
        }
        for (uint32_t i = 0; i < good; ++i) {
            if (auto it = overlay_.find(lba + i); it != overlay_.end()) {
                std::memcpy(buffer + size_t{i} * SectorBytes, it->second.data(), SectorBytes);
            }
        }
    }
    done = good;
    return good == count ? bios::Ok : bios::UncorrectableError;
}

uint8_t FixedDisk::Write(uint64_t lba, uint32_t count, const uint8_t* buffer, uint32_t& done) {
    done = 0;
    uint32_t good = 0;
    while (good < count && !InRanges(bad_, lba + good)) {
        ++good;
    }
    if (good > 0) {
        if (dryRun_) {
            for (uint32_t i = 0; i < good; ++i) {
                const uint8_t* p = buffer + size_t{i} * SectorBytes;
                overlay_[lba + i].assign(p, p + SectorBytes);
            }
        } else {
            if (!store_->Writable()) {
                return bios::WriteProtected;
            }
            if (journal_) {
                // The old content of every sector about to be overwritten
                // for the first time reaches the journal's storage before
                // the disk is touched.
                std::vector<uint8_t> old(size_t{good} * SectorBytes);
                if (!store_->Read(lba, good, old.data())) {
                    return bios::UndefinedError;
                }
                if (!journalId_ && !journal_->DiskId(path_, store_->Sectors(), journalId_.emplace())) {
                    journalId_.reset();
                    return bios::UndefinedError;
                }
                std::vector<std::pair<uint64_t, const uint8_t*>> first;
                for (uint32_t i = 0; i < good; ++i) {
                    if (journalled_.count(lba + i) == 0) {
                        first.emplace_back(lba + i, old.data() + size_t{i} * SectorBytes);
                    }
                }
                if (!first.empty()) {
                    if (!journal_->Save(*journalId_, first)) {
                        return bios::UndefinedError;
                    }
                    for (const auto& saved : first) {
                        journalled_.insert(saved.first);
                    }
                }
            }
            if (!store_->Write(lba, good, buffer)) {
                return bios::WriteFault;
            }
        }
    }
    done = good;
    return good == count ? bios::Ok : bios::WriteFault;
}

uint8_t FixedDisk::Verify(uint64_t lba, uint32_t count, uint32_t& done) {
    done = 0;
    while (done < count && !InRanges(bad_, lba + done) && !InRanges(failVerify_, lba + done)) {
        ++done;
    }
    return done == count ? bios::Ok : bios::UncorrectableError;
}

std::vector<uint8_t> FixedDisk::SectorSeen(uint64_t lba) {
    if (auto it = overlay_.find(lba); it != overlay_.end()) {
        return it->second;
    }
    return SectorStored(lba);
}

std::vector<uint8_t> FixedDisk::SectorStored(uint64_t lba) {
    std::vector<uint8_t> sector(SectorBytes);
    if (!store_->Read(lba, 1, sector.data())) {
        sector.clear();
    }
    return sector;
}

std::string AttachDisks(Emulator& machine, const DiskOptions& options) {
    std::vector<std::unique_ptr<FixedDisk>> disks;
    for (const DiskSpec& spec : options.disks) {
        std::string error;
        auto disk = FixedDisk::Open(spec, options.dryRun, error);
        if (!disk) {
            return error;
        }
        disks.push_back(std::move(disk));
    }
    const size_t first = machine.Disks().size();
    auto diskOf = [&](const SectorRange& r, const char* option, std::string& error) -> FixedDisk* {
        const size_t index = static_cast<size_t>(r.disk);
        if (r.disk < 0 || index < first || index - first >= disks.size()) {
            error = std::string(option) + ": there is no disk " + std::to_string(r.disk);
            return nullptr;
        }
        if (r.first > r.last) {
            error = std::string(option) + ": the range ends before it begins";
            return nullptr;
        }
        return disks[index - first].get();
    };
    std::string error;
    for (const SectorRange& r : options.badSectors) {
        FixedDisk* disk = diskOf(r, "--bad-sectors", error);
        if (disk == nullptr) {
            return error;
        }
        disk->AddBadSectors(r.first, r.last);
    }
    for (const SectorRange& r : options.failVerify) {
        FixedDisk* disk = diskOf(r, "--fail-verify", error);
        if (disk == nullptr) {
            return error;
        }
        disk->AddFailVerify(r.first, r.last);
    }
    // A dry run overwrites nothing, so it has nothing to journal.
    if (!options.journal.empty() && !options.dryRun) {
        for (auto& disk : disks) {
            if (AbsolutePath(disk->Path()) == AbsolutePath(options.journal)) {
                return "--journal: the journal cannot be one of the disks";
            }
        }
        auto journal = SectorJournal::Open(options.journal, error);
        if (!journal) {
            return "--journal " + error;
        }
        for (auto& disk : disks) {
            disk->SetJournal(journal);
        }
    }
    for (auto& disk : disks) {
        machine.AttachDisk(std::move(disk));
    }
    return {};
}

// ---------------------------------------------------------------------------
// INT 13h.

namespace {

// The disk extensions: what 41h answers, and the records they take.
constexpr uint8_t extensionsVersion = 0x21;        // version 1.1
constexpr uint16_t extensionsFixedDiskAccess = 1;  // 42h, 43h, 44h, 47h, 48h
constexpr uint32_t maxExtendedCount = 127;         // sectors of one 42h/43h call
constexpr uint16_t parametersBytes = 26;           // the 48h record of version 1.x
constexpr uint16_t parametersGeometryValid = 0x02;
constexpr uint8_t writeWithVerify = 0x02;          // AL of 43h

void LogWrite(Emulator& machine, size_t disk, std::optional<uint64_t> lba, uint32_t count, uint8_t status) {
    LogRecord record("write");
    record.Field("disk", static_cast<long long>(disk));
    if (lba) {
        record.Field("lba", static_cast<long long>(*lba));
    } else {
        record.Null("lba");
    }
    record.Field("count", static_cast<long long>(count));
    record.Field("result", status == bios::Ok ? "ok" : "failed");
    machine.Log(record);
}

// 42h and 43h: DS:SI is the disk address packet (size, count of sectors,
// the buffer's real-mode address, the 64-bit LBA); its count becomes the
// number of sectors transferred.
uint8_t ExtendedTransfer(Emulator& machine, FixedDisk& disk, size_t index, Regs& regs) {
    auto* packet = static_cast<uint8_t*>(regs.ptr);
    if (packet == nullptr || packet[0] < 16) {
        return bios::InvalidParameter;
    }
    const uint32_t count = LoadU16(packet, 2);
    const uint32_t address = LoadU32(packet, 4);
    const uint64_t lba = LoadU32(packet, 8) | (uint64_t{LoadU32(packet, 12)} << 32);
    const bool write = regs.ah() == 0x43;
    StoreU16(packet, 2, 0);
    uint8_t* buffer = machine.ResolveConventional(address, count * SectorBytes);
    uint8_t status = bios::Ok;
    uint32_t done = 0;
    if (count == 0 || count > maxExtendedCount || buffer == nullptr) {
        status = bios::InvalidParameter;
    } else if (lba >= disk.Sectors() || count > disk.Sectors() - lba) {
        status = bios::SectorNotFound;
    } else if (!write) {
        status = disk.Read(lba, count, buffer, done);
    } else {
        status = disk.Write(lba, count, buffer, done);
        if (status == bios::Ok && regs.al() == writeWithVerify) {
            status = disk.Verify(lba, count, done);
        }
    }
    StoreU16(packet, 2, static_cast<uint16_t>(done));
    if (write) {
        LogWrite(machine, index, lba, count, status);
    }
    return status;
}

// 48h: DS:SI is the caller's record, its first word the size it has room
// for; the BIOS geometry and the disk's real sector count.
uint8_t DriveParameters(const FixedDisk& disk, Regs& regs) {
    auto* record = static_cast<uint8_t*>(regs.ptr);
    if (record == nullptr || LoadU16(record, 0) < parametersBytes) {
        return bios::InvalidParameter;
    }
    const DiskGeometry& g = disk.Geometry();
    const bool chsCoversDisk = uint64_t{g.cylinders} * g.heads * g.sectors >= disk.Sectors();
    StoreU16(record, 0, parametersBytes);
    StoreU16(record, 2, chsCoversDisk ? parametersGeometryValid : 0);
    StoreU32(record, 4, g.cylinders);
    StoreU32(record, 8, g.heads);
    StoreU32(record, 12, g.sectors);
    StoreU32(record, 16, static_cast<uint32_t>(disk.Sectors()));
    StoreU32(record, 20, static_cast<uint32_t>(disk.Sectors() >> 32));
    StoreU16(record, 24, SectorBytes);
    return bios::Ok;
}

}  // namespace

void BiosDiskService(Emulator& machine, Regs& regs) {
    auto& disks = machine.Disks();
    const uint8_t function = regs.ah();
    auto finish = [&regs](uint8_t status, uint32_t done) {
        regs.setAh(status);
        regs.setAl(static_cast<uint8_t>(done));
        regs.carry = status != bios::Ok;
    };
    FixedDisk* disk = nullptr;
    size_t index = 0;
    if ((regs.dl() & 0x80) != 0 && (regs.dl() & 0x7Fu) < disks.size()) {
        index = regs.dl() & 0x7Fu;
        disk = disks[index].get();
    }
    const bool extensions = machine.Config().diskExtensions;
    switch (function) {
        case 0x00:  // reset
            return finish(disk ? bios::Ok : bios::InvalidParameter, 0);
        case 0x08: {  // drive parameters
            if (disk == nullptr) {
                return finish(bios::InvalidParameter, 0);
            }
            const DiskGeometry& g = disk->Geometry();
            const unsigned lastCylinder = g.cylinders - 1u;
            regs.setCh(static_cast<uint8_t>(lastCylinder & 0xFF));
            regs.setCl(static_cast<uint8_t>((g.sectors & 0x3F) | ((lastCylinder >> 2) & 0xC0)));
            regs.setDh(static_cast<uint8_t>(g.heads - 1));
            regs.setDl(static_cast<uint8_t>(disks.size()));
            regs.bx = 0;
            return finish(bios::Ok, 0);
        }
        case 0x41:  // installation check of the extensions
            if (!extensions || disk == nullptr || regs.bx != 0x55AA) {
                return finish(bios::InvalidParameter, 0);
            }
            regs.bx = 0xAA55;
            regs.cx = extensionsFixedDiskAccess;
            regs.setAh(extensionsVersion);
            regs.carry = false;
            return;
        case 0x42:
        case 0x43: {  // extended read and write
            if (!extensions || disk == nullptr) {
                return finish(bios::InvalidParameter, 0);
            }
            const uint8_t status = ExtendedTransfer(machine, *disk, index, regs);
            regs.setAh(status);
            regs.carry = status != bios::Ok;
            return;
        }
        case 0x48: {  // extended drive parameters
            if (!extensions || disk == nullptr) {
                return finish(bios::InvalidParameter, 0);
            }
            const uint8_t status = DriveParameters(*disk, regs);
            regs.setAh(status);
            regs.carry = status != bios::Ok;
            return;
        }
        case 0x02:
        case 0x03:
        case 0x04:
            break;
        default:
            return finish(bios::InvalidParameter, 0);
    }

    const uint32_t count = regs.al();
    const unsigned cylinder = regs.ch() | ((regs.cl() & 0xC0u) << 2);
    const unsigned sector = regs.cl() & 0x3Fu;
    const unsigned head = regs.dh();
    uint8_t status = bios::Ok;
    uint32_t done = 0;
    std::optional<uint64_t> lba;
    if (disk == nullptr || count == 0 || (function != 0x04 && regs.ptr == nullptr)) {
        status = bios::InvalidParameter;
    } else {
        const DiskGeometry& g = disk->Geometry();
        if (cylinder < g.cylinders && head < g.heads && sector >= 1 && sector <= g.sectors) {
            lba = (uint64_t{cylinder} * g.heads + head) * g.sectors + sector - 1;
        }
        const uint64_t addressable = std::min<uint64_t>(uint64_t{g.cylinders} * g.heads * g.sectors, disk->Sectors());
        if (!lba || *lba + count > addressable) {
            status = bios::SectorNotFound;
        } else if (function == 0x02) {
            status = disk->Read(*lba, count, static_cast<uint8_t*>(regs.ptr), done);
        } else if (function == 0x03) {
            status = disk->Write(*lba, count, static_cast<const uint8_t*>(regs.ptr), done);
        } else {
            status = disk->Verify(*lba, count, done);
        }
    }
    finish(status, done);
    if (function == 0x03) {
        LogWrite(machine, disk ? index : regs.dl() & 0x7Fu, lba, count, status);
    }
}

}  // namespace pc
