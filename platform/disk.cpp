#include "platform/disk.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <utility>

#include "platform/bytes.h"
#include "platform/journal.h"
#include "platform/machine.h"
#include "platform/mapped_window.h"

namespace pc {

namespace {

std::string ErrnoText() { return std::strerror(errno); }

// An image file or a block device.
//
// Reads that go forward through the disk (each beginning at or a little past
// the end of the one before, as a scan of every cluster's first sector or a
// FAT loaded in runs does) are served from a window read ahead, as a disk's
// own cache would: the host's cost of a read lies mostly in the call, not
// in the bytes, so one transfer of a megabyte serves thousands of BIOS
// reads.  Where the reads pass over sectors (a scan of the first sectors of
// clusters), the window is a mapping of the file, through which the host
// copies only the sectors read; where they read every sector, it is a
// buffer filled by one large read.  The buffer grows while the reads go on
// forward and is dropped by the first read elsewhere.  Writes go straight to
// the file and into the buffer where it holds their sectors; the mapping
// sees them as the file does.
class FileStore : public SectorStore {
public:
    FileStore(int fd, uint64_t sectors, bool writable) : fd_(fd), sectors_(sectors), writable_(writable) {}
    ~FileStore() override {
        mapped_.Unmap();
        ::close(fd_);
    }
    uint64_t Sectors() const override { return sectors_; }
    bool Writable() const override { return writable_; }

    bool Read(uint64_t lba, uint32_t count, uint8_t* out) override {
        if (lba + count > sectors_) {
            return false;
        }
        const uint64_t at = lba * SectorBytes;
        const size_t bytes = size_t{count} * SectorBytes;
        const bool forward = streamEnd_ != 0 && lba >= streamEnd_ && lba - streamEnd_ <= forwardGap;
        const bool passesOver = forward && lba > streamEnd_;
        const bool inWindow = lba >= windowFirst_ && lba + count <= windowFirst_ + windowSectors_;
        const bool inMapping = mapped_.Holds(at, bytes);
        const uint64_t stride = lba - (streamEnd_ - lastCount_);
        streamEnd_ = lba + count;
        lastCount_ = count;
        if (!inWindow && !inMapping && forward && lba >= skipUntil_) {
            windowSize_ = windowSize_ == 0 ? firstWindow : std::min(windowSize_ * 2, largestMapping);
            if (!passesOver || !MapAround(lba, count)) {
                windowSize_ = std::min(windowSize_, largestWindow);
                FillWindow(lba, count);
            }
        } else if (!inWindow && !inMapping) {
            windowSize_ = 0;
        }
        if (mapped_.Holds(at, bytes)) {
            if (mapped_.Copy(at, bytes, out)) {
                // The next read of the scan, a few strides on, is fetched
                // while the program looks at this one.
                if (passesOver) {
                    mapped_.Prefetch(at + prefetchStrides * stride * SectorBytes, bytes);
                }
                return true;
            }
            // A page could not be read: the reads of this stretch go one by
            // one, each failing or succeeding for the sectors it names.
            skipUntil_ = lba + windowSize_;
            windowSize_ = 0;
            return ReadDirect(lba, count, out);
        }
        if (lba >= windowFirst_ && lba + count <= windowFirst_ + windowSectors_) {
            std::memcpy(out, window_.get() + (lba - windowFirst_) * SectorBytes, bytes);
            return true;
        }
        return ReadDirect(lba, count, out);
    }
    bool Write(uint64_t lba, uint32_t count, const uint8_t* in) override {
        if (!writable_) {
            return false;
        }
        const bool written = Transfer(
            lba, count, [&](size_t done, size_t left, off_t at) { return ::pwrite(fd_, in + done, left, at); });
        // The windows keep what the disk now holds: the sectors written, or
        // nothing when the write failed and the disk's content is not known.
        if (!written && mapped_.Holds(lba * SectorBytes, size_t{count} * SectorBytes)) {
            mapped_.Unmap();
        }
        const uint64_t first = std::max(lba, windowFirst_);
        const uint64_t end = std::min(lba + count, windowFirst_ + windowSectors_);
        if (!written && first < end) {
            windowSectors_ = 0;
        } else if (first < end) {
            std::memcpy(window_.get() + (first - windowFirst_) * SectorBytes, in + (first - lba) * SectorBytes,
                        size_t(end - first) * SectorBytes);
        }
        return written;
    }

private:
    // A read at most this many sectors past the end of the one before goes
    // on forward: the window's bytes are then at least a sixteenth used (the
    // scan of the first sectors of 4 KB or 8 KB clusters skips 7 or 15).
    // Sparser reads go one by one: a host transfer costs about as much as
    // copying 16 sectors, so a window of which less is used costs more than
    // the calls it saves, and on a disk larger than the host's memory it
    // pushes the whole volume through the page cache (the first sectors of
    // 32 KB clusters, read through 1 MB windows, took four times as long).
    static constexpr uint64_t forwardGap = 15;
    static constexpr uint32_t firstWindow = 256;     // 128 KB
    static constexpr uint32_t largestWindow = 2048;  // 1 MB
    // A mapping grows as a buffer does, to 2 MB from a multiple of 2 MB:
    // the host maps that as one large page where its page cache holds the
    // file in such pages, and mapping is then a small part of the cost of
    // copying.  The peak memory of a run that reads only a little that way
    // stays as small as with a buffer.
    static constexpr uint32_t largestMapping = 4096;
    static constexpr uint64_t prefetchStrides = 4;

