/*
 * Checks how the host keeps a disk to one user: a disk given twice, mounted by the system, locked
 * by another program or named as an output file of the run has to be refused. The parsers of the
 * mount table and of sysfs come first, fed from scratch files. Their results are then compared as
 * disk identities, with the exact refusal texts. Another group takes a real block device of the
 * machine, and the last one runs the host on an image file and looks at the status, the messages
 * and the image's bytes afterwards.
 */
#include "host/exclusive.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "platform/disk.h"
#include "platform/machine.h"
#include "tests/support/files.h"
#include "tests/support/host_runner.h"
#include "tests/support/outside_tools.h"

namespace {

namespace fs = std::filesystem;

using host::BlockDevice;
using host::DeviceNumber;
using host::DiskIdentity;
using host::MountEntry;

// A stream does not make folders, so the parents come first. The unnamed stream closes at the end
// of its statement, so the text is complete when the code under test reads it. A file already
// there is replaced.
void WriteText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// A sysfs tree as the kernel lays it out for one loop device with two
// partitions and one plain disk without any:
//   devices/virtual/block/loop3/{dev, loop/backing_file, loop3p1/, loop3p2/}
//   devices/pci/block/vdb/dev
//   dev/block/MAJOR:MINOR -> the device's folder, block/NAME -> the disk's
class FakeSysfs {
public:
    explicit FakeSysfs(const fs::path& root) : root_(root) {}

