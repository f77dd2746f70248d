// A read-only mapping of part of an image file or block device.  A scan that
// looks at one sector in every few (the first sectors of clusters) reads
// them through it, so that the host does not copy the sectors in between out
// of its page cache: the copy of whole stretches was most of the time of a
// repair whose scan reads the free part of a volume.
//
// A page of the mapping that cannot be read (a read error of the medium, an
// image file cut short by another program) raises SIGBUS on the access.  The
// window catches it: the page is replaced by one of zeros, the copy that met
// it reports a failure and the window is dropped, so that the disk is read
// again by plain reads, which fail or succeed as the disk does.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pc {

class MappedWindow {
public:
    MappedWindow() = default;
    ~MappedWindow();
    MappedWindow(const MappedWindow&) = delete;
    MappedWindow& operator=(const MappedWindow&) = delete;

    enum class Mapping {
        Mapped,
        NotReadIn,    // a page could not be read (or no more windows can be caught)
        NotMappable,  // the host maps no part of this file
    };
    // Maps `bytes` of `fd` from `offset` (a multiple of the host's page
    // size) and reads every page in; nothing is mapped unless it says Mapped.
    Mapping Map(int fd, uint64_t offset, uint64_t bytes);
    void Unmap();

    // The host's page size: a mapping begins at a multiple of it.
    static uint64_t PageBytes();

    // True when the window holds the bytes [offset, offset + bytes) of the file.
    bool Holds(uint64_t offset, uint64_t bytes) const {
        return base_ != nullptr && offset >= first_ && offset + bytes <= first_ + bytes_;
    }
    // Copies bytes the window holds.  False when a page of them could not
    // be read: the window is then unmapped and `out` holds nothing certain.
    bool Copy(uint64_t offset, size_t bytes, uint8_t* out);
    // Asks the processor to fetch bytes of the window ahead of their copy
    // (nothing when the window does not hold them; a prefetch never faults).
    void Prefetch(uint64_t offset, size_t bytes) const;

private:
    uint8_t* base_ = nullptr;
    uint64_t first_ = 0;  // the file offset of base_
    uint64_t bytes_ = 0;
    int slot_ = -1;  // where the fault handler finds the mapping
};

}  // namespace pc
