// Disk images that take room only where they hold data: image files written
// sparse (holes wherever a sector is zero), and disks of any size up to
// 2 TiB held in memory that only take memory where they are written.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace diskimage {

// Writes `bytes` as the file `path`: the file is cut to their size and only
// the runs of sectors that are not all zero are written, so that the rest
// stays a hole.
[[nodiscard]] bool SaveSparse(std::span<const uint8_t> bytes, const std::string& path, std::string& error);

// A zero-filled disk of `sectors` sectors in an anonymous memory file: the
// bytes are one span of the whole disk, and only the pages written (or read)
// take memory.  Saving looks at those pages only.
class SparseDisk {
public:
    // Throws std::runtime_error when the memory file cannot be made.
    explicit SparseDisk(uint64_t sectors);
    ~SparseDisk();
    SparseDisk(const SparseDisk&) = delete;
    SparseDisk& operator=(const SparseDisk&) = delete;

    uint64_t Sectors() const { return sectors_; }
    std::span<uint8_t> bytes() { return {base_, static_cast<size_t>(sectors_ * 512)}; }
    std::span<const uint8_t> bytes() const { return {base_, static_cast<size_t>(sectors_ * 512)}; }
    // Throws std::out_of_range past the disk's end.
    uint8_t* Sector(uint64_t lba);

    [[nodiscard]] bool Save(const std::string& path, std::string& error) const;

private:
    uint64_t sectors_ = 0;
    int fd_ = -1;
    uint8_t* base_ = nullptr;
};

}  // namespace diskimage
