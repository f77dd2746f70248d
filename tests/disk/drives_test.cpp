#include "disk/drives.h"

#include <gtest/gtest.h>

#include <cstring>

#include "app/context.h"
#include "disk/partition.h"
#include "tests/support/volume_fixture.h"

namespace {

using diskimage::DiskImage;
using diskimage::DosLayout;
using diskimage::Geometry;
using diskimage::VolumeSpec;
using test::KeyAck;
using test::KeyNo;
using test::KeyYes;

constexpr uint32_t Damaged = 1u << 30;
constexpr uint32_t Rebuilt = 1u << 31;

TEST(FindPartitionEntry, MatchesTheKindsTypeSet) {
    uint8_t sector[512] = {};
    const uint8_t types[] = {0x07, 0x12, 0x05, 0x0C};
    for (int i = 0; i < 4; ++i) {
        sector[EntryOffset(i) + EntryType] = types[i];
    }
    EXPECT_EQ(FindPartitionEntry(sector, PartitionKindFat), 3);
    EXPECT_EQ(FindPartitionEntry(sector, PartitionKindExtended), 2);
    EXPECT_EQ(FindPartitionEntry(sector, PartitionKindDiagnostic), 1);
    for (uint8_t type : {uint8_t{0x01}, uint8_t{0x04}, uint8_t{0x06}, uint8_t{0x0B}}) {
        sector[EntryOffset(0) + EntryType] = type;
        EXPECT_EQ(FindPartitionEntry(sector, PartitionKindFat), 0) << int{type};
    }
    sector[EntryOffset(2) + EntryType] = 0x0F;  // the LBA form of an extended link
    EXPECT_EQ(FindPartitionEntry(sector, PartitionKindExtended), 2);
    sector[EntryOffset(0) + EntryType] = 0x0E;  // FAT16 in the LBA form
    EXPECT_EQ(FindPartitionEntry(sector, PartitionKindFat), 0);
    sector[EntryOffset(2) + EntryType] = 0x85;  // no extended link of these
    EXPECT_EQ(FindPartitionEntry(sector, PartitionKindExtended), -1);
}

TEST(EvaluateStatus, AnyWeightedBitMeansDamaged) {
    struct Case {
        const int* groups;
        uint32_t word;
        uint32_t expected;
    };
    const Case cases[] = {
        {BootStatusGroups, 0, 1u << 29},
        {BootStatusGroups, 1u << 10, (1u << 10) | Damaged},  // no check sets it, yet it weighs
        {BootStatusGroups, 1u << 24, (1u << 24) | Damaged},
        {BootStatusGroups, 1u << 25, (1u << 25) | (1u << 29)},
        {BootStatusGroups, (1u << 29) | 1u, 1u | Damaged},
        {BootStatusGroups, Rebuilt, Rebuilt | (1u << 29)},
        {FatStatusGroups, 1u << 15, (1u << 15) | Damaged},
        {FatStatusGroups, 1u << 9, (1u << 9) | Damaged},
        {FatStatusGroups, 1u << 16, (1u << 16) | (1u << 29)},
        {FatStatusGroups, Damaged, Damaged | (1u << 29)},  // bit 30 is never cleared here
    };
    for (const Case& c : cases) {
        uint32_t word = c.word;
        EvaluateStatus(c.groups, &word);
        EXPECT_EQ(word, c.expected) << std::hex << c.word;
    }
    for (int bit = 0; bit <= 24; ++bit) {
        uint32_t word = 1u << bit;
        EvaluateStatus(BootStatusGroups, &word);
        EXPECT_NE(word & Damaged, 0u) << bit;
    }
}

TEST(MakeProbeVolume, ReadsRelativeToTheGivenAddress) {
    test::TestMachine t;
    DiskImage image(Geometry{10, 4, 17});
    std::memset(image.Sector(image.Lba({5, 2, 3})), 0x42, 512);
    test::Attach(t, image);
    const PhysicalDrive d = test::Drive(10, 4, 17);
    const DiskRequest start{0x80, 0, 5, 3, 2};
    LogicalDrive* probe = MakeProbeVolume(&d, &start);
    ASSERT_NE(probe, nullptr);
    uint8_t buffer[512];
    ASSERT_EQ(ReadVolumeSectors(probe, 0, 1, buffer), 0);
    EXPECT_EQ(buffer[0], 0x42);
    FreeBlocks({probe});
}

// The partition walk, the ordering and the numbering of STEP 1's discovery,
// with the program started and its boxes answered.  The volume analysis
// that follows them in DiscoverLogicalDrives has tests of its own.
void WalkOrderAndNumber(AppContext* ctx) {
    for (ListNode* node = ctx->physicalDrives; node != nullptr; node = node->next) {
        WalkPartitionChain(ctx, static_cast<PhysicalDrive*>(node->data));
    }
    OrderLogicalDrives(ctx);
    AssignDriveIndexes(ctx->logicalDrives);
}

class Discovery : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(t.StartProgram()); }

    void Discover(std::initializer_list<uint16_t> answers = {}) {
        t.Key(KeyAck);  // message 5
        t.Keys(answers);
        ASSERT_EQ(BuildPhysicalDriveList(appContext), 0);
        WalkOrderAndNumber(appContext);
        EXPECT_EQ(t.InputLeft(), 0u);
        drives = DriveListJson(appContext);
    }

    // One field of every row of the drive list, as its JSON text.
    std::vector<std::string> Column(const std::string& field) const {
        std::vector<std::string> values;
        const std::string key = "\"" + field + "\":";
        for (size_t at = drives.find(key); at != std::string::npos; at = drives.find(key, at + 1)) {
            const size_t from = at + key.size();
            values.push_back(drives.substr(from, drives.find_first_of(",}", from) - from));
        }
        return values;
    }

    std::vector<LogicalDrive*> Records() const {
        std::vector<LogicalDrive*> records;
        for (ListNode* node = appContext->logicalDrives; node != nullptr; node = node->next) {
            records.push_back(static_cast<LogicalDrive*>(node->data));
        }
        return records;
    }

    test::TestMachine t;
    std::string drives;
};

