/*
 * Gives tests a scratch directory that lives as long as its object, along with helpers to read,
 * write and patch files and to make repeatable test bytes. The readers report no errors: a missing
 * file comes back as empty or as zeros, depending on the function.
 */
#include "tests/support/files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace test {

namespace fs = std::filesystem;

ScratchDir::ScratchDir(const std::string& prefix) {
    static int counter = 0;
    // The process id keeps parallel test processes apart, the counter several directories within
    // one process.
    std::string name = prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    // Null outside a running test; the name then ends with the counter.
    if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info()) {
        name += std::string("-") + info->test_suite_name() + "-" + info->name();
    }
    // Parameterised tests have slashes in their names: one directory level.
    for (char& c : name) {
        if (c == '/') {
            c = '-';
        }
    }
    path_ = fs::temp_directory_path() / name;
    // A directory left by an earlier process with the same id would otherwise bring its old files
    // along.
    fs::remove_all(path_);
    fs::create_directories(path_);
}

ScratchDir::~ScratchDir() {
    // The overload with an error code does not throw for file system errors; an exception leaving
    // a destructor would end the program.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

std::vector<uint8_t> ReadBytes(const fs::path& path) {
    std::error_code error;
    const auto size = fs::file_size(path, error);
    if (error) {
        return {};
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Keeps only what was really read, should the file be shorter by now than its size said.
    bytes.resize(static_cast<size_t>(in.gcount()));
    return bytes;
}

std::vector<std::string> ReadLines(const fs::path& path) {
    std::ifstream file(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) {
        lines.push_back(line);
    }
    return lines;
}

void WriteBytes(const fs::path& path, std::span<const uint8_t> bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The result has `length` bytes whatever the file holds: 8 bytes read at offset 10 of a 12-byte
// file are two from the file and six zeros.
std::vector<uint8_t> ReadBytesAt(const fs::path& path, uint64_t offset, size_t length) {
    std::vector<uint8_t> bytes(length);
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(length));
    return bytes;
}

bool WriteBytesAt(const fs::path& path, uint64_t offset, std::span<const uint8_t> bytes) {
    // This mode keeps the rest of the file, but fails if the file does not exist.
    std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(static_cast<std::streamoff>(offset));
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

void MakeSparseFile(const fs::path& path, uint64_t bytes) {
    { std::ofstream file(path, std::ios::binary | std::ios::trunc); }
    fs::resize_file(path, bytes);
}

// The same seed gives the same bytes, and a shorter pattern is the beginning of a longer one. The
// arithmetic wraps at 32 bits.
std::vector<uint8_t> Pattern(size_t size, uint32_t seed) {
    std::vector<uint8_t> bytes(size);
    uint32_t x = seed * 2654435761u + 1;
    for (uint8_t& b : bytes) {
        x = x * 1103515245u + 12345u;
        // Takes bits 16 to 23, as the lowest bits of such a generator repeat after few steps. Seed
        // 0 starts with x = 1, then 1103527590, whose byte is 198.
        b = static_cast<uint8_t>(x >> 16);
    }
    return bytes;
}

}  // namespace test