    // Call this once for a tree, as making a link that exists throws, and before PlainDisk, which
    // puts its link into the block folder made here. The partitions have the major number 259 and
    // the disk has 7, so what belongs together can be told from the nested folders but not from
    // the numbers.
    void Loop(const std::string& backingFile) {
        const fs::path loop = root_ / "devices/virtual/block/loop3";
        WriteText(loop / "dev", "7:3\n");
        // The line ends with a newline as in the kernel's files, while the tests expect the bare
        // path, so the reader has to strip it.
        WriteText(loop / "loop/backing_file", backingFile + "\n");
        WriteText(loop / "loop3p1/dev", "259:4\n");
        // A partition's folder has this file and the disk's own folder has none.
        WriteText(loop / "loop3p1/partition", "1\n");
        WriteText(loop / "loop3p2/dev", "259:5\n");
        WriteText(loop / "loop3p2/partition", "2\n");
        // The targets are relative to the folder of the link: two levels up from dev/block, one
        // from block. The tree therefore works wherever the scratch folder lies.
        Link("7:3", "../../devices/virtual/block/loop3");
        Link("259:4", "../../devices/virtual/block/loop3/loop3p1");
        Link("259:5", "../../devices/virtual/block/loop3/loop3p2");
        fs::create_directories(root_ / "block");
        fs::create_directory_symlink("../devices/virtual/block/loop3", root_ / "block/loop3");
    }
    void PlainDisk() {
        WriteText(root_ / "devices/pci/block/vdb/dev", "254:16\n");
        Link("254:16", "../../devices/pci/block/vdb");
        fs::create_directory_symlink("../devices/pci/block/vdb", root_ / "block/vdb");
    }
    std::string Path() const { return root_.string(); }

private:
    // The target goes into the link as it is written, so it must be relative to dev/block and not
    // to the root of the tree.
    void Link(const std::string& number, const std::string& target) {
        fs::create_directories(root_ / "dev/block");
        fs::create_directory_symlink(target, root_ / "dev/block" / number);
    }
    fs::path root_;
};

TEST(MountInfo, GivesEachMountsDeviceMountPointAndSource) {
    test::ScratchDir scratch("mountinfo");
    // The optional fields before the lone dash differ in number: two in the second line, none in
    // the third. The source therefore has to be found from the dash and not by counting columns. A
    // space in a mount point is written as the octal \040.
    WriteText(scratch / "mountinfo",
              "22 28 0:21 / /proc rw,relatime - proc proc rw\n"
              "46 28 7:3 / /media/my\\040stick rw,relatime shared:12 master:3 - vfat /dev/loop3 rw,fmask=0022\n"
              "47 28 259:4 /sub /mnt/part ro - ext4 /dev/loop3p1 ro\n"
              "broken line\n"
              "48 28 x:y / /mnt rw - ext4 /dev/x rw\n");
    // The two malformed lines are left out without spoiling the rest. The entry for /mnt/part also
    // shows that the mounted subfolder, /sub, is not kept.
    const std::vector<MountEntry> expected = {
        {{0, 21}, "/proc", "proc"},
        {{7, 3}, "/media/my stick", "/dev/loop3"},
        {{259, 4}, "/mnt/part", "/dev/loop3p1"},
    };
    std::string error;
    EXPECT_EQ(host::ReadMountInfo((scratch / "mountinfo").string(), error), expected);
    WriteText(scratch / "empty", "");
    // An empty table is a good answer, a list without mounts, and must stay distinct from the
    // missing value that a failed read gives.
    EXPECT_EQ(host::ReadMountInfo((scratch / "empty").string(), error), std::vector<MountEntry>{});
}

// If a failed read gave an empty list, a mounted disk would pass for an unmounted one. The missing
// value forces the caller to treat the two differently.
TEST(MountInfo, AMountTableThatCannotBeReadIsNoneWithTheReason) {
    test::ScratchDir scratch("mountinfo");
    fs::create_directories(scratch / "folder");
    // The two cases fail at different moments: the missing file when it is opened, the folder on
    // Linux only when it is read. Checking the open alone would miss the second.
    const std::pair<fs::path, std::string> cases[] = {
        {scratch / "none", "No such file or directory"},
        {scratch / "folder", "Is a directory"},
    };
    for (const auto& [path, reason] : cases) {
        std::string error;
        EXPECT_EQ(host::ReadMountInfo(path.string(), error), std::nullopt) << path;
        EXPECT_EQ(error, reason) << path;
    }
}

TEST(BlockRelations, APartitionKnowsItsDiskAndADiskItsPartitionsAndBackingFile) {
    test::ScratchDir scratch("sysfs");
    FakeSysfs sysfs(scratch / "sys");
    sysfs.Loop("/images/stick.img");
    sysfs.PlainDisk();

    const host::BlockRelations loop = host::DescribeBlockDevice({7, 3}, sysfs.Path());
    EXPECT_EQ(loop.name, "loop3");
    EXPECT_FALSE(loop.wholeDisk);
    // Lists are compared in order, though a folder listing has no fixed order of its own, so the
    // partitions have to come out sorted.
    EXPECT_EQ(loop.partitions, (std::vector<BlockDevice>{{"loop3p1", {259, 4}}, {"loop3p2", {259, 5}}}));
    EXPECT_EQ(loop.backingFile, "/images/stick.img");

    const host::BlockRelations partition = host::DescribeBlockDevice({259, 5}, sysfs.Path());
    EXPECT_EQ(partition.name, "loop3p2");
    EXPECT_EQ(partition.wholeDisk, (BlockDevice{"loop3", {7, 3}}));
    EXPECT_TRUE(partition.partitions.empty());
    // The tree keeps the backing file in the disk's folder alone, so a partition has to get it by
    // way of its whole disk.
    EXPECT_EQ(partition.backingFile, "/images/stick.img");

    const host::BlockRelations disk = host::DescribeBlockDevice({254, 16}, sysfs.Path());
    EXPECT_EQ(disk.name, "vdb");
    EXPECT_FALSE(disk.wholeDisk);
    EXPECT_TRUE(disk.partitions.empty());
    EXPECT_FALSE(disk.backingFile);

    // A number without an entry is no error here; the empty name is the sign of it.
    EXPECT_EQ(host::DescribeBlockDevice({8, 0}, sysfs.Path()).name, "");
}

// Block device identities as IdentifyDisk makes them from the fake tree
// above, for the comparisons that need no real device.
DiskIdentity Device(const std::string& path, DeviceNumber number, const std::string& sysfs) {
    // The path serves the messages and is not opened, so it need not exist. The backing file's
    // identity stays unset here; where a comparison needs it, the fixture's Loop adds it.
    DiskIdentity disk;
    disk.path = path;
    disk.blockDevice = true;
    disk.device = number;
    disk.relations = host::DescribeBlockDevice(number, sysfs);
    return disk;
}

class SameDisk : public testing::Test {
protected:
    void SetUp() override {
        // Both images hold the same 4096 zero bytes, so a match between two arguments can come
        // from the file's identity but not from its contents. The loop device lies over the first
        // image, and the second has none.
        test::WriteBytes(image, std::vector<uint8_t>(4096, 0));
        test::WriteBytes(other, std::vector<uint8_t>(4096, 0));
        sysfs.Loop(image.string());
        sysfs.PlainDisk();
    }
    // A fatal assertion cannot stand in a function that returns a value, so a failure is recorded
    // and the test goes on with an empty identity.
    DiskIdentity Image(const fs::path& path) {
        auto disk = host::IdentifyDisk(path.string(), sysfs.Path());
        EXPECT_TRUE(disk) << path;
        return disk.value_or(DiskIdentity{});
    }
    // The backing file is the image's identity, not its path, so an image given through a link
    // still matches. The tree has no entry for 7:4, so a device made here with that number has
    // empty relations and is tied to loop3 by the backing file alone.
    DiskIdentity Loop(const std::string& path, DeviceNumber number) {
        DiskIdentity disk = Device(path, number, sysfs.Path());
        disk.backingFile = Image(image).file;
        return disk;
    }