using Strings = std::vector<std::string>;

TEST_F(Discovery, OnePrimaryIsDriveC) {
    DiskImage image(Geometry{40, 16, 63});
    DosLayout layout;
    layout.primary = VolumeSpec{40};
    (void)diskimage::BuildDosPartitions(image, layout);
    test::Attach(t, image);
    Discover();
    EXPECT_EQ(drives, R"([{"letter":"C","bios":128,"start":63,"kind":0,"partitionStatus":0,"bootStatus":0,)"
                      R"("fatStatus":0}])");
    EXPECT_EQ(test::BoxNumbers(t), (std::vector<int>{5}));
    EXPECT_EQ(Records()[0]->driveIndex, 2);
}

TEST_F(Discovery, LogicalVolumesFollowThePrimaryInChainOrder) {
    DiskImage image(Geometry{60, 16, 63});
    DosLayout layout;
    layout.primary = VolumeSpec{20};
    layout.logical = {VolumeSpec{25}, VolumeSpec{15}};
    const auto built = diskimage::BuildDosPartitions(image, layout);
    test::Attach(t, image);
    Discover();
    EXPECT_EQ(Column("letter"), (Strings{"\"C\"", "\"D\"", "\"E\""}));
    EXPECT_EQ(Column("start"), (Strings{"63", std::to_string(20 * 1008 + 63), std::to_string(45 * 1008 + 63)}));
    EXPECT_EQ(Column("partitionStatus"), (Strings{"0", "0", "0"}));
    const auto records = Records();
    EXPECT_EQ(records[1]->geometry.chainCylinder, 20);
    EXPECT_EQ(records[2]->geometry.chainCylinder, 45);
    EXPECT_EQ(records[2]->geometry.extendedStartCylinder, 20);
    EXPECT_EQ(std::memcmp(records[2]->partitionSectorRead, image.Sector(built.partitionSectors[2]), 512), 0);
    EXPECT_TRUE(t.Events("write").empty());
}

