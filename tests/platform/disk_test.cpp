#include "platform/disk.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/journal.h"
#include "platform/machine.h"
#include "tests/support/files.h"
#include "tools/image/image.h"

namespace {

namespace fs = std::filesystem;
using diskimage::DiskImage;
using diskimage::Geometry;

constexpr Geometry smallDisk{20, 4, 17};  // 1360 sectors

std::vector<uint8_t> Patterned(size_t sectors) {
    std::vector<uint8_t> bytes(sectors * 512);
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<uint8_t>(i / 512 * 7 + i);
    }
    return bytes;
}

using test::ReadBytes;
using test::WriteBytes;

// One INT 13h call as the program makes it.
pc::Regs Call(pc::Emulator& m, uint8_t function, uint8_t drive, uint16_t cylinder, uint8_t head, uint8_t sector,
              uint8_t count, void* buffer) {
    pc::Regs r;
    r.setAh(function);
    r.setAl(count);
    r.setCh(static_cast<uint8_t>(cylinder));
    r.setCl(static_cast<uint8_t>(sector | ((cylinder >> 2) & 0xC0)));
    r.setDh(head);
    r.setDl(drive);
    r.ptr = buffer;
    pc::BiosDiskService(m, r);
    return r;
}

struct Machine {
    pc::Emulator m;
    std::vector<std::string> log;
    Machine() {
        m.SetLogSink([this](const std::string& line) { log.push_back(line); });
    }
};

TEST(GeometryGuess, EndAddressesOfAgreeingEntriesGiveHeadsAndSectors) {
    DiskImage image(Geometry{100, 7, 31});
    diskimage::DosLayout layout;
    layout.primary = diskimage::VolumeSpec{40};
    layout.logical = {diskimage::VolumeSpec{30}};
    (void)diskimage::BuildDosPartitions(image, layout);
    const pc::DiskGeometry g = pc::GuessGeometry(image.Sector(0), image.geometry().TotalSectors());
    EXPECT_EQ(g.heads, 7);
    EXPECT_EQ(g.sectors, 31);
    EXPECT_EQ(g.cylinders, 100);
}

TEST(GeometryGuess, ATableAlignedToOneMebibyteGivesTheGeometryItsAddressesWereWrittenWith) {
    // Entries as sfdisk and parted write them on a 64 MiB disk: they end
    // anywhere in a cylinder, so only their start and end addresses
    // together with the LBA fields tell the geometry.
    struct Case {
        const char* tool;
        uint8_t entry[16];
        uint16_t heads, sectors, cylinders;
    };
    const Case cases[] = {
        {"sfdisk, 255 heads",
         {0x00, 0x20, 0x21, 0x00, 0x06, 0x28, 0x20, 0x08, 0x00, 0x08, 0, 0, 0x00, 0xF8, 0x01, 0},
         255,
         63,
         8},
        {"parted, 4 heads of 32 sectors",
         {0x00, 0x00, 0x01, 0x10, 0x0C, 0x03, 0xE0, 0xFF, 0x00, 0x08, 0, 0, 0x00, 0xF8, 0x01, 0},
         4,
         32,
         1024},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> mbr(512, 0);
        std::copy(std::begin(c.entry), std::end(c.entry), mbr.begin() + 0x1BE);
        mbr[510] = 0x55;
        mbr[511] = 0xAA;
        const pc::DiskGeometry g = pc::GuessGeometry(mbr.data(), 131072);
        EXPECT_EQ(g.heads, c.heads) << c.tool;
        EXPECT_EQ(g.sectors, c.sectors) << c.tool;
        EXPECT_EQ(g.cylinders, c.cylinders) << c.tool;
    }
}