    // The window's buffer begins on a page.  The host copies the page cache
    // into a buffer that begins a little past a page's start (as a vector's
    // does, 16 bytes in) several times slower when the sectors copied begin
    // on a page of the file, as every cluster of a volume aligned to 1 MiB
    // does: the whole repair of such a 2 GB volume took nearly four times as
    // long.
    static constexpr std::align_val_t windowAlignment{4096};
    struct AlignedDelete {
        void operator()(uint8_t* p) const { ::operator delete[](p, windowAlignment); }
    };

    bool ReadDirect(uint64_t lba, uint32_t count, uint8_t* out) {
        return Transfer(lba, count,
                        [&](size_t done, size_t left, off_t at) { return ::pread(fd_, out + done, left, at); });
    }

    // Reads the window from `lba` on, at least `count` sectors.  A window
    // that cannot be read (an unreadable sector in the part read ahead) is
    // not tried again before its end: the reads there go one by one, and
    // each fails or succeeds for the sectors it names alone.
    void FillWindow(uint64_t lba, uint32_t count) {
        const auto sectors = static_cast<uint32_t>(std::min<uint64_t>(std::max(windowSize_, count), sectors_ - lba));
        if (sectors > windowCapacity_) {
            windowCapacity_ = std::max(sectors, largestWindow);
            window_.reset(
                static_cast<uint8_t*>(::operator new[](size_t{windowCapacity_} * SectorBytes, windowAlignment)));
        }
        windowFirst_ = lba;
        windowSectors_ = ReadDirect(lba, sectors, window_.get()) ? sectors : 0;
        if (windowSectors_ == 0) {
            skipUntil_ = lba + sectors;
            windowSize_ = 0;
        }
    }