TEST_F(Discovery, ExtendedLinksInTheLbaFormAreFollowedAsTheOthers) {
    DiskImage image(Geometry{60, 16, 63});
    DosLayout layout;
    layout.primary = VolumeSpec{20};
    layout.logical = {VolumeSpec{25}, VolumeSpec{15}};
    const auto built = diskimage::BuildDosPartitions(image, layout);
    // Every link of the chain, and the logical volumes' types, in the LBA
    // forms tools write.
    for (const auto lba : built.partitionSectors) {
        for (int i = 0; i < 4; ++i) {
            uint8_t& type = image.Sector(lba)[EntryOffset(i) + EntryType];
            type = type == TypeExtended ? TypeExtendedLba : type == TypeFat16 ? TypeFat16Lba : type;
        }
    }
    test::Attach(t, image);
    Discover();
    EXPECT_EQ(Column("letter"), (Strings{"\"C\"", "\"D\"", "\"E\""}));
    EXPECT_EQ(Column("start"), (Strings{"63", std::to_string(20 * 1008 + 63), std::to_string(45 * 1008 + 63)}));
    EXPECT_EQ(Column("partitionStatus"), (Strings{"0", "0", "0"}));
    EXPECT_TRUE(t.Events("write").empty());
}

TEST_F(Discovery, PrimariesOfAllDisksComeFirst) {
    for (int disk = 0; disk < 2; ++disk) {
        DiskImage image(Geometry{30, 16, 63});
        DosLayout layout;
        layout.primary = VolumeSpec{static_cast<uint16_t>(10 + disk)};
        layout.logical = {VolumeSpec{15}};
        (void)diskimage::BuildDosPartitions(image, layout);
        test::Attach(t, image);
    }
    Discover();
    EXPECT_EQ(Column("letter"), (Strings{"\"C\"", "\"D\"", "\"E\"", "\"F\""}));
    EXPECT_EQ(Column("bios"), (Strings{"128", "129", "128", "129"}));
    EXPECT_EQ(Column("start"), (Strings{"63", "63", std::to_string(10 * 1008 + 63), std::to_string(11 * 1008 + 63)}));
}

TEST_F(Discovery, ADiagnosticPartitionInFrontKeepsTheMasterBootRecordPrimary) {
    DiskImage image(Geometry{40, 16, 63});
    DosLayout layout;
    layout.diagnosticCylinders = 3;
    layout.primary = VolumeSpec{20};
    layout.logical = {VolumeSpec{10}};
    (void)diskimage::BuildDosPartitions(image, layout);
    test::Attach(t, image);
    Discover();
    EXPECT_EQ(Column("letter"), (Strings{"\"C\"", "\"D\""}));
    EXPECT_EQ(Column("start"), (Strings{std::to_string(3 * 1008), std::to_string(23 * 1008 + 63)}));
    EXPECT_EQ(Column("partitionStatus"), (Strings{"0", "0"}));
}

TEST_F(Discovery, ARecordWithoutAVolumeKeepsItsLetter) {
    DiskImage image(Geometry{40, 16, 63});
    DosLayout layout;
    layout.logical = {VolumeSpec{10}, VolumeSpec{10}};
    (void)diskimage::BuildDosPartitions(image, layout);
    test::Attach(t, image);
    Discover();
    EXPECT_EQ(Column("letter"), (Strings{"\"C\"", "\"D\"", "\"E\""}));
    EXPECT_EQ(Column("start"), (Strings{"null", std::to_string(1008 + 63), std::to_string(11 * 1008 + 63)}));
    EXPECT_FALSE(HasFatVolume(Records()[0]));
    EXPECT_TRUE(HasFatVolume(Records()[1]));
}