TEST(GeometryGuess, WithoutAConsistentTableTheDefaultsApply) {
    std::vector<uint8_t> mbr(512, 0);
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    struct Case {
        uint64_t sectors;
        uint16_t heads;
        uint16_t cylinders;
    };
    const Case cases[] = {
        {1024ull * 16 * 63, 16, 1024},     // exactly 504 MB
        {1024ull * 16 * 63 + 1, 255, 64},  // just above
        {4000ull * 255 * 63, 255, 1024},   // capped as a BIOS reports it
        {100, 16, 1},                      // less than a cylinder
    };
    for (const Case& c : cases) {
        const pc::DiskGeometry g = pc::GuessGeometry(mbr.data(), c.sectors);
        EXPECT_EQ(g.heads, c.heads) << c.sectors;
        EXPECT_EQ(g.sectors, 63) << c.sectors;
        EXPECT_EQ(g.cylinders, c.cylinders) << c.sectors;
    }
    // Two entries that end on different heads do not agree.
    DiskImage image(Geometry{100, 7, 31});
    diskimage::DosLayout layout;
    layout.primary = diskimage::VolumeSpec{40};
    layout.logical = {diskimage::VolumeSpec{30}};
    (void)diskimage::BuildDosPartitions(image, layout);
    ASSERT_EQ(pc::GuessGeometry(image.Sector(0), 100 * 7 * 31).heads, 7);
    image.Sector(0)[0x1BE + 16 + 5] = 5;
    EXPECT_EQ(pc::GuessGeometry(image.Sector(0), 100 * 7 * 31).heads, 16);
    image.Sector(0)[0x1BE + 5] = 5;  // both on head 5 now, but the LBA fields disagree
    EXPECT_EQ(pc::GuessGeometry(image.Sector(0), 100 * 7 * 31).heads, 16);
}

TEST(BiosDisk, DriveParametersPackTheLastCylinderAsTheBiosDoes) {
    Machine t;
    t.m.AttachDisk(pc::FixedDisk::FromImage(std::vector<uint8_t>(512), pc::DiskGeometry{1024, 255, 63}));
    t.m.AttachDisk(pc::FixedDisk::FromImage(std::vector<uint8_t>(512), pc::DiskGeometry{300, 16, 63}));
    pc::Regs r = Call(t.m, 0x08, 0x80, 0, 0, 0, 0, nullptr);
    EXPECT_FALSE(r.carry);
    EXPECT_EQ(r.ah(), 0);
    EXPECT_EQ(r.ch(), 0xFF);
    EXPECT_EQ(r.cl(), 0xC0 | 63);
    EXPECT_EQ(r.dh(), 254);
    EXPECT_EQ(r.dl(), 2);
    r = Call(t.m, 0x08, 0x81, 0, 0, 0, 0, nullptr);
    EXPECT_EQ(r.ch(), 299 & 0xFF);
    EXPECT_EQ(r.cl(), ((299 >> 2) & 0xC0) | 63);
    EXPECT_EQ(r.dh(), 15);
    r = Call(t.m, 0x08, 0x82, 0, 0, 0, 0, nullptr);
    EXPECT_TRUE(r.carry);
    EXPECT_EQ(r.ah(), pc::bios::InvalidParameter);
}

TEST(BiosDisk, NoHardDiskAnswersWithCarry) {
    Machine t;
    const pc::Regs r = Call(t.m, 0x08, 0x80, 0, 0, 0, 0, nullptr);
    EXPECT_TRUE(r.carry);
}

TEST(BiosDisk, ReadsTheAddressedSectors) {
    Machine t;
    const auto bytes = Patterned(smallDisk.TotalSectors());
    t.m.AttachDisk(pc::FixedDisk::FromImage(bytes, pc::DiskGeometry{20, 4, 17}));
    std::vector<uint8_t> buffer(3 * 512);
    // Cylinder 2, head 3, sector 16: sector (2 x 4 + 3) x 17 + 15 = 202;
    // the request runs on into the next cylinder.
    const pc::Regs r = Call(t.m, 0x02, 0x80, 2, 3, 16, 3, buffer.data());
    EXPECT_FALSE(r.carry);
    EXPECT_EQ(r.al(), 3);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), bytes.begin() + 202 * 512));
}

