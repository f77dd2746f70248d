// The files a run writes beside its disks for the user to keep (the journal,
// the closing report).  They are opened before the run begins and shown
// writable then, so that a file that cannot be written stops the run before
// a disk is touched, not at its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace pc {

// Opens `path` for reading and writing, made when missing: the descriptor,
// or -1 with `error` ("WHAT PATH cannot be written: why") when it cannot be
// opened or is no regular file (a device, a folder).
int OpenOutputFile(const std::string& path, const std::string& what, std::string& error);

// Writes `size` bytes at `at` and flushes them to the storage, so that
// what is written is there whole; false with errno saying why.
bool WriteDurably(int fd, const uint8_t* bytes, size_t size, uint64_t at);

}  // namespace pc