TEST_F(Discovery, TheWalkStopsAfterTheTwentySixthSector) {
    DiskImage image(Geometry{40, 16, 63});
    DosLayout layout;
    layout.primary = VolumeSpec{5};
    layout.logical.assign(30, VolumeSpec{1});
    const auto built = diskimage::BuildDosPartitions(image, layout);
    ASSERT_EQ(diskimage::LoadEntry(image.Sector(built.partitionSectors[25]), 1).type, 0x05);
    test::Attach(t, image);
    Discover();
    const Strings starts = Column("start");
    ASSERT_EQ(starts.size(), 26u);
    EXPECT_EQ(starts.back(), std::to_string(built.volumes[25].firstSector));
    EXPECT_EQ(Records().back()->driveIndex, 27);
    EXPECT_EQ(test::BoxNumbers(t), (std::vector<int>{5}));
}

TEST_F(Discovery, AChainThatLoopsStops) {
    DiskImage image(Geometry{40, 16, 63});
    DosLayout layout;
    layout.primary = VolumeSpec{10};
    layout.logical = {VolumeSpec{10}, VolumeSpec{10}, VolumeSpec{10}};
    auto built = diskimage::BuildDosPartitions(image, layout);
    diskimage::MakeChainLoop(image, built);
    test::Attach(t, image);
    Discover();
    EXPECT_EQ(Column("letter"), (Strings{"\"C\"", "\"D\"", "\"E\"", "\"F\""}));
    EXPECT_EQ(Column("partitionStatus"), (Strings{"0", "0", "0", "0"}));
    EXPECT_EQ(test::BoxNumbers(t), (std::vector<int>{5}));
    EXPECT_TRUE(t.Events("write").empty());
}

TEST_F(Discovery, AFailedReadGivesARecordWithStatusOneAndEndsTheChain) {
    DiskImage image(Geometry{40, 16, 63});
    DosLayout layout;
    layout.primary = VolumeSpec{10};
    layout.logical = {VolumeSpec{10}, VolumeSpec{10}};
    const auto built = diskimage::BuildDosPartitions(image, layout);
    test::Attach(t, image).AddBadSectors(static_cast<uint32_t>(built.partitionSectors[1]),
                                         static_cast<uint32_t>(built.partitionSectors[1]));
    Discover();
    EXPECT_EQ(Column("letter"), (Strings{"\"C\"", "\"D\""}));
    EXPECT_EQ(Column("start"), (Strings{"63", "null"}));
    EXPECT_EQ(Column("partitionStatus"), (Strings{"0", "1"}));
    EXPECT_EQ(IsFilledWith(Records()[1]->partitionSectorRead, 0, 512), 0);
}

// A disk of 40 cylinders with a primary volume and one logical volume of
// 20 cylinders each.
DiskImage PrimaryAndLogicalDisk() {
    DiskImage image(Geometry{40, 16, 63});
    DosLayout layout;
    layout.primary = VolumeSpec{20};
    layout.logical = {VolumeSpec{20}};
    (void)diskimage::BuildDosPartitions(image, layout);
    return image;
}

// An entry of a type the program does not own (here an extended partition
// of type 0Fh) in a sector whose entries are consistent: the check reports
// it, but the sector is sound and is never rebuilt, so the other system's
// partition stays where it is.
TEST(DiscoveryDamage, ASoundSectorWithAnEntryOfAnotherTypeIsKept) {
    test::TestMachine m;
    ASSERT_TRUE(m.StartProgram());
    DiskImage image = PrimaryAndLogicalDisk();
    image.Sector(0)[EntryOffset(1) + EntryType] = 0x85;
    test::Attach(m, image);
    m.Keys({KeyAck});
    ASSERT_EQ(BuildPhysicalDriveList(appContext), 0);
    WalkOrderAndNumber(appContext);
    EXPECT_EQ(test::BoxNumbers(m), (std::vector<int>{5}));
    ASSERT_EQ(appContext->logicalDrives->next, nullptr);  // 85h is not followed
    const auto* record = static_cast<const LogicalDrive*>(appContext->logicalDrives->data);
    EXPECT_EQ(record->partitionStatus, PartUnknownType);
    EXPECT_EQ(std::memcmp(record->partitionSectorToWrite, image.Sector(0), 512), 0);
}

