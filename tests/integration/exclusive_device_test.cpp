// Real block devices: loop devices over image files, one of them mounted
// read-only with a file system the kernel here can mount (ext4; vfat
// cannot be mounted on these machines).  Making them needs root.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/disk.h"
#include "tests/support/files.h"
#include "tests/support/host_runner.h"
#include "tests/support/journalled_run.h"
#include "tests/support/outside_tools.h"

namespace {

namespace fs = std::filesystem;

// Keeps a record of what each test attaches and mounts, so that TearDown can undo it even when an
// assertion ends the test early. The tests go through Image, Attach and MountReadOnly in that
// order; a loop device or mount made around these helpers would stay on the machine.
class LoopDevices : public test::QuitAtOnceRunner {
protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running. TearDown still runs, with both lists
        // empty.
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root to attach loop devices and mount them (losetup, mount)";
        }
        if (!test::HaveTools("losetup mkfs.ext4 mount umount sfdisk partx")) {
            GTEST_SKIP() << "losetup, mkfs.ext4, mount, umount, sfdisk or partx is not installed";
        }
    }
    void TearDown() override {
        std::string output;
        // Unmounting comes before detaching, because a mounted file system still holds its loop
        // device. Results are not checked, so one failure does not keep the rest from being
        // released. The scratch directory is a member and is removed only after this, when nothing
        // uses its images any more.
        for (const fs::path& point : mounted_) {
            test::RunCommand("umount " + test::Quote(point), output);
        }
        for (const std::string& device : attached_) {
            test::RunCommand("losetup -d " + device, output);
        }
    }

    // A sparse image of `megabytes` MiB made by `command` ("mkfs.ext4 ...
    // IMAGE" with IMAGE in its place).
    fs::path Image(const std::string& name, int megabytes, const std::string& command) {
        const fs::path image = scratch / name;
        std::string output;
        EXPECT_EQ(test::RunCommand("truncate -s " + std::to_string(megabytes) + "M " + test::Quote(image), output), 0)
            << output;
        std::string line = command;
        // Replaces only the first IMAGE, five characters long. The word must occur in the command:
        // otherwise find gives npos and replace throws. That is why a blank image is asked for
        // with "true IMAGE", which succeeds and leaves the file all zeros.
        line.replace(line.find("IMAGE"), 5, test::Quote(image));
        EXPECT_EQ(test::RunCommand(line, output), 0) << output;
        return image;
    }
    // The loop device over `image` ("/dev/loopN"), with its partitions when
    // `partitions` is set.
    std::string Attach(const fs::path& image, bool partitions) {
        std::string output;
        // losetup prints the chosen device on standard output. Its error text is dropped because
        // the output is taken as the device name.
        const int status = test::RunCommand("losetup --find --show " + std::string(partitions ? "--partscan " : "") +
                                                test::Quote(image) + " 2>/dev/null",
                                            output);
        EXPECT_EQ(status, 0) << output;
        // The name is pasted into later commands, partition names and expected messages, so the
        // trailing newline has to go. The empty check guards back() when losetup printed nothing.
        while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) {
            output.pop_back();
        }
        // Only a device that was really attached is noted for TearDown. A failure is recorded
        // without leaving the function, so callers check the returned name themselves.
        if (status == 0) {
            attached_.push_back(output);
        }
        if (partitions) {
            // The kernel's own scan does not always add the partitions of a
            // loop device; partx adds those still missing.
            std::string ignored;
            // The result is not checked here; the tests that need a partition look for its device
            // node and skip when it is absent.
            test::RunCommand("partx --update " + output, ignored);
        }
        return output;
    }
    // Returns void because ASSERT_EQ needs that. A failed assertion leaves this helper only, not
    // the calling test.
    void MountReadOnly(const std::string& device, const fs::path& point) {
        fs::create_directories(point);
        std::string output;
        // An ext4 mount may replay the journal even when read-only; noload prevents it, so
        // mounting does not change the image that way.
        ASSERT_EQ(test::RunCommand("mount -o ro,noload " + device + " " + test::Quote(point), output), 0) << output;
        mounted_.push_back(point);
    }
    test::ScratchDir scratch{"loop_devices"};

private:
    // Whole loop devices only: detaching one takes its partitions with it.
    std::vector<std::string> attached_;
    std::vector<fs::path> mounted_;
};

// The common end of the refusals, starting with the full stop that closes the sentence before it.
// The undo test spells out its own end, since that message closes with "nothing was restored".
const std::string unmountFirst =
    ". The system keeps its own copy of a mounted file system and would undo or mix up a repair made under it:"
    " unmount it first (--dry-run looks without writing). Nothing was read or written.\n";