    // Maps `windowSize_` sectors of the file from the page that holds the
    // read (the largest mapping from a multiple of its size), up to the
    // file's end; false when they cannot be mapped (the caller reads a
    // buffer instead).
    bool MapAround(uint64_t lba, uint32_t count) {
        if (!mappable_) {
            return false;
        }
        const uint64_t from = windowSize_ == largestMapping ? windowSize_ : MappedWindow::PageBytes() / SectorBytes;
        const uint64_t first = lba / from * from;
        const uint64_t end = std::min(first + windowSize_, sectors_);
        if (lba + count > end) {
            return false;
        }
        const MappedWindow::Mapping mapping = mapped_.Map(fd_, first * SectorBytes, (end - first) * SectorBytes);
        // A file that the host does not map is not tried again.
        mappable_ = mapping != MappedWindow::Mapping::NotMappable;
        return mapping == MappedWindow::Mapping::Mapped;
    }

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
    std::unique_ptr<uint8_t[], AlignedDelete> window_;
    uint32_t windowCapacity_ = 0;  // the sectors window_ has room for
    uint64_t windowFirst_ = 0;
    uint32_t windowSectors_ = 0;  // 0: no window
    uint32_t windowSize_ = 0;     // the next window's size; 0 while the reads go elsewhere
    uint64_t streamEnd_ = 0;      // the sector after the latest read
    uint64_t skipUntil_ = 0;      // no window is read before this sector
    uint32_t lastCount_ = 0;      // the sectors of the latest read
    MappedWindow mapped_;
    bool mappable_ = true;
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

bool ValidGeometry(const DiskGeometry& g) {
    return g.cylinders >= 1 && g.cylinders <= 1024 && g.heads >= 1 && g.heads <= 255 && g.sectors >= 1 &&
           g.sectors <= 63;
}

// A disk without a partition table whose first sector is a FAT boot record
// (a floppy, a stick formatted whole): the heads and sectors per track of
// its BPB, when they are a geometry and the BPB's size fits the disk.
bool BootRecordGeometry(const uint8_t* boot, uint64_t sectors, DiskGeometry& g) {
    const bool jump = boot[0] == 0xE9 || (boot[0] == 0xEB && boot[2] == 0x90);
    const uint8_t perCluster = boot[13];
    const uint8_t media = boot[21];
    const uint16_t perTrack = LoadU16(boot, 24);
    const uint16_t heads = LoadU16(boot, 26);
    const uint32_t total = LoadU16(boot, 19) != 0 ? LoadU16(boot, 19) : LoadU32(boot, 32);
    if (boot[510] != 0x55 || boot[511] != 0xAA || !jump || LoadU16(boot, 11) != SectorBytes || perCluster == 0 ||
        (perCluster & (perCluster - 1)) != 0 || LoadU16(boot, 14) == 0 || boot[16] == 0 || boot[16] > 2 ||
        (media != 0xF0 && media < 0xF8) || perTrack < 1 || perTrack > 63 || heads < 1 || heads > 255 || total == 0 ||
        total > sectors) {
        return false;
    }
    g.heads = heads;
    g.sectors = perTrack;
    g.cylinders = static_cast<uint16_t>(std::clamp<uint64_t>(sectors / (uint64_t{heads} * perTrack), 1, 1024));
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// The disks.

namespace {

// True when every used entry of the table names, below the last
// addressable cylinder, the sectors of its LBA fields under this number of
// heads and sectors per track; `compared` says whether any address was
// below it at all.
bool TableFitsGeometry(const uint8_t* mbr, unsigned heads, unsigned perTrack, bool& compared) {
    compared = false;
    for (int i = 0; i < 4; ++i) {
        const uint8_t* e = mbr + 0x1BE + 16 * i;
        if (e[4] == 0) {
            continue;  // unused entry
        }
        const unsigned startHead = e[1];
        const unsigned startSector = e[2] & 0x3F;
        const unsigned startCylinder = e[3] | ((e[2] & 0xC0u) << 2);
        const unsigned endHead = e[5];
        const unsigned endSector = e[6] & 0x3F;
        const unsigned endCylinder = e[7] | ((e[6] & 0xC0u) << 2);
        const uint32_t relative = LoadU32(e, 8);
        const uint32_t total = LoadU32(e, 12);
        if (total == 0) {
            return false;
        }
        if (startCylinder < 1023) {
            if (startSector == 0 || startSector > perTrack || startHead >= heads ||
                (uint64_t{startCylinder} * heads + startHead) * perTrack + startSector - 1 != relative) {
                return false;
            }
            compared = true;
        }
        if (endCylinder < 1023) {
            if (endSector == 0 || endSector > perTrack || endHead >= heads ||
                (uint64_t{endCylinder} * heads + endHead) * perTrack + endSector - 1 !=
                    uint64_t{relative} + total - 1) {
                return false;
            }
            compared = true;
        }
    }
    return true;
}

// The geometry the table was written with: the end address of entries
// that end on a cylinder's last sector gives it at once; otherwise (tables
// aligned to 1 MiB end anywhere) the one under which every address names
// the sectors of the LBA fields, the usual translations first.
bool GeometryOfTable(const uint8_t* mbr, uint16_t& heads, uint16_t& perTrack) {
    bool compared = false;
    for (int i = 0; i < 4; ++i) {
        const uint8_t* e = mbr + 0x1BE + 16 * i;
        if (e[4] == 0) {
            continue;
        }
        const unsigned endHead = e[5];
        const unsigned endSector = e[6] & 0x3F;
        if (endHead <= 254 && endSector != 0 && TableFitsGeometry(mbr, endHead + 1, endSector, compared)) {
            heads = static_cast<uint16_t>(endHead + 1);
            perTrack = static_cast<uint16_t>(endSector);
            return true;
        }
        break;  // the first used entry decides
    }
    constexpr uint16_t usual[][2] = {{255, 63}, {16, 63}, {240, 63}, {128, 63}, {64, 32}};
    for (const auto& u : usual) {
        if (TableFitsGeometry(mbr, u[0], u[1], compared) && compared) {
            heads = u[0];
            perTrack = u[1];
            return true;
        }
    }
    for (unsigned s = 63; s >= 1; --s) {
        for (unsigned h = 255; h >= 1; --h) {
            if (TableFitsGeometry(mbr, h, s, compared) && compared) {
                heads = static_cast<uint16_t>(h);
                perTrack = static_cast<uint16_t>(s);
                return true;
            }
        }
    }
    return false;
}

}  // namespace

DiskGeometry GuessGeometry(const uint8_t* mbr, uint64_t sectors) {
    DiskGeometry g;
    if (mbr != nullptr && BootRecordGeometry(mbr, sectors, g)) {
        return g;
    }
    bool fromTable = false;
    if (mbr != nullptr && mbr[510] == 0x55 && mbr[511] == 0xAA) {
        fromTable = GeometryOfTable(mbr, g.heads, g.sectors);
    }
    if (!fromTable) {
        g.sectors = 63;
        g.heads = sectors * SectorBytes <= 504ull * 1024 * 1024 ? 16 : 255;
    }
    const uint64_t perCylinder = uint64_t{g.heads} * g.sectors;
    g.cylinders = static_cast<uint16_t>(std::clamp<uint64_t>(sectors / perCylinder, 1, 1024));
    return g;
}

int OpenDiskForWriting(const std::string& path, std::string& error) {
    // A disk that is written is kept for the writer: a block device is
    // opened exclusively, which the kernel refuses while it or one of its
    // partitions is mounted or held by another exclusive user, and an image
    // file is locked, so that a second run on it is refused.
    int flags = O_RDWR | O_CLOEXEC;
    struct stat named {};
    if (::stat(path.c_str(), &named) == 0 && S_ISBLK(named.st_mode)) {
        flags |= O_EXCL;
    }
    const int fd = ::open(path.c_str(), flags);
    if (fd < 0) {
        if (errno == EBUSY && (flags & O_EXCL) != 0) {
            error = path +
                    ": in use (mounted, or held by the system or another run); unmount it first"
                    " (--dry-run looks without writing). Nothing was read or written.";
            return -1;
        }
        error = path + ": " + ErrnoText();
        if (errno == EACCES || errno == EROFS || errno == EPERM) {
            error += " (--dry-run works without writing)";
        }
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        error =
            path + (errno == EWOULDBLOCK ? ": in use by another run (the image is locked). Nothing was read or written."
                                         : ": cannot be locked for the run: " + ErrnoText());
        ::close(fd);
        return -1;
    }
    return fd;
}

std::unique_ptr<FixedDisk> FixedDisk::Open(const DiskSpec& spec, bool dryRun, std::string& error) {
    if (spec.geometry && !ValidGeometry(*spec.geometry)) {
        error = spec.path + ": geometry must be 1-1024 cylinders, 1-255 heads, 1-63 sectors";
        return nullptr;
    }
    const int fd = dryRun ? ::open(spec.path.c_str(), O_RDONLY | O_CLOEXEC) : OpenDiskForWriting(spec.path, error);
    if (fd < 0) {
        if (dryRun) {
            error = spec.path + ": " + ErrnoText();
        }
        return nullptr;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) {
        error = spec.path + ": not an image file or a block device";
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
    : store_(std::move(store)), sectors_(store_->Sectors()), path_(std::move(path)) {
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
    return std::any_of(ranges.begin(), ranges.end(),
                       [lba](const auto& r) { return lba >= r.first && lba <= r.second; });
}

uint8_t FixedDisk::Read(uint64_t lba, uint32_t count, uint8_t* buffer, uint32_t& done) {
    done = 0;
    // Most disks have no bad sectors and no overlay: a read then looks at
    // neither sector by sector.
    uint32_t good = bad_.empty() ? count : 0;
    while (good < count && !InRanges(bad_, lba + good)) {
        ++good;
    }
    if (good > 0) {
        if (!store_->Read(lba, good, buffer)) {
            return bios::UncorrectableError;
        }
        for (uint32_t i = 0; !overlay_.empty() && i < good; ++i) {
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
                // for the first time, and a checksum of what is written over
                // it, reach the journal's storage before the disk is touched.
                std::vector<uint8_t> old(size_t{good} * SectorBytes);
                if (!store_->Read(lba, good, old.data())) {
                    return bios::UndefinedError;
                }
                if (!journalId_ && !journal_->DiskId(path_, store_->Sectors(), journalId_.emplace())) {
                    journalId_.reset();
                    journalFailure_ = journal_->Failure();
                    return bios::UndefinedError;
                }
                if (!journal_->Save(*journalId_, lba, good, old.data(), buffer)) {
                    journalFailure_ = journal_->Failure();
                    return bios::UndefinedError;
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
    // A dry run overwrites nothing, so it has nothing to journal.  The host
    // has refused a journal that is one of the disks (host/exclusive.h); a
    // journal opened over a disk all the same would find no journal there
    // and leave it as it is.
    if (!options.journal.empty() && !options.dryRun) {
        auto journal = SectorJournal::Open(options.journal, error);
        if (!journal) {
            return error;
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

std::string FinishJournal(Emulator& machine) {
    for (const auto& disk : machine.Disks()) {
        if (SectorJournal* journal = disk->Journal(); journal != nullptr) {
            return journal->Finish() ? std::string() : journal->Failure();
        }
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
constexpr uint8_t writeWithVerify = 0x02;  // AL of 43h

// The `write` event of a write.  A BIOS write (03h) is followed by the
// program's own verify of the same sectors: its event is held until then
// (`verifyFailed` unknown).  Otherwise it is sent at once, with the result of
// the verify made with it when that failed.
void LogWrite(Emulator& machine, size_t disk, std::optional<uint64_t> lba, uint32_t count, uint8_t status,
              std::optional<bool> verifyFailed) {
    LogRecord record("write");
    record.Field("disk", static_cast<long long>(disk));
    if (lba) {
        record.Field("lba", static_cast<long long>(*lba));
    } else {
        record.Null("lba");
    }
    record.Field("count", static_cast<long long>(count));
    if (status != bios::Ok || !lba) {
        machine.Log(record.Field("result", "failed"));
    } else if (!verifyFailed) {
        machine.HoldWriteEvent(disk, *lba, count, std::move(record));
    } else if (*verifyFailed) {
        machine.Log(record.Field("result", "failed").Field("verify", "failed"));
    } else {
        machine.Log(record.Field("result", "ok"));
    }
}

// A journal that stopped a write is named to the user, beside the failed
// write the program itself reports.
void TellJournalFailure(Emulator& machine, FixedDisk& disk, uint64_t lba, uint32_t count) {
    if (const std::string failure = disk.TakeJournalFailure(); !failure.empty()) {
        machine.Notice(failure + "; the write of " + std::to_string(count) + " sectors from sector " +
                       std::to_string(lba) + " was stopped");
    }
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
    bool verifyFailed = false;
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
            verifyFailed = status != bios::Ok;
        }
    }
    StoreU16(packet, 2, static_cast<uint16_t>(done));
    if (write) {
        TellJournalFailure(machine, disk, lba, count);
        // A write that went through and failed the verify made with it is
        // told as such, as a BIOS write followed by its own verify is.
        LogWrite(machine, index, lba, count, verifyFailed ? bios::Ok : status, verifyFailed);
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
    if (function != 0x04) {
        machine.FlushWriteEvent();  // only a verify completes the write event held before it
    }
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
        case 0x04: break;
        default: return finish(bios::InvalidParameter, 0);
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
    if (function == 0x04) {
        if (lba) {
            machine.VerifyDone(index, *lba, count, status == bios::Ok);
        } else {
            machine.FlushWriteEvent();
        }
    } else if (function == 0x03) {
        LogWrite(machine, disk ? index : regs.dl() & 0x7Fu, lba, count, status, std::nullopt);
        if (disk != nullptr) {
            TellJournalFailure(machine, *disk, lba.value_or(0), count);
        }
    }
}

}  // namespace pc
