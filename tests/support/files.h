// Host files for tests: a scratch directory of the running test's own, whole
// files and bytes at an offset read and written, sparse files, and file
// contents made from a seed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace test {

// A directory under the temporary directory, named after `prefix`, the
// process and the running test; made empty, and removed with everything in
// it when the object goes.
class ScratchDir {
public:
    explicit ScratchDir(const std::string& prefix = "torva");
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The whole file; empty when it cannot be read.
std::vector<uint8_t> ReadBytes(const std::filesystem::path& path);
// The file's lines without their ends; none when it cannot be read.
std::vector<std::string> ReadLines(const std::filesystem::path& path);
// Writes the file anew with these bytes.
void WriteBytes(const std::filesystem::path& path, std::span<const uint8_t> bytes);

// `length` bytes of the file from byte `offset`; 0 where the file has none.
std::vector<uint8_t> ReadBytesAt(const std::filesystem::path& path, uint64_t offset, size_t length);
// Writes the bytes into the file from byte `offset`, the rest of it as it
// was; false when they could not be written.
bool WriteBytesAt(const std::filesystem::path& path, uint64_t offset, std::span<const uint8_t> bytes);
// Makes the file anew, `bytes` long and all zero, without taking room for
// them (a sparse file).
void MakeSparseFile(const std::filesystem::path& path, uint64_t bytes);

// `size` bytes that look random, the same for the same seed.
std::vector<uint8_t> Pattern(size_t size, uint32_t seed);

}  // namespace test
