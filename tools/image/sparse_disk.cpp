/*
 * Writes disk images as sparse files and keeps a whole disk in a mapped memory file. Both savers
 * cut the output to its full length first, then write the runs of non-zero sectors at their own
 * offsets, and close through one last step, so whatever was skipped reads back as zeros. The disk
 * class holds a descriptor and a mapping over the same pages: callers write through the mapping,
 * and saving asks the descriptor which ranges hold data. Saving reports failure as false with an
 * error text, while the constructor and the sector lookup throw.
 */
#include "tools/image/sparse_disk.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace diskimage {
namespace {

constexpr uint64_t kSector = 512;

bool ZeroSector(const uint8_t* p) {
    return std::all_of(p, p + kSector, [](uint8_t b) { return b == 0; });
}

// An open output file, closed when it goes.
struct OutputFile {
    int fd = -1;
    ~OutputFile() {
        if (fd >= 0)
            ::close(fd);
    }
};

bool WriteAll(int fd, const uint8_t* p, uint64_t length, uint64_t offset) {
    while (length > 0) {
        // One call may write less than asked, so the loop goes on from where it stopped. A piece
        // is at most 64 MiB: 150 MiB takes at least three calls.
        const ssize_t n =
            ::pwrite(fd, p, static_cast<size_t>(std::min<uint64_t>(length, 1u << 26)), static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        // Zero counts as failure too, since a call that makes no progress would keep the loop
        // running forever.
        if (n <= 0)
            return false;
        p += n;
        offset += static_cast<uint64_t>(n);
        length -= static_cast<uint64_t>(n);
    }
    return true;
}

// Writes the runs of non-zero sectors of bytes [begin, end) (sector
// multiples) at their own offsets.
bool WriteRuns(int fd, const uint8_t* bytes, uint64_t begin, uint64_t end) {
    uint64_t at = begin;
    while (at < end) {
        // With sector 0 zero, 1 and 2 filled and 3 zero, the first pass writes 1024 bytes at
        // offset 512; the second skips to 2048 and has nothing left to write.
        while (at < end && ZeroSector(bytes + at))
            at += kSector;
        uint64_t runEnd = at;
        while (runEnd < end && !ZeroSector(bytes + runEnd))
            runEnd += kSector;
        if (runEnd > at && !WriteAll(fd, bytes + at, runEnd - at, at))
            return false;
        at = runEnd;
    }
    return true;
}

// Opens `path` anew, cut to `size` bytes of holes.
bool OpenSparse(const std::string& path, uint64_t size, OutputFile& out, std::string& error) {
    out.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    // If the cut fails, the descriptor stays in `out`, whose destructor closes it.
    if (out.fd < 0 || ::ftruncate(out.fd, static_cast<off_t>(size)) != 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool Finish(OutputFile& out, bool written, const std::string& path, std::string& error) {
    const int fd = out.fd;
    // Taking the descriptor out first keeps the destructor from closing it a second time.
    out.fd = -1;
    // Closed even after a failed write, and its result counts, because close can report a write
    // error late.
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) {
        error = path + ": the image could not be written";
        return false;
    }
    return true;
}

}  // namespace

bool SaveSparse(std::span<const uint8_t> bytes, const std::string& path, std::string& error) {
    OutputFile out;
    if (!OpenSparse(path, bytes.size(), out, error))
        return false;
    // For 1300 bytes this is 1024, which leaves 276 for the part sector.
    const uint64_t whole = bytes.size() / kSector * kSector;
    bool written = WriteRuns(out.fd, bytes.data(), 0, whole);
    // A last part sector is written as it is.
    if (written && whole < bytes.size())
        written = WriteAll(out.fd, bytes.data() + whole, bytes.size() - whole, whole);
    return Finish(out, written, path, error);
}

SparseDisk::SparseDisk(uint64_t sectors) : sectors_(sectors) {
    // Checked before anything is opened; it also keeps `sectors * kSector` at 2^41 or less.
    if (sectors == 0 || sectors > (uint64_t{1} << 32))
        throw std::invalid_argument("a disk image has 1 to 2^32 sectors (2 TiB)");
    fd_ = ::memfd_create("diskimage", MFD_CLOEXEC);
    if (fd_ < 0 || ::ftruncate(fd_, static_cast<off_t>(sectors * kSector)) != 0) {
        // The reason is kept before close can change errno. The close is done here because no
        // destructor runs for an object whose constructor throws.
        const std::string reason = std::strerror(errno);
        if (fd_ >= 0)
            ::close(fd_);
        throw std::runtime_error("no memory file for the disk image: " + reason);
    }
    // The mapping must be shared: only then do writes through `base_` reach the memory file that
    // Save searches for data.
    void* base = ::mmap(nullptr, static_cast<size_t>(sectors * kSector), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_NORESERVE, fd_, 0);
    if (base == MAP_FAILED) {
        const std::string reason = std::strerror(errno);
        ::close(fd_);
        throw std::runtime_error("the disk image cannot be mapped: " + reason);
    }
    base_ = static_cast<uint8_t*>(base);
}

SparseDisk::~SparseDisk() {
    ::munmap(base_, static_cast<size_t>(sectors_ * kSector));
    ::close(fd_);
}

uint8_t* SparseDisk::Sector(uint64_t lba) {
    if (lba >= sectors_)
        throw std::out_of_range("sector " + std::to_string(lba) + " is not on the disk");
    return base_ + lba * kSector;
}

bool SparseDisk::Save(const std::string& path, std::string& error) const {
    OutputFile out;
    const uint64_t size = sectors_ * kSector;
    if (!OpenSparse(path, size, out, error))
        return false;
    // The memory file holds pages only where the disk was touched: those
    // ranges are all there is to look at.
    bool written = true;
    for (off_t at = 0; written && static_cast<uint64_t>(at) < size;) {
        const off_t data = ::lseek(fd_, at, SEEK_DATA);
        if (data < 0)
            break;  // ENXIO: no data past `at`
        off_t hole = ::lseek(fd_, data, SEEK_HOLE);
        if (hole < 0)
            hole = static_cast<off_t>(size);
        // WriteRuns needs sector multiples, so the range is widened outwards to whole sectors and
        // held to the disk's size.
        const uint64_t begin = static_cast<uint64_t>(data) / kSector * kSector;
        const uint64_t end = std::min<uint64_t>(size, (static_cast<uint64_t>(hole) + kSector - 1) / kSector * kSector);
        written = WriteRuns(out.fd, base_, begin, end);
        // The hole lies past the data just found, so each round moves forward.
        at = hole;
    }
    return Finish(out, written, path, error);
}

}  // namespace diskimage
