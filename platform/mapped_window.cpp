#include "platform/mapped_window.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace pc {

namespace {

// The mappings the SIGBUS handler knows: a signal handler has no other way
// to find them.  A slot is taken by a window while it is mapped; a window
// that finds none free is not mapped (its reader reads the file instead).
struct FaultSlot {
    std::atomic<uintptr_t> begin{0};
    std::atomic<uintptr_t> end{0};
    std::atomic<bool> faulted{false};
    std::atomic<bool> taken{false};
};
std::array<FaultSlot, 16> faultSlots;

struct sigaction previousBusAction {};
const uintptr_t pageBytes = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));

// A fault in a window's page: a page of zeros takes its place and the slot
// is marked, so that the access completes and its copy reports the failure.
// A fault anywhere else is left to the handling there was before.
void OnBusFault(int number, siginfo_t* info, void* context) {
    const auto at = reinterpret_cast<uintptr_t>(info->si_addr);
    for (FaultSlot& slot : faultSlots) {
        if (at >= slot.begin.load(std::memory_order_relaxed) && at < slot.end.load(std::memory_order_relaxed)) {
            void* page = reinterpret_cast<void*>(at & ~(pageBytes - 1));
            if (::mmap(page, pageBytes, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED) {
                slot.faulted.store(true, std::memory_order_relaxed);
                return;
            }
        }
    }
    if ((previousBusAction.sa_flags & SA_SIGINFO) != 0 && previousBusAction.sa_sigaction != nullptr) {
        previousBusAction.sa_sigaction(number, info, context);
    } else if (previousBusAction.sa_handler != SIG_DFL && previousBusAction.sa_handler != SIG_IGN) {
        previousBusAction.sa_handler(number);
    } else {
        // The access faults again on return and ends the process as it
        // would have without this handler.
        ::signal(SIGBUS, SIG_DFL);
    }
}

// Installed once, when the first window is mapped, and kept for the life of
// the process (a window of another disk may be mapped at any time).
bool InstallFaultHandler() {
    static const bool installed = [] {
        struct sigaction action {};
        action.sa_sigaction = OnBusFault;
        action.sa_flags = SA_SIGINFO | SA_NODEFER;
        sigemptyset(&action.sa_mask);
        return ::sigaction(SIGBUS, &action, &previousBusAction) == 0;
    }();
    return installed;
}

int TakeSlot(uintptr_t begin, uintptr_t end) {
    for (size_t i = 0; i < faultSlots.size(); ++i) {
        bool free = false;
        if (faultSlots[i].taken.compare_exchange_strong(free, true)) {
            faultSlots[i].faulted.store(false);
            faultSlots[i].begin.store(begin);
            faultSlots[i].end.store(end);
            return static_cast<int>(i);
        }
    }
    return -1;
}

void FreeSlot(int slot) {
    faultSlots[static_cast<size_t>(slot)].end.store(0);
    faultSlots[static_cast<size_t>(slot)].begin.store(0);
    faultSlots[static_cast<size_t>(slot)].taken.store(false);
}

}  // namespace

MappedWindow::~MappedWindow() { Unmap(); }

uint64_t MappedWindow::PageBytes() { return pageBytes; }

MappedWindow::Mapping MappedWindow::Map(int fd, uint64_t offset, uint64_t bytes) {
    Unmap();
    if (!InstallFaultHandler()) {
        return Mapping::NotMappable;
    }
    if (bytes == 0 || offset % pageBytes != 0) {
        return Mapping::NotReadIn;
    }
    void* mapped = ::mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(offset));
    if (mapped == MAP_FAILED) {
        return Mapping::NotMappable;
    }
    // Every page read in now, where a read error is an error returned
    // rather than a fault.  A host that cannot do that maps nothing.
    int populated = 0;
    do {
        populated = ::madvise(mapped, bytes, MADV_POPULATE_READ);
    } while (populated != 0 && errno == EINTR);
    if (populated != 0) {
        const Mapping result = errno == EINVAL ? Mapping::NotMappable : Mapping::NotReadIn;
        ::munmap(mapped, bytes);
        return result;
    }
    const auto begin = reinterpret_cast<uintptr_t>(mapped);
    const int slot = TakeSlot(begin, begin + bytes);
    if (slot < 0) {
        ::munmap(mapped, bytes);
        return Mapping::NotReadIn;
    }
    base_ = static_cast<uint8_t*>(mapped);
    first_ = offset;
    bytes_ = bytes;
    slot_ = slot;
    return Mapping::Mapped;
}

void MappedWindow::Unmap() {
    if (base_ == nullptr) {
        return;
    }
    FreeSlot(slot_);
    ::munmap(base_, bytes_);
    base_ = nullptr;
    first_ = 0;
    bytes_ = 0;
    slot_ = -1;
}

bool MappedWindow::Copy(uint64_t offset, size_t bytes, uint8_t* out) {
    std::memcpy(out, base_ + (offset - first_), bytes);
    // The handler runs in this thread, inside the copy: the fence keeps the
    // look at its mark after the copy.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (faultSlots[static_cast<size_t>(slot_)].faulted.load(std::memory_order_relaxed)) {
        Unmap();
        return false;
    }
    return true;
}

void MappedWindow::Prefetch(uint64_t offset, size_t bytes) const {
    if (!Holds(offset, bytes)) {
        return;
    }
    const uint8_t* p = base_ + (offset - first_);
    for (size_t at = 0; at < bytes; at += 64) {
        __builtin_prefetch(p + at);
    }
}

}  // namespace pc
