// The outside tools that judge the program's work: shell commands with their
// output, fsck.fat on a volume or on a partition of a disk image, mtools on
// the volume at an offset of a disk image, and mkfs.fat into a disk image.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

namespace test {

// Runs `command` with /bin/sh: its exit status, or -1 when it did not end
// normally; standard output and standard error in `output`.
int RunCommand(const std::string& command, std::string& output);
// True when every command of `names` (separated by spaces) is found.
bool HaveTools(const std::string& names);
// The path in single quotes, for a shell command.
std::string Quote(const std::filesystem::path& path);

// `fsck.fat -n` on a volume file: its exit status (0 when it finds nothing
// to change) and what it printed.
int FsckFat(const std::filesystem::path& volume, std::string& output);
// The same on the `sectors` sectors from `firstSector` of a disk's bytes,
// first copied into the file `volume` (fsck.fat takes no offset).
int FsckFatPartition(std::span<const uint8_t> disk, uint64_t firstSector, uint64_t sectors,
                     const std::filesystem::path& volume, std::string& output);

// What mtools commands are run with: no check that the geometry divides the
// volume.
inline const std::string MtoolsEnvironment = "MTOOLS_SKIP_CHECK=1 ";
// mtools' image option for the volume at `firstSector` of the image file
// ("-i 'disk.img@@32256'"); 0 for a volume file.
std::string MtoolsImage(const std::filesystem::path& image, uint64_t firstSector = 0);
// Runs an mtools command line ("mcopy -s -n -i ...") in that environment.
int Mtools(const std::string& commandLine, std::string& output);

// mtools puts into the volume at `firstSector` of the image a directory
// ("::/DIR/SUB") or a file with these bytes ("DIR/SUB/A.TXT"), the file by
// way of the host file `staging`: the exit status of the mtools command.
int MtoolsPut(const std::filesystem::path& image, uint64_t firstSector, const std::string& path,
              std::span<const uint8_t> bytes, const std::filesystem::path& staging, std::string& output);

// mkfs.fat with `options` makes a volume in the `sectors` sectors from
// `firstSector` of the disk image file `image`, with that many hidden
// sectors (512-byte sectors, whatever logical sector size -S gives the
// volume); the rest of the file stays as it is.  mkfs.fat counts 1 KiB
// blocks, so an odd last sector is left out of the volume.
int MkfsFatAt(const std::filesystem::path& image, uint64_t firstSector, uint64_t sectors, const std::string& options,
              std::string& output);

}  // namespace test