TEST(BiosDisk, RequestsOutsideTheDiskAreRefusedAndTouchNothing) {
    struct Case {
        const char* what;
        uint16_t cylinder;
        uint8_t head, sector, count, drive;
        uint8_t status;
    };
    const Case cases[] = {
        {"sector 0", 0, 0, 0, 1, 0x80, pc::bios::SectorNotFound},
        {"sector above the track", 0, 0, 18, 1, 0x80, pc::bios::SectorNotFound},
        {"head above the last", 0, 4, 1, 1, 0x80, pc::bios::SectorNotFound},
        {"cylinder above the last", 20, 0, 1, 1, 0x80, pc::bios::SectorNotFound},
        {"past the end", 19, 3, 17, 2, 0x80, pc::bios::SectorNotFound},
        {"past the image", 10, 0, 1, 1, 0x80, pc::bios::SectorNotFound},
        {"count 0", 0, 0, 1, 0, 0x80, pc::bios::InvalidParameter},
        {"no such drive", 0, 0, 1, 1, 0x81, pc::bios::InvalidParameter},
    };
    for (const Case& c : cases) {
        Machine t;
        // The geometry claims 20 cylinders; the image holds only 10.
        const auto bytes = Patterned(10 * 4 * 17);
        t.m.AttachDisk(pc::FixedDisk::FromImage(bytes, pc::DiskGeometry{20, 4, 17}));
        for (uint8_t function : {uint8_t{0x02}, uint8_t{0x03}, uint8_t{0x04}}) {
            std::vector<uint8_t> buffer(4 * 512, 0xEE);
            const pc::Regs r = Call(t.m, function, c.drive, c.cylinder, c.head, c.sector, c.count, buffer.data());
            EXPECT_TRUE(r.carry) << c.what;
            EXPECT_EQ(r.ah(), c.status) << c.what;
            EXPECT_EQ(r.al(), 0) << c.what;
            EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](uint8_t b) { return b == 0xEE; })) << c.what;
        }
        for (uint32_t lba = 0; lba < 10 * 4 * 17; ++lba) {
            ASSERT_EQ(t.m.Disks()[0]->SectorStored(lba),
                      std::vector<uint8_t>(bytes.begin() + lba * 512, bytes.begin() + (lba + 1) * 512))
                << c.what;
        }
    }
}

TEST(BiosDisk, BadSectorsFailReadsAndWritesAfterTheGoodOnes) {
    Machine t;
    auto disk = pc::FixedDisk::FromImage(Patterned(smallDisk.TotalSectors()), pc::DiskGeometry{20, 4, 17});
    disk->AddBadSectors(5, 6);
    t.m.AttachDisk(std::move(disk));
    std::vector<uint8_t> buffer(4 * 512, 0xEE);
    pc::Regs r = Call(t.m, 0x02, 0x80, 0, 0, 4, 4, buffer.data());  // sectors 3 to 6
    EXPECT_TRUE(r.carry);
    EXPECT_EQ(r.ah(), pc::bios::UncorrectableError);
    EXPECT_EQ(r.al(), 2);
    std::vector<uint8_t> ones(4 * 512, 1);
    r = Call(t.m, 0x03, 0x80, 0, 0, 4, 4, ones.data());
    EXPECT_TRUE(r.carry);
    EXPECT_EQ(r.al(), 2);
    EXPECT_EQ(t.m.Disks()[0]->SectorStored(4), std::vector<uint8_t>(512, 1));
    EXPECT_NE(t.m.Disks()[0]->SectorStored(5), std::vector<uint8_t>(512, 1));
    r = Call(t.m, 0x04, 0x80, 0, 0, 1, 1, nullptr);
    EXPECT_FALSE(r.carry);
    r = Call(t.m, 0x04, 0x80, 0, 0, 6, 1, nullptr);
    EXPECT_TRUE(r.carry);
    ASSERT_EQ(t.log.size(), 1u);
    EXPECT_EQ(t.log[0], R"({"event":"write","disk":0,"lba":3,"count":4,"result":"failed"})");
}

