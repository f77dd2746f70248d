// Disks without a partition table, formatted whole by mkfs.fat: the BIOS
// takes their geometry from the boot record's BPB.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/bytes.h"
#include "platform/disk.h"
#include "tests/support/files.h"
#include "tests/support/outside_tools.h"

namespace {

TEST(PartitionlessDisks, TheBiosGeometryIsTheBootRecordsOne) {
    if (!test::HaveTools("mkfs.fat")) {
        GTEST_SKIP() << "needs mkfs.fat";
    }
    struct Case {
        const char* what;
        const char* options;
        uint64_t kilobytes;
        pc::DiskGeometry expected;  // heads and sectors from the BPB mkfs.fat wrote
    } cases[] = {
        {"1.44 MB floppy", "", 1440, {80, 2, 18}},
        {"2 GB stick", "-F 32", 2 * 1024 * 1024, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        test::ScratchDir dir;
        const auto image = dir / "disk.img";
        std::string out;
        ASSERT_EQ(test::RunCommand("mkfs.fat -C " + std::string(c.options) + " " + test::Quote(image) + " " +
                                       std::to_string(c.kilobytes),
                                   out),
                  0)
            << out;
        const std::vector<uint8_t> boot = [&] {
            auto bytes = test::ReadBytes(image);
            bytes.resize(512);
            return bytes;
        }();
        std::string error;
        auto disk = pc::FixedDisk::Open(pc::DiskSpec{image.string(), {}}, true, error);
        ASSERT_NE(disk, nullptr) << error;
        const pc::DiskGeometry& g = disk->Geometry();
        EXPECT_EQ(g.heads, LoadU16(boot.data(), 26)) << c.what;
        EXPECT_EQ(g.sectors, LoadU16(boot.data(), 24)) << c.what;
        const uint64_t perCylinder = uint64_t{g.heads} * g.sectors;
        EXPECT_EQ(g.cylinders, std::min<uint64_t>(c.kilobytes * 2 / perCylinder, 1024)) << c.what;
        if (c.expected.heads != 0) {
            EXPECT_EQ(g.cylinders, c.expected.cylinders) << c.what;
            EXPECT_EQ(g.heads, c.expected.heads) << c.what;
            EXPECT_EQ(g.sectors, c.expected.sectors) << c.what;
        }
    }
}

}  // namespace