TEST_F(LoopDevices, AMountedDeviceAndTheImageUnderItAreRefusedAndLeftUnchanged) {
    const fs::path image = Image("ext4.img", 16, "mkfs.ext4 -q -F IMAGE");
    const std::string loop = Attach(image, false);
    ASSERT_FALSE(loop.empty());
    const fs::path point = scratch / "mounted";
    MountReadOnly(loop, point);
    // Read after mkfs and the mount, so a later difference can only come from what happens during
    // the runs.
    const std::vector<uint8_t> before = test::ReadBytes(image);

    EXPECT_EQ(Run({"--disk", loop}), 2);
    EXPECT_EQ(err.str(), "torvalite: --disk " + loop + ": " + loop + " is mounted at " + point.string() + unmountFirst);
    EXPECT_EQ(out.str(), "") << "the program started";

    // The same mount reached from the other side: the image file itself is not mounted, but a loop
    // device over it is.
    EXPECT_EQ(Run({"--journal", (scratch / "journal").string(), "--disk", image.string()}), 2);
    EXPECT_EQ(err.str(), "torvalite: --disk " + image.string() + ": it backs the loop device " + loop + ", and " +
                             loop + " is mounted at " + point.string() + unmountFirst);
    // The refusal has to come before the journal file is created, even though --journal stands
    // first on the command line.
    EXPECT_FALSE(fs::exists(scratch / "journal"));

    // A dry run goes on and says what it ran on.
    EXPECT_EQ(Run({"--dry-run", "--disk", loop}), 0);
    // ... before the closing report of the run.
    EXPECT_EQ(err.str().substr(0, err.str().find("torvalite: closing report\n")),
              "torvalite: --dry-run on --disk " + loop + " while " + loop + " is mounted at " + point.string() +
                  ": the system may change it during the run, so what the run shows may not hold;"
                  " nothing is written\n");

    // One comparison at the end covers the two refused runs and the dry run together.
    EXPECT_EQ(test::ReadBytes(image), before);
}

TEST_F(LoopDevices, AWholeDiskWithAMountedPartitionIsRefused) {
    // The sfdisk script makes a 4 MiB partition of type c and gives the rest of the 16 MiB to a
    // second one of type 83. The doubled backslashes leave \n for the shell's printf to turn into
    // line ends.
    const fs::path image = Image("parted.img", 16, "printf 'label: dos\\n,4M,c\\n,,83\\n' | sfdisk -q IMAGE");
    const std::string loop = Attach(image, true);
    ASSERT_FALSE(loop.empty());
    const std::string second = loop + "p2";
    if (!fs::exists(second)) {
        GTEST_SKIP() << "the partitions of " << loop << " did not appear";
    }
    std::string output;
    // Formats the partition through the loop device, so these writes land in the image file. The
    // copy for comparison is therefore taken only after this and the mount.
    ASSERT_EQ(test::RunCommand("mkfs.ext4 -q -F " + second, output), 0) << output;
    const fs::path point = scratch / "mounted";
    MountReadOnly(second, point);
    const std::vector<uint8_t> before = test::ReadBytes(image);

    // Neither the whole disk nor the image is mounted itself; the message must name the partition
    // that is, first seen from the loop device and then from the file behind it.
    EXPECT_EQ(Run({"--disk", loop}), 2);
    EXPECT_EQ(err.str(), "torvalite: --disk " + loop + ": its partition " + second + " is mounted at " +
                             point.string() + unmountFirst);
    EXPECT_EQ(Run({"--disk", image.string()}), 2);
    EXPECT_EQ(err.str(), "torvalite: --disk " + image.string() + ": it backs the loop device " + loop +
                             ", and its partition " + second + " is mounted at " + point.string() + unmountFirst);
    // The partition beside it holds no mounted file system.
    EXPECT_EQ(Run({"--disk", loop + "p1"}), 0) << err.str();
    EXPECT_EQ(test::ReadBytes(image), before);
}