TEST(DiscoveryDamage, DamagedSectorsAreRebuiltInMemoryOnly) {
    struct Case {
        const char* what;
        void (*damage)(DiskImage&);
        uint32_t faults;
    };
    const Case cases[] = {
        // Lost entries in front of the FAT volume a rebuilt table would
        // point at again.
        {"four empty entries",
         [](DiskImage& image) {
             const diskimage::Volume primary{63, 20 * 1008 - 63, {}, 0x06, 0, 0};
             std::string error;
             ASSERT_TRUE(diskimage::FormatFatVolume(image, primary, diskimage::VolumeOptions{}, error)) << error;
             diskimage::ClearEntries(image, 0);
         },
         0},
        {"garbage", [](DiskImage& image) { diskimage::GarbageSector(image, 0, 7); }, ~0u},
        {"an entry past the end of the disk",
         [](DiskImage& image) {
             auto e = diskimage::LoadEntry(image.Sector(0), 0);
             e.end.cylinder = 60;
             e.totalSectors = 61 * 1008 - 63;
             diskimage::StoreEntry(image.Sector(0), 0, e);
         },
         PartEndCylinderAboveLast},
    };
    for (const Case& c : cases) {
        test::TestMachine m;
        ASSERT_TRUE(m.StartProgram());
        DiskImage image = PrimaryAndLogicalDisk();
        c.damage(image);
        const std::vector<uint8_t> before = image.bytes();
        pc::FixedDisk& disk = test::Attach(m, image);
        // 5; 30 no; 26 yes: one FAT partition over the whole disk.
        m.Keys({KeyAck, KeyNo, KeyYes});
        ASSERT_EQ(BuildPhysicalDriveList(appContext), 0);
        WalkOrderAndNumber(appContext);
        EXPECT_EQ(test::BoxNumbers(m), (std::vector<int>{5, 30, 26})) << c.what;
        ASSERT_EQ(appContext->logicalDrives->next, nullptr) << c.what;  // the chain ends there
        const auto* record = static_cast<const LogicalDrive*>(appContext->logicalDrives->data);
        EXPECT_EQ(record->partitionStatus & (Damaged | Rebuilt), Rebuilt) << c.what;
        if (c.faults != ~0u) {
            EXPECT_EQ(record->partitionStatus & ~Rebuilt, c.faults) << c.what;
        }
        EXPECT_EQ(std::memcmp(record->partitionSectorRead, before.data(), 512), 0) << c.what;
        EXPECT_EQ(diskimage::LoadEntry(record->partitionSectorToWrite, 0).end.cylinder, 39) << c.what;
        EXPECT_TRUE(m.Events("write").empty()) << c.what;
        for (uint32_t lba = 0; lba < 40 * 1008; lba += 1008) {
            ASSERT_EQ(std::memcmp(disk.SectorStored(lba).data(), before.data() + lba * 512, 512), 0) << c.what;
        }
    }
}

TEST_F(Discovery, AskedAgainTheListStays) {
    DiskImage image(Geometry{40, 16, 63});
    test::Attach(t, image);
    t.Keys({KeyAck, KeyAck});
    ASSERT_EQ(BuildPhysicalDriveList(appContext), 0);
    ASSERT_EQ(BuildPhysicalDriveList(appContext), 0);
    EXPECT_EQ(test::BoxNumbers(t), (std::vector<int>{5, 3}));
    EXPECT_EQ(appContext->physicalDrives->next, nullptr);
}

}  // namespace