    // Members are made in the order they stand in, and the paths and the tree below are built from
    // this folder, so it has to come first.
    test::ScratchDir scratch{"same_disk"};
    fs::path image = scratch / "disk.img", other = scratch / "other.img";
    FakeSysfs sysfs{scratch / "sys"};
};

TEST_F(SameDisk, ArgumentsThatAreOneDiskAreRefusedNamingBoth) {
    // The symbolic link leads to the image, and the hard link is a second name of the same inode.
    // Neither path looks like the image's, so comparing text would miss both.
    fs::create_symlink(image, scratch / "link.img");
    fs::create_hard_link(image, scratch / "hard.img");
    const std::string p = image.string();
    struct Case {
        std::vector<DiskIdentity> disks;
        std::string refusal;
    };
    // Where both sides are alike, as with the same file or device, the later argument is named
    // first. A partition or a loop device is named before what it belongs to, whichever was given
    // first. The third case has its match between the second and third disk, so comparing with the
    // first alone is not enough.
    const Case cases[] = {
        {{Image(image), Image(image)}, "--disk " + p + " is the same file as --disk " + p},
        {{Image(image), Image(scratch / "link.img")},
         "--disk " + (scratch / "link.img").string() + " is the same file as --disk " + p},
        {{Image(other), Image(scratch / "hard.img"), Image(image)},
         "--disk " + p + " is the same file as --disk " + (scratch / "hard.img").string()},
        {{Device("/dev/vdb", {254, 16}, sysfs.Path()), Device("/dev/disk/by-id/x", {254, 16}, sysfs.Path())},
         "--disk /dev/disk/by-id/x is the same device as --disk /dev/vdb"},
        {{Device("/dev/loop3p1", {259, 4}, sysfs.Path()), Device("/dev/loop3", {7, 3}, sysfs.Path())},
         "--disk /dev/loop3p1 is a partition of --disk /dev/loop3"},
        {{Device("/dev/loop3", {7, 3}, sysfs.Path()), Device("/dev/loop3p2", {259, 5}, sysfs.Path())},
         "--disk /dev/loop3p2 is a partition of --disk /dev/loop3"},
        {{Image(image), Loop("/dev/loop3", {7, 3})}, "--disk /dev/loop3 is the loop device over --disk " + p},
        {{Loop("/dev/loop3p1", {259, 4}), Image(scratch / "link.img")},
         "--disk /dev/loop3p1 is a partition of the loop device over --disk " + (scratch / "link.img").string()},
        {{Loop("/dev/loop3", {7, 3}), Loop("/dev/loop4", {7, 4})},
         "--disk /dev/loop4 and --disk /dev/loop3 are loop devices over the same file"},
        {{Loop("/dev/loop4", {7, 4}), Loop("/dev/loop3p2", {259, 5})},
         "--disk /dev/loop3p2 and --disk /dev/loop4 lie on loop devices over the same file"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(host::SameDiskRefusal(c.disks), c.refusal + ": one disk cannot be two BIOS disks; give it once");
    }
}

TEST_F(SameDisk, DifferentDisksAndTwoPartitionsOfOneDiskAreAccepted) {
    EXPECT_EQ(host::SameDiskRefusal({Image(image), Image(other)}), "");
    // Two partitions lie on one disk but have sectors of their own, so neither can write over the
    // other.
    EXPECT_EQ(host::SameDiskRefusal(
                  {Device("/dev/loop3p1", {259, 4}, sysfs.Path()), Device("/dev/loop3p2", {259, 5}, sysfs.Path())}),
              "");
    // Both have the same backing file, yet they are accepted because they are partitions of one
    // loop device. An equal backing file is a ground for refusal between two different loop
    // devices, as with loop3 and loop4 above.
    EXPECT_EQ(host::SameDiskRefusal({Loop("/dev/loop3p1", {259, 4}), Loop("/dev/loop3p2", {259, 5})}), "");
    EXPECT_EQ(host::SameDiskRefusal({Image(other), Loop("/dev/loop3", {7, 3})}), "");
    EXPECT_EQ(host::SameDiskRefusal({Device("/dev/vdb", {254, 16}, sysfs.Path()), Image(image)}), "");
}

TEST_F(SameDisk, AnImageKnowsTheLoopDevicesOverIt) {
    // The tree names disk.img as the backing file while the argument is link.img, so the loop
    // device is found by the file behind both paths.
    fs::create_symlink(image, scratch / "link.img");
    const DiskIdentity disk = Image(scratch / "link.img");
    // Fatal, because the next lines read the first element and there may be none.
    ASSERT_EQ(disk.loops.size(), 1u);
    EXPECT_EQ(disk.loops[0].device, (BlockDevice{"loop3", {7, 3}}));
    // With the partitions listed here, a mount of one of them can be found starting from the
    // image.
    EXPECT_EQ(disk.loops[0].partitions, (std::vector<BlockDevice>{{"loop3p1", {259, 4}}, {"loop3p2", {259, 5}}}));
    EXPECT_TRUE(Image(other).loops.empty());
}

TEST_F(SameDisk, AMountOfTheDiskOfAPartitionOrOfALoopDeviceOverTheImageIsFound) {
    const DiskIdentity loop = Device("/dev/loop3", {7, 3}, sysfs.Path());
    const DiskIdentity partition = Device("/dev/loop3p2", {259, 5}, sysfs.Path());
    const MountEntry loopMounted{{7, 3}, "/media/stick", "/dev/loop3"};
    const MountEntry partitionMounted{{259, 4}, "/mnt/one", "/dev/loop3p1"};
    // Put first in several lists, so that the search has to go past a mount that has nothing to do
    // with the disk.
    const MountEntry elsewhere{{254, 16}, "/", "/dev/vdb"};
    struct Case {
        DiskIdentity disk;
        std::vector<MountEntry> mounts;
        std::string mounted;
    };
    // An empty text means not mounted. For a whole disk a mount of one of its partitions counts,
    // and for a partition a mount of its whole disk counts. A mount of the neighbouring partition
    // does not: 259:5 stays free while 259:4 is mounted. An image inherits the mounts of the loop
    // device over it.
    const Case cases[] = {
        {loop, {elsewhere, loopMounted}, "/dev/loop3 is mounted at /media/stick"},
        {loop, {elsewhere, partitionMounted}, "its partition /dev/loop3p1 is mounted at /mnt/one"},
        {loop, {elsewhere}, ""},
        {partition, {partitionMounted}, ""},
        {partition, {loopMounted}, "its whole disk /dev/loop3 is mounted at /media/stick"},
        {Image(image),
         {partitionMounted},
         "it backs the loop device /dev/loop3, and its partition /dev/loop3p1 is mounted at /mnt/one"},
        {Image(image), {elsewhere}, ""},
        {Image(other), {loopMounted, partitionMounted}, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(host::MountedPart(c.disk, c.mounts), c.mounted) << c.disk.path;
    }
}

TEST_F(SameDisk, AnImageUnderAMountedLoopDeviceIsRefusedForWritingAndNotedForADryRun) {
    WriteText(scratch / "mountinfo", "46 28 7:3 / /media/stick rw - vfat /dev/loop3 rw\n");
    // The two places the checks learn from, the mount table and the root of sysfs, are passed in,
    // so the machine's own mounts have no part in the result.
    const host::KernelViews views{(scratch / "mountinfo").string(), sysfs.Path()};
    const std::string mounted = "it backs the loop device /dev/loop3, and /dev/loop3 is mounted at /media/stick";

    // The flag tells whether the run is a dry one: the same finding is a refusal without it and a
    // note with it. The free image comes first, so a first disk without a finding must not end the
    // check.
    const host::DiskCheck writing = host::CheckDisks({other.string(), image.string()}, false, views);
    EXPECT_EQ(writing.refusal, "--disk " + image.string() + ": " + mounted +
                                   ". The system keeps its own copy of a mounted file system and would undo or mix"
                                   " up a repair made under it: unmount it first (--dry-run looks without writing)."
                                   " Nothing was read or written.");
    EXPECT_TRUE(writing.notes.empty());

    const host::DiskCheck looking = host::CheckDisks({other.string(), image.string()}, true, views);
    EXPECT_EQ(looking.refusal, "");
    // Exactly one note, so the other image adds none of its own.
    EXPECT_EQ(looking.notes, (std::vector<std::string>{"--dry-run on --disk " + image.string() + " while " + mounted +
                                                       ": the system may change it during the run, so what the run"
                                                       " shows may not hold; nothing is written"}));

    // The loop device still lies over the image, but nothing is mounted. The device alone is no
    // reason to refuse, and the run may write.
    WriteText(scratch / "nothing-mounted", "");
    const host::DiskCheck unmounted = host::CheckDisks({other.string(), image.string()}, false,
                                                       {(scratch / "nothing-mounted").string(), sysfs.Path()});
    EXPECT_EQ(unmounted.refusal, "");
    EXPECT_TRUE(unmounted.notes.empty());
}

// The end of each refusal where the mounts are unknown, put straight after the reason, hence the
// full stop at its start. Unlike the text for a mounted disk it does not say to unmount.
const std::string cannotTell =
    ". The system keeps its own copy of a mounted file system and would undo or mix up a repair made under it, so"
    " the disk is not opened for writing (--dry-run looks without writing). Nothing was read or written.";

// For writing, not knowing counts as much as being mounted. A dry run goes on and says in a note
// that its findings may not hold.
TEST_F(SameDisk, AnImageWhoseMountsCannotBeToldIsRefusedForWritingAndNotedForADryRun) {
    // Used as a mount table, a folder gives an error other than that of a missing file, and the
    // reason has to reach the message.
    fs::create_directories(scratch / "folder");
    WriteText(scratch / "nothing-mounted", "");
    struct Case {
        host::KernelViews views;
        std::string why;
    };
    const Case cases[] = {
        // A loop device lies over the image, and the mount table is not there to say whether it is mounted.
        {{(scratch / "none").string(), sysfs.Path()},
         "the mount table " + (scratch / "none").string() + " cannot be read (No such file or directory)"},
        {{(scratch / "folder").string(), sysfs.Path()},
         "the mount table " + (scratch / "folder").string() + " cannot be read (Is a directory)"},
        // No list of block devices tells whether a loop device lies over it.
        {{(scratch / "nothing-mounted").string(), (scratch / "nosys").string()},
         (scratch / "nosys" / "block").string() + " cannot be read (No such file or directory)"},
    };
    for (const Case& c : cases) {
        const host::DiskCheck writing = host::CheckDisks({image.string()}, false, c.views);
        // The reason stands between two fixed parts, so each case supplies just the file that
        // could not be read and the system's words for why.
        EXPECT_EQ(writing.refusal,
                  "--disk " + image.string() + ": whether it is mounted cannot be told: " + c.why + cannotTell);
        EXPECT_TRUE(writing.notes.empty());

        const host::DiskCheck looking = host::CheckDisks({image.string()}, true, c.views);
        EXPECT_EQ(looking.refusal, "");
        EXPECT_EQ(looking.notes, (std::vector<std::string>{"--dry-run on --disk " + image.string() +
                                                           ", whether it is mounted cannot be told (" + c.why +
                                                           "): what the run shows may not hold; nothing is written"}));
    }
    // An image no loop device lies over needs no mount table.
    const host::DiskCheck alone =
        host::CheckDisks({other.string()}, false, {(scratch / "none").string(), sysfs.Path()});
    // The same missing table led to a refusal for the image under the loop device, so the table
    // matters only once a loop device is found.
    EXPECT_EQ(alone.refusal, "");
    EXPECT_TRUE(alone.notes.empty());
}

// An undo writes to the disks as well, so it meets the same findings. It has no dry run and
// therefore no notes: the answer is one text, empty when the undo may go on.
TEST_F(SameDisk, AnUndoIsRefusedOnAnImageUnderAMountedLoopDeviceOrWhenThatCannotBeTold) {
    WriteText(scratch / "mountinfo", "46 28 7:3 / /media/stick rw - vfat /dev/loop3 rw\n");
    WriteText(scratch / "nothing-mounted", "");
    const std::string disk = "the disk " + image.string();
    // The text speaks of the disk by its path and not by an option, and gives no advice about a
    // dry run. The free image again comes first, so the second has to be looked at too.
    EXPECT_EQ(host::UndoRefusal({other.string(), image.string()}, {(scratch / "mountinfo").string(), sysfs.Path()}),
              disk +
                  ": it backs the loop device /dev/loop3, and /dev/loop3 is mounted at /media/stick. The system keeps"
                  " its own copy of a mounted file system and would undo or mix up a repair made under it: unmount it"
                  " first");
    EXPECT_EQ(host::UndoRefusal({image.string()}, {(scratch / "none").string(), sysfs.Path()}),
              disk + ": whether it is mounted cannot be told: the mount table " + (scratch / "none").string() +
                  " cannot be read (No such file or directory). The system keeps its own copy of a mounted file"
                  " system and would undo or mix up a repair made under it, so the disk is not opened for writing");
    EXPECT_EQ(
        host::UndoRefusal({other.string(), image.string()}, {(scratch / "nothing-mounted").string(), sysfs.Path()}),
        "");
}

// A block device of this machine that sysfs knows, or empty.
std::string SomeBlockDevice() {
    // With the error code given, a /dev that cannot be opened is an empty listing instead of an
    // exception, and the function gives an empty path.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/dev", ec)) {
        struct stat st {};
        // stat follows links, so a link in /dev to a device counts too. The mode is tested first
        // because st_rdev has a meaning for device files alone. The entry in sysfs is named by
        // both numbers: a device 7:3 is looked for as /sys/dev/block/7:3.
        if (::stat(entry.path().c_str(), &st) == 0 && S_ISBLK(st.st_mode) &&
            fs::exists("/sys/dev/block/" + std::to_string(major(st.st_rdev)) + ":" +
                       std::to_string(minor(st.st_rdev)))) {
            // The first match of an unordered listing, so it may be a whole disk or a partition,
            // and the tests must not count on either.
            return entry.path().string();
        }
    }
    return {};
}

// Checks of a block device of this machine that sysfs knows, beside a
// mount table that lists nothing; skipped where there is none.
class DiskCheck : public testing::Test {
protected:
    void SetUp() override {
        device = SomeBlockDevice();
        if (device.empty()) {
            // A skip in SetUp also keeps the body of the test from running, so the tests can take
            // the device as given.
            GTEST_SKIP() << "no block device in /dev that /sys knows";
        }
        // The device number read here goes into the expected messages and into the second node
        // that one of the tests makes.
        ASSERT_EQ(::stat(device.c_str(), &st), 0);
        WriteText(scratch / "nothing-mounted", "");
    }

    std::string device;
    struct stat st {};
    test::ScratchDir scratch{"block_check"};
};

TEST_F(DiskCheck, ABlockDeviceWhoseMountsCannotBeToldIsRefusedForWriting) {
    // Spelled MAJOR:MINOR, as the refusal spells it.
    const std::string number = std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
    struct Case {
        host::KernelViews views;
        std::string why;
    };
    // In the first case the real sysfs describes the device and the mount table is missing; in the
    // second the table is there but sysfs is not. Either gap alone is enough to refuse.
    const Case cases[] = {
        {{(scratch / "none").string(), "/sys"},
         "the mount table " + (scratch / "none").string() + " cannot be read (No such file or directory)"},
        // Without its entry in sysfs, its partitions and its whole disk are not known.
        {{(scratch / "nothing-mounted").string(), (scratch / "nosys").string()},
         (scratch / "nosys").string() + " has no entry for the device " + number},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(host::CheckDisks({device}, false, c.views).refusal,
                  "--disk " + device + ": whether it is mounted cannot be told: " + c.why + cannotTell);
        // A dry run is let through in both cases, since it does not write to the device.
        EXPECT_EQ(host::CheckDisks({device}, true, c.views).refusal, "");
    }
}

// Runs of the host on image files.
class ExclusiveRun : public test::QuitAtOnceRunner {
protected:
    // The image is 1032192 bytes long. The same bytes stay in memory, so that a test can read the
    // file after a run and see that nothing in it has changed.
    void SetUp() override {
        // Two cylinders of 16 heads and 63 sectors, every byte 11h.
        bytes.assign(2 * 16 * 63 * 512, 0x11);
        test::WriteBytes(image, bytes);
    }

    test::ScratchDir scratch{"exclusive_run"};
    fs::path image = scratch / "disk.img";
    std::vector<uint8_t> bytes;
};

TEST_F(ExclusiveRun, TheSameImageTwiceOrThroughALinkIsRefusedWithStatus2) {
    fs::create_symlink(image, scratch / "link.img");
    fs::create_hard_link(image, scratch / "hard.img");
    for (const fs::path& second : {image, scratch / "link.img", scratch / "hard.img"}) {
        // Unlike a mounted disk, a disk given twice is refused in a dry run too, so both kinds of
        // run expect the same status and text.
        for (const bool dryRun : {false, true}) {
            std::vector<std::string> arguments = {"--disk", image.string(), "--disk", second.string()};
            if (dryRun) {
                arguments.push_back("--dry-run");
            }
            EXPECT_EQ(Run(arguments), 2);
            EXPECT_EQ(err.str(), "torvalite: --disk " + second.string() + " is the same file as --disk " +
                                     image.string() + ": one disk cannot be two BIOS disks; give it once\n");
            EXPECT_EQ(out.str(), "");
        }
    }
    // Read once after all six runs: a write by one of them would still show here.
    EXPECT_EQ(test::ReadBytes(image), bytes);
}

TEST_F(ExclusiveRun, AFileOfTheRunThatIsOneOfTheDisksIsRefusedBeforeItIsOpened) {
    fs::create_symlink(image, scratch / "link.img");
    fs::create_hard_link(image, scratch / "hard.img");
    const std::string other = (scratch / "other.img").string();
    // A real second image, given first on the command line, so the file of the run has to be
    // compared with each disk and not just with the first.
    test::WriteBytes(other, bytes);
    for (const std::string option : {"--journal", "--log", "--report"}) {
        // Opening a log for writing through one of these names could cut the image to nothing, so
        // the comparison has to come before the file is opened.
        for (const fs::path& file : {image, scratch / "link.img", scratch / "hard.img"}) {
            EXPECT_EQ(Run({"--disk", other, "--disk", image.string(), option, file.string()}), 2);
            // The message names the option twice, the second time without its two dashes:
            // --journal becomes journal.
            EXPECT_EQ(err.str(), "torvalite: " + option + " " + file.string() + " is the same file as --disk " +
                                     image.string() + ": the run would write its " + option.substr(2) +
                                     " over the disk; give a file that is none of the disks. Nothing was read or"
                                     " written.\n");
            EXPECT_EQ(out.str(), "");
            // Read after every run, so that a damaged image is reported with the option and the
            // name that did it.
            EXPECT_EQ(test::ReadBytes(image), bytes) << option << " " << file;
        }
    }
    // A dry run keeps no journal, so its journal option writes nothing.
    EXPECT_EQ(Run({"--dry-run", "--disk", image.string(), "--journal", (scratch / "link.img").string()}), 0)
        << err.str();
    EXPECT_EQ(test::ReadBytes(image), bytes);
}

TEST_F(ExclusiveRun, TwoFilesOfTheRunThatAreOneFileAreRefused) {
    const fs::path journal = scratch / "run.journal", kept = scratch / "kept.txt";
    // One known byte, so that a run which emptied or extended the file before refusing would be
    // noticed.
    test::WriteBytes(kept, std::vector<uint8_t>{'k'});
    fs::create_symlink(kept, scratch / "link.txt");
    // The same place as the journal's path, spelled from the current folder. Neither file exists
    // yet, so there is no inode to compare and the paths themselves have to be brought to one
    // form.
    const std::string relative = (fs::relative(scratch.path()) / "run.journal").string();
    struct Case {
        std::vector<std::string> arguments;
        std::string refusal;
    };
    const Case cases[] = {
        // Both still to be made, one of them by another spelling.
        {{"--journal", journal.string(), "--log", journal.string()},
         "--log " + journal.string() + " is the same file as --journal " + journal.string()},
        {{"--journal", journal.string(), "--report", relative},
         "--report " + relative + " is the same file as --journal " + journal.string()},
        // A file there already, and a link to it.
        {{"--log", kept.string(), "--report", (scratch / "link.txt").string()},
         "--report " + (scratch / "link.txt").string() + " is the same file as --log " + kept.string()},
    };
    for (const Case& c : cases) {
        std::vector<std::string> arguments = {"--disk", image.string()};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        EXPECT_EQ(Run(arguments), 2);
        EXPECT_EQ(err.str(), "torvalite: " + c.refusal +
                                 ": each file of the run needs a file of its own. Nothing was read or written.\n");
        // The refusal has to come before the files are made, so there must be no journal even
        // after a case that names it twice.
        EXPECT_FALSE(fs::exists(journal));
        EXPECT_EQ(test::ReadBytes(kept), std::vector<uint8_t>{'k'});
    }
    EXPECT_EQ(test::ReadBytes(image), bytes);
}

TEST_F(DiskCheck, AFileOfTheRunThatIsADiskDeviceByAnotherNameIsRefused) {
    // The mount table is empty and sysfs is the real one, so neither can cause a refusal, and what
    // is left is the clash between the log and the disk.
    const host::KernelViews views{(scratch / "nothing-mounted").string(), "/sys"};
    fs::create_symlink(device, scratch / "link");
    std::vector<std::string> names = {device, (scratch / "link").string()};
    // A second node of the same device: another inode, the same device number.
    if (::mknod((scratch / "node").c_str(), S_IFBLK | 0600, st.st_rdev) == 0) {
        // Making a device node takes rights that a plain user lacks. Where it fails, the test goes
        // on with the other two names.
        names.push_back((scratch / "node").string());
    }
    // The last argument pairs each option with its file. The message repeats the name as it was
    // given and not the device it leads to.
    for (const std::string& name : names) {
        EXPECT_EQ(host::CheckDisks({device}, false, views, {{"--log", name}}).refusal,
                  "--log " + name + " is the same device as --disk " + device +
                      ": the run would write its log over the disk; give a file that is none of the disks."
                      " Nothing was read or written.");
    }
    // A log that does not exist yet is accepted: a file still to be made can be no disk.
    EXPECT_EQ(host::CheckDisks({device}, false, views, {{"--log", (scratch / "run.log").string()}}).refusal, "");
}

TEST_F(ExclusiveRun, AnImageLockedByAnotherRunIsRefusedUntilTheLockGoes) {
    {
        // The first run: the image attached for writing, as a run holds it.
        pc::Emulator first;
        pc::DiskOptions disks;
        // The first holder opens the image through its hard link and the runs below name it
        // disk.img, so the lock has to belong to the file and not to the path. The link is made in
        // the next statement, before the disks are attached.
        disks.disks.push_back(pc::DiskSpec{(scratch / "hard.img").string(), {}});
        fs::create_hard_link(image, scratch / "hard.img");
        // Fatal, because without the attached disk there would be no lock and the refusals below
        // would mean nothing.
        ASSERT_EQ(pc::AttachDisks(first, disks), "");

        EXPECT_EQ(Run({"--disk", image.string()}), 2);
        EXPECT_EQ(err.str(), "torvalite: " + image.string() +
                                 ": in use by another run (the image is locked). Nothing was read or written.\n");
        EXPECT_EQ(out.str(), "");
        // A dry run writes nothing and needs no lock.
        EXPECT_EQ(Run({"--dry-run", "--disk", image.string()}), 0) << err.str();
        // The lock is the one flock(1) and other programs take.
        if (test::HaveTools("flock")) {
            // With --nonblock, flock does not wait for a held lock but ends with status 1. Were
            // the lock free, it would run true and the status would be 0.
            std::string output;
            EXPECT_EQ(test::RunCommand("flock --nonblock " + test::Quote(image) + " true", output), 1) << output;
        }
    }
    // The block above has ended and the first machine is gone with its lock, so the same command
    // now runs.
    EXPECT_EQ(Run({"--disk", image.string()}), 0) << err.str();
    EXPECT_EQ(test::ReadBytes(image), bytes);
}

TEST_F(ExclusiveRun, ALockTakenByAnotherProgramRefusesTheRunToo) {
    // flock(1) and every other program that locks the file take the lock
    // the way this does.
    const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    // flock works on a descriptor opened for reading, so the other program needs no right to write
    // to the image.
    ASSERT_GE(fd, 0);
    // A shared lock is enough to keep the run out, which shows that the run asks for an exclusive
    // one. The lock belongs to this opening of the file, so it also holds against another opening
    // in the same process. With LOCK_NB a lock held elsewhere fails the test instead of hanging
    // it.
    ASSERT_EQ(::flock(fd, LOCK_SH | LOCK_NB), 0);
    EXPECT_EQ(Run({"--disk", image.string()}), 2);
    EXPECT_NE(err.str().find("in use by another run (the image is locked)"), std::string::npos) << err.str();
    ::close(fd);
    // Closing the one descriptor gave up the lock; nothing has to be removed from the folder
    // before the next run.
    EXPECT_EQ(Run({"--disk", image.string()}), 0) << err.str();
}

}  // namespace