TEST(BiosDisk, FailVerifyLeavesTheWriteInPlaceButTheVerifyFailsAndTheWriteEventSaysSo) {
    Machine t;
    auto disk = pc::FixedDisk::FromImage(Patterned(smallDisk.TotalSectors()), pc::DiskGeometry{20, 4, 17});
    disk->AddFailVerify(10, 10);
    t.m.AttachDisk(std::move(disk));
    std::vector<uint8_t> ones(512, 1);
    pc::Regs r = Call(t.m, 0x03, 0x80, 0, 0, 11, 1, ones.data());
    EXPECT_FALSE(r.carry);
    EXPECT_EQ(t.m.Disks()[0]->SectorStored(10), ones);
    r = Call(t.m, 0x04, 0x80, 0, 0, 11, 1, nullptr);
    EXPECT_TRUE(r.carry);
    EXPECT_EQ(r.ah(), pc::bios::UncorrectableError);
    ASSERT_EQ(t.log.size(), 1u);
    EXPECT_EQ(t.log[0], R"({"event":"write","disk":0,"lba":10,"count":1,"result":"failed","verify":"failed"})");
}

TEST(DiskFiles, DryRunKeepsWritesInMemoryAndLeavesTheImage) {
    test::ScratchDir dir;
    const auto bytes = Patterned(smallDisk.TotalSectors());
    WriteBytes(dir / "disk.img", bytes);
    Machine t;
    pc::DiskOptions options;
    options.disks = {pc::DiskSpec{(dir / "disk.img").string(), pc::DiskGeometry{20, 4, 17}}};
    options.dryRun = true;
    options.journal = (dir / "journal").string();
    ASSERT_EQ(pc::AttachDisks(t.m, options), "");
    std::vector<uint8_t> ones(2 * 512, 1);
    pc::Regs r = Call(t.m, 0x03, 0x80, 0, 0, 1, 2, ones.data());
    EXPECT_FALSE(r.carry);
    std::vector<uint8_t> back(3 * 512);
    r = Call(t.m, 0x02, 0x80, 0, 0, 1, 3, back.data());
    EXPECT_FALSE(r.carry);
    EXPECT_TRUE(std::equal(ones.begin(), ones.end(), back.begin()));
    EXPECT_TRUE(std::equal(back.begin() + 1024, back.end(), bytes.begin() + 1024));
    EXPECT_EQ(ReadBytes(dir / "disk.img"), bytes);
    EXPECT_FALSE(fs::exists(dir / "journal"));  // a dry run overwrites nothing
    EXPECT_EQ(t.log.size(), 1u);
}

TEST(DiskFiles, TheJournalUndoesEveryRunByteForByte) {
    test::ScratchDir dir;
    const auto first = Patterned(smallDisk.TotalSectors());
    const auto second = Patterned(2 * smallDisk.SectorsPerCylinder());
    WriteBytes(dir / "a.img", first);
    WriteBytes(dir / "b.img", second);
    pc::DiskOptions options;
    options.disks = {pc::DiskSpec{(dir / "a.img").string(), pc::DiskGeometry{20, 4, 17}},
                     pc::DiskSpec{(dir / "b.img").string(), pc::DiskGeometry{2, 4, 17}}};
    options.journal = (dir / "journal").string();
    std::vector<uint8_t> ones(3 * 512, 1), twos(3 * 512, 2);
    {
        Machine t;
        ASSERT_EQ(pc::AttachDisks(t.m, options), "");
        EXPECT_FALSE(Call(t.m, 0x03, 0x80, 0, 0, 1, 3, ones.data()).carry);
        EXPECT_FALSE(Call(t.m, 0x03, 0x80, 0, 0, 2, 3, twos.data()).carry);  // sectors 1 and 2 again
        EXPECT_FALSE(Call(t.m, 0x03, 0x81, 1, 3, 15, 3, ones.data()).carry);
    }
    {
        // A second run appends to the same journal.
        Machine t;
        ASSERT_EQ(pc::AttachDisks(t.m, options), "");
        EXPECT_FALSE(Call(t.m, 0x03, 0x80, 0, 0, 1, 1, twos.data()).carry);
        EXPECT_FALSE(Call(t.m, 0x03, 0x80, 5, 0, 1, 1, twos.data()).carry);
    }
    EXPECT_NE(ReadBytes(dir / "a.img"), first);
    EXPECT_NE(ReadBytes(dir / "b.img"), second);
    // Disk a: sectors 0 to 3 and 340; disk b: the last 3 sectors.
    const pc::UndoResult undo = pc::UndoJournal(options.journal);
    EXPECT_TRUE(undo.ok) << undo.error;
    EXPECT_EQ(undo.restored, 8);
    EXPECT_EQ(ReadBytes(dir / "a.img"), first);
    EXPECT_EQ(ReadBytes(dir / "b.img"), second);
}

