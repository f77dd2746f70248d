// Sparse disk images: saved files hold holes wherever the image is zero,
// whether the image is a DiskImage in memory or a SparseDisk of up to 2 TiB;
// and the CRC32 of the GUID partition tables.
#include "tools/image/sparse_disk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string_view>
#include <vector>

#include "tests/support/files.h"
#include "tools/image/gpt_table.h"
#include "tools/image/image.h"

namespace diskimage {
namespace {

namespace fs = std::filesystem;

uint64_t AllocatedBytes(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return static_cast<uint64_t>(st.st_blocks) * 512;
}

std::vector<uint8_t> ReadAt(const fs::path& path, uint64_t offset, size_t length) {
    std::vector<uint8_t> bytes(length);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(::pread(fd, bytes.data(), length, static_cast<off_t>(offset)), static_cast<ssize_t>(length));
    ::close(fd);
    return bytes;
}

TEST(SaveSparse, ADiskImageIsSavedWithHolesWhereItIsZero) {
    test::ScratchDir dir("sparse");
    DiskImage image(Geometry{400, 16, 63});  // 197 MB
    FillSector(image, 0, 0x11);
    GarbageSector(image, 200000, 7);
    FillSector(image, image.geometry().TotalSectors() - 1, 0x22);
    std::string error;
    ASSERT_TRUE(image.Save((dir / "disk.img").string(), error)) << error;
    EXPECT_EQ(test::ReadBytes(dir / "disk.img"), image.bytes());
    EXPECT_LT(AllocatedBytes(dir / "disk.img"), uint64_t{1} << 20);
}

TEST(SparseDisk, A2TiBDiskTakesRoomOnlyWhereItHoldsData) {
    test::ScratchDir dir("sparse");
    const uint64_t sectors = uint64_t{1} << 32;
    SparseDisk disk(sectors);
    std::memset(disk.Sector(0), 0x33, 512);
    std::memset(disk.Sector(sectors / 2 + 1), 0x44, 512);
    std::memset(disk.Sector(sectors - 1), 0x55, 512);
    // Zeros written over a run of the disk stay a hole in the file.
    std::memset(disk.Sector(4096), 0, size_t{64} << 20);
    EXPECT_THROW((void)disk.Sector(sectors), std::out_of_range);
    std::string error;
    const fs::path file = dir / "disk.img";
    ASSERT_TRUE(disk.Save(file.string(), error)) << error;
    EXPECT_EQ(fs::file_size(file), sectors * 512);
    EXPECT_LT(AllocatedBytes(file), uint64_t{1} << 20);
    EXPECT_EQ(ReadAt(file, 0, 512), std::vector<uint8_t>(512, 0x33));
    EXPECT_EQ(ReadAt(file, (sectors / 2 + 1) * 512, 512), std::vector<uint8_t>(512, 0x44));
    EXPECT_EQ(ReadAt(file, (sectors - 1) * 512, 512), std::vector<uint8_t>(512, 0x55));
    EXPECT_EQ(ReadAt(file, 512, 512), std::vector<uint8_t>(512, 0));
}

TEST(GptCrc32, GivesTheCheckValueOfTheCrc32) {
    constexpr std::string_view check = "123456789";
    EXPECT_EQ(Crc32({reinterpret_cast<const uint8_t*>(check.data()), check.size()}), 0xCBF43926u);
}

}  // namespace
}  // namespace diskimage