TEST_F(LoopDevices, ADeviceHeldExclusivelyElsewhereIsRefusedAsInUse) {
    const fs::path image = Image("plain.img", 4, "true IMAGE");
    const std::string loop = Attach(image, false);
    ASSERT_FALSE(loop.empty());
    // What a mount, a swap area or a device mapper does to the device.
    const int holder = ::open(loop.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
    // Without O_CREAT, O_EXCL on a block device claims it, and a second exclusive open fails while
    // this descriptor stays open. The runs below depend on the claim, so the test stops if it was
    // not obtained.
    ASSERT_GE(holder, 0);

    EXPECT_EQ(Run({"--disk", loop}), 2);
    EXPECT_EQ(err.str(), "torvalite: " + loop +
                             ": in use (mounted, or held by the system or another run); unmount it first"
                             " (--dry-run looks without writing). Nothing was read or written.\n");
    // Still under the claim: a dry run is let through where the writing run was refused.
    EXPECT_EQ(Run({"--dry-run", "--disk", loop}), 0) << err.str();
    ::close(holder);
    // The same command as the refused one now succeeds, which shows that the holder caused the
    // refusal and not the blank device.
    EXPECT_EQ(Run({"--disk", loop}), 0) << err.str();
}

TEST_F(LoopDevices, AnImageAndItsLoopDeviceOrADiskAndItsPartitionAreOneDisk) {
    const fs::path image = Image("parted.img", 16, "printf 'label: dos\\n,4M,c\\n,,83\\n' | sfdisk -q IMAGE");
    const std::string loop = Attach(image, true);
    ASSERT_FALSE(loop.empty());
    const std::string first = loop + "p1", second = loop + "p2";
    if (!fs::exists(second)) {
        GTEST_SKIP() << "the partitions of " << loop << " did not appear";
    }
    // `disks` are given in this order, one --disk each; `refusal` is the part of the message that
    // differs from case to case.
    struct Case {
        std::vector<std::string> disks;
        std::string refusal;
    };
    // The order on the command line varies, but the message always names the overlying device or
    // partition first: {loop, first} and {second, loop} both read "partition is a partition of
    // loop". The last case joins two steps, partition to loop device to image.
    const Case cases[] = {
        {{image.string(), loop}, "--disk " + loop + " is the loop device over --disk " + image.string()},
        {{loop, first}, "--disk " + first + " is a partition of --disk " + loop},
        {{second, loop}, "--disk " + second + " is a partition of --disk " + loop},
        {{second, image.string()},
         "--disk " + second + " is a partition of the loop device over --disk " + image.string()},
    };
    for (const Case& c : cases) {
        // Unlike a mounted disk, an overlap is refused in a dry run too, with the same status and
        // text.
        for (const bool dryRun : {false, true}) {
            std::vector<std::string> arguments;
            if (dryRun) {
                arguments.push_back("--dry-run");
            }
            for (const std::string& disk : c.disks) {
                arguments.insert(arguments.end(), {"--disk", disk});
            }
            EXPECT_EQ(Run(arguments), 2);
            EXPECT_EQ(err.str(), "torvalite: " + c.refusal + ": one disk cannot be two BIOS disks; give it once\n");
        }
    }
    // Two partitions of one disk do not overlap.
    EXPECT_EQ(Run({"--dry-run", "--disk", first, "--disk", second}), 0) << err.str();
}

TEST_F(LoopDevices, AFileOfTheRunThatLiesUnderTheLoopDeviceOfADiskOrOverItIsRefused) {
    const fs::path image = Image("plain.img", 4, "true IMAGE");
    const std::string loop = Attach(image, false);
    ASSERT_FALSE(loop.empty());
    const std::vector<uint8_t> before = test::ReadBytes(image);
    struct Case {
        std::vector<std::string> arguments;
        std::string refusal;
    };
    // The overlap is tried both ways: a journal that is the file under the disk, and a report that
    // is the loop device over it. Both messages start with the option that names the loop device.
    const Case cases[] = {
        {{"--disk", loop, "--journal", image.string()},
         "--disk " + loop + " is the loop device over --journal " + image.string() +
             ": the run would write its journal"},
        {{"--disk", image.string(), "--report", loop},
         "--report " + loop + " is the loop device over --disk " + image.string() + ": the run would write its report"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Run(c.arguments), 2);
        EXPECT_EQ(err.str(),
                  "torvalite: " + c.refusal +
                      " over the disk; give a file that is none of the disks. Nothing was read or written.\n");
    }
    // The refusals must come before either output file is opened for writing, since both lead to
    // the bytes of this image.
    EXPECT_EQ(test::ReadBytes(image), before);
}

TEST_F(LoopDevices, AnUndoOfAnImageUnderAMountedLoopDeviceIsRefused) {
    const fs::path image = Image("ext4.img", 16, "mkfs.ext4 -q -F IMAGE"), journal = scratch / "journal";
    {
        // A journalled write of sector 3 with the content it has, as a run
        // with --journal makes it.
        const std::vector<uint8_t> bytes = test::ReadBytes(image);
        // Sector 3 is bytes 1536 to 2047. Writing back what it already holds yields a journal to
        // undo while the ext4 file system stays mountable. The geometry gives 32 x 16 x 63 = 32256
        // sectors, within the 32768 of the 16 MiB image. An empty string means the run succeeded.
        ASSERT_EQ(test::JournalledRun(image, pc::DiskGeometry{32, 16, 63}, journal,
                                      {{3, std::vector<uint8_t>(bytes.begin() + 3 * 512, bytes.begin() + 4 * 512)}}),
                  "");
    }
    // Attached only after the journalled write, which therefore meets no loop device or mount over
    // the image.
    const std::string loop = Attach(image, false);
    ASSERT_FALSE(loop.empty());
    const fs::path point = scratch / "mounted";
    MountReadOnly(loop, point);
    const std::vector<uint8_t> before = test::ReadBytes(image);

    // The undo as it is, without the keys of a wizard run.
    EXPECT_EQ(HostRunner::Run({"--undo", journal.string()}), 1);
    // The journal is what was given on the command line, so the message starts with it and then
    // names the disk it belongs to. A refused undo ends with status 1, where a refused run ends
    // with 2.
    EXPECT_EQ(err.str(), "torvalite: " + journal.string() + ": the disk " + image.string() +
                             ": it backs the loop device " + loop + ", and " + loop + " is mounted at " +
                             point.string() +
                             ". The system keeps its own copy of a mounted file system and would undo or mix up"
                             " a repair made under it: unmount it first; nothing was restored\n");
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(test::ReadBytes(image), before);
}

}  // namespace