// A patterned image file on a disk of 40 cylinders, 4 heads and 63 sectors,
// attached as drive 80h, with what the file should hold beside it: the scan
// tests read and write it through INT 13h and check each read against it.
class ScannedImage {
public:
    static constexpr pc::DiskGeometry geometry{40, 4, 63};
    static constexpr uint32_t sectors = 40 * 4 * 63;

    ScannedImage() : expected_(Patterned(sectors)) {
        WriteBytes(dir_ / "disk.img", expected_);
        options_.disks = {pc::DiskSpec{(dir_ / "disk.img").string(), geometry}};
        attached_ = pc::AttachDisks(t_.m, options_);
    }
    const std::string& Attached() const { return attached_; }

    // Reads `count` sectors from `lba` and checks them against the file.
    void ExpectSectors(uint32_t lba, uint8_t count) {
        std::vector<uint8_t> read(size_t{count} * 512);
        ASSERT_FALSE(Transfer(0x02, lba, count, read.data()).carry) << lba;
        ASSERT_TRUE(std::equal(read.begin(), read.end(), expected_.begin() + lba * 512)) << "sector " << lba;
    }
    // Writes `count` sectors of `value` from `lba`.
    void Write(uint32_t lba, uint8_t count, uint8_t value) {
        std::vector<uint8_t> written(size_t{count} * 512, value);
        ASSERT_FALSE(Transfer(0x03, lba, count, written.data()).carry) << lba;
        std::fill_n(expected_.begin() + lba * 512, size_t{count} * 512, value);
    }
    void ExpectFileAsWritten() const { EXPECT_EQ(ReadBytes(dir_ / "disk.img"), expected_); }
    // True when the read of `count` sectors from `lba` fails.
    bool ReadFails(uint32_t lba, uint8_t count) {
        std::vector<uint8_t> read(size_t{count} * 512);
        return Transfer(0x02, lba, count, read.data()).carry;
    }
    // Another program cuts the image file short after `sectors` sectors.
    void CutFileAfter(uint32_t kept) { fs::resize_file(dir_ / "disk.img", uintmax_t{kept} * 512); }

private:
    pc::Regs Transfer(uint8_t function, uint32_t lba, uint8_t count, void* buffer) {
        return Call(t_.m, function, 0x80, static_cast<uint16_t>(lba / (4 * 63)), static_cast<uint8_t>(lba / 63 % 4),
                    static_cast<uint8_t>(lba % 63 + 1), count, buffer);
    }

    test::ScratchDir dir_;
    Machine t_;
    pc::DiskOptions options_;
    std::vector<uint8_t> expected_;
    std::string attached_;
};

// A scan that reads forward through an image file, a sector at a time with
// gaps between (as the first sectors of clusters lie), sees each sector as
// the file holds it: the sectors written on the way, those read again
// behind the scan and the last sectors of the disk included.
TEST(DiskFiles, AForwardScanSeesEverySectorAsTheFileHoldsIt) {
    ScannedImage disk;
    ASSERT_EQ(disk.Attached(), "");
    for (uint32_t lba = 0; lba < ScannedImage::sectors; lba += 5) {
        disk.ExpectSectors(lba, 1);
        if (lba == 3000) {
            // Ahead of the scan, and one sector it has already passed.
            disk.Write(3004, 3, 0x5A);
            disk.Write(2995, 1, 0x5A);
            disk.ExpectSectors(2995, 1);
        }
    }
    disk.ExpectSectors(ScannedImage::sectors - 1, 1);
    disk.ExpectSectors(100, 1);
    disk.ExpectSectors(3005, 1);
    disk.ExpectFileAsWritten();
}

// Forward scans of every density, those read ahead and those read one by
// one, and a scan that turns sparse and dense again over sectors written on
// the way: each read sees the sectors as the file holds them.
TEST(DiskFiles, ScansOfEveryStrideSeeEverySectorAsTheFileHoldsIt) {
    struct Case {
        uint32_t stride;  // sectors from the start of one read to the next
        uint8_t count;    // sectors of each read
        uint32_t sparseFrom, sparseTo;  // where the stride is 64 instead
    };
    constexpr Case cases[] = {
        {1, 1, 0, 0}, {4, 4, 0, 0}, {8, 1, 0, 0}, {16, 1, 0, 0}, {17, 1, 0, 0}, {16, 2, 0, 0},
        {64, 1, 0, 0}, {300, 3, 0, 0}, {8, 1, 2000, 6000}, {2, 2, 100, 4000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "stride " << c.stride << ", " << int{c.count} << " sectors a read");
        ScannedImage disk;
        ASSERT_EQ(disk.Attached(), "");
        bool wrote = false;
        for (uint32_t lba = 0; lba + c.count <= ScannedImage::sectors;) {
            disk.ExpectSectors(lba, c.count);
            if (!wrote && lba >= 3000) {
                // Ahead of the scan, and sectors it has already passed.
                disk.Write(lba + c.count + 1, 3, 0x5A);
                disk.Write(lba - 200, 2, 0xA5);
                disk.ExpectSectors(lba - 201, 4);
                wrote = true;
            }
            lba += lba >= c.sparseFrom && lba < c.sparseTo ? 64 : c.stride;
        }
        disk.ExpectSectors(ScannedImage::sectors - 1, 1);
        disk.ExpectSectors(2500, 4);
        disk.ExpectSectors(100, 1);
        disk.ExpectFileAsWritten();
    }
}

// An image file cut short under a scan (by another program): the reads of
// sectors past the cut fail, those the file still holds succeed, and the run
// goes on, whether the scan had already read ahead past the cut or not.
TEST(DiskFiles, AScanOfAFileCutShortUnderItFailsTheReadsPastTheCut) {
    ScannedImage disk;
    ASSERT_EQ(disk.Attached(), "");
    for (uint32_t lba = 0; lba <= 2000; lba += 8) {
        disk.ExpectSectors(lba, 1);
    }
    disk.CutFileAfter(3000);
    for (uint32_t lba = 2008; lba <= 2992; lba += 8) {
        disk.ExpectSectors(lba, 1);
    }
    for (uint32_t lba = 3000; lba <= 5000; lba += 8) {
        ASSERT_TRUE(disk.ReadFails(lba, 1)) << lba;
    }
    disk.ExpectSectors(2999, 1);
    disk.ExpectSectors(100, 1);
    for (uint32_t lba = 5000; lba < ScannedImage::sectors; lba += 8) {
        ASSERT_TRUE(disk.ReadFails(lba, 1)) << lba;
    }
}

TEST(DiskFiles, OpeningRefusesWhatIsNoDisk) {
    test::ScratchDir dir;
    Machine t;
    WriteBytes(dir / "tiny.img", std::vector<uint8_t>(100));
    struct Case {
        pc::DiskOptions options;
        const char* expected;
    };
    pc::DiskOptions missing, tiny, badGeometry, badRange, directory;
    missing.disks = {{(dir / "none.img").string(), std::nullopt}};
    tiny.disks = {{(dir / "tiny.img").string(), std::nullopt}};
    badGeometry.disks = {{(dir / "tiny.img").string(), pc::DiskGeometry{10, 4, 64}}};
    WriteBytes(dir / "ok.img", std::vector<uint8_t>(1024));
    badRange.disks = {{(dir / "ok.img").string(), std::nullopt}};
    badRange.badSectors = {pc::SectorRange{1, 0, 0}};
    directory.disks = {{(dir / ".").string(), std::nullopt}};
    directory.dryRun = true;
    for (const auto& [options, expected] : std::vector<Case>{{missing, "No such file"},
                                                             {tiny, "no whole sector"},
                                                             {badGeometry, "geometry"},
                                                             {badRange, "no disk 1"},
                                                             {directory, "not an image"}}) {
        const std::string error = pc::AttachDisks(t.m, options);
        EXPECT_NE(error.find(expected), std::string::npos) << error;
    }
    EXPECT_TRUE(t.m.Disks().empty());
}

}  // namespace
