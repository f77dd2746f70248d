/*
 * Checks how the host's command line becomes a HostOptions, without starting the program or
 * opening a disk. Accepted command lines go through Parse, which fails the test on a refusal and
 * hands back the filled options for the field checks. Refused ones call ParseOptions directly,
 * because there the result and its error text are what is examined. The help text is searched for
 * option names kept by hand in the tests.
 */
#include "host/options.h"

#include <gtest/gtest.h>

namespace {

using host::HostOptions;
using host::ParseOptions;

// The third argument of ParseOptions is the data directory that holds until --data-dir replaces
// it. A refusal is recorded with its error text but does not stop the test, so the caller still
// gets whatever was filled in.
HostOptions Parse(std::vector<std::string> arguments) {
    HostOptions options;
    const host::ParseResult result = ParseOptions(arguments, options, "/data");
    EXPECT_TRUE(result.ok) << result.error;
    return options;
}

TEST(HostOptions, DefaultsWithoutArguments) {
    const HostOptions o = Parse({});
    EXPECT_EQ(o.machine.dataDir, "/data");
    EXPECT_EQ(o.machine.lowKb, 600u);
    // Compared with the constant, so a new default there needs no change here, while the 600 KB of
    // low memory above is pinned as a number.
    EXPECT_EQ(o.machine.xmsKb, pc::defaultXmsKb);
    EXPECT_TRUE(o.machine.xms && o.machine.vga && o.machine.mouse && o.machine.diskExtensions);
    EXPECT_EQ(o.machine.dosVersion, 6);
    EXPECT_EQ(o.machine.windows, pc::WindowsMode::None);
    EXPECT_EQ(o.scale, 2);
    EXPECT_FALSE(o.headless);
    EXPECT_TRUE(o.disks.disks.empty());
    EXPECT_TRUE(o.programArguments.empty());
}

TEST(HostOptions, EveryMachineOption) {
    // The two spellings, "--name value" and "--name=value", are mixed on purpose so that both are
    // exercised. The disks are given first and second, which fixes the indexes used below.
    const HostOptions o = Parse({"--disk",        "a.img",     "--disk=/dev/sdz:1024/255/63",
                                 "--bad-sectors", "0:10-20",   "--fail-verify=81h:7",
                                 "--dry-run",     "--journal", "j.bin",
                                 "--xms-kb",      "1024",      "--no-xms",
                                 "--low-kb=64",   "--no-vga",  "--no-mouse",
                                 "--dos-version", "5",         "--windows=standard",
                                 "--data-dir",    "d",         "--headless",
                                 "--scale",       "3",         "--keys",
                                 "esc,y",         "--script",  "s.txt",
                                 "--shots",       "out",       "--log",
                                 "run.jsonl"});
    // The size checks are ASSERTs because the lines after them index the vector.
    ASSERT_EQ(o.disks.disks.size(), 2u);
    EXPECT_EQ(o.disks.disks[0].path, "a.img");
    EXPECT_FALSE(o.disks.disks[0].geometry);
    EXPECT_EQ(o.disks.disks[1].path, "/dev/sdz");
    ASSERT_TRUE(o.disks.disks[1].geometry);
    // The suffix 1024/255/63 is read as cylinders, heads, sectors.
    EXPECT_EQ(o.disks.disks[1].geometry->cylinders, 1024);
    EXPECT_EQ(o.disks.disks[1].geometry->heads, 255);
    EXPECT_EQ(o.disks.disks[1].geometry->sectors, 63);
    ASSERT_EQ(o.disks.badSectors.size(), 1u);
    EXPECT_EQ(o.disks.badSectors[0].disk, 0);
    // Both ends of a range are kept as given: 10-20 gives first 10 and last 20, and a lone 7 gives
    // 7 for both.
    EXPECT_EQ(o.disks.badSectors[0].first, 10u);
    EXPECT_EQ(o.disks.badSectors[0].last, 20u);
    ASSERT_EQ(o.disks.failVerify.size(), 1u);
    EXPECT_EQ(o.disks.failVerify[0].disk, 1);  // BIOS drive 81h is the second disk
    EXPECT_EQ(o.disks.failVerify[0].first, 7u);
    EXPECT_EQ(o.disks.failVerify[0].last, 7u);
    EXPECT_TRUE(o.disks.dryRun);
    EXPECT_EQ(o.disks.journal, "j.bin");
    EXPECT_EQ(o.machine.xmsKb, 1024u);
    EXPECT_FALSE(o.machine.xms);
    EXPECT_EQ(o.machine.lowKb, 64u);
    EXPECT_FALSE(o.machine.vga);
    EXPECT_FALSE(o.machine.mouse);
    EXPECT_EQ(o.machine.dosVersion, 5);
    EXPECT_EQ(o.machine.windows, pc::WindowsMode::Standard);
    EXPECT_EQ(o.machine.dataDir, "d");
    EXPECT_TRUE(o.headless);
    EXPECT_EQ(o.scale, 3);
    // --keys and --script fill one list in command line order, and the file flag tells a script's
    // path from keys given in place.
    ASSERT_EQ(o.scripts.size(), 2u);
    EXPECT_FALSE(o.scripts[0].file);
    EXPECT_EQ(o.scripts[0].text, "esc,y");
    EXPECT_TRUE(o.scripts[1].file);
    EXPECT_EQ(o.scripts[1].text, "s.txt");
    EXPECT_EQ(o.shotsDir, "out");
    EXPECT_EQ(o.logFile, "run.jsonl");
}

TEST(HostOptions, ProgramCommandLine) {
    struct Case {
        std::vector<std::string> arguments;
        std::vector<std::string> program;
    };
    const Case cases[] = {
        {{"--headless", "mb", "8"}, {"mb", "8"}},
        // Everything after the first program argument is the program's,
        // options of the host included.
        {{"mb", "--headless"}, {"mb", "--headless"}},
        {{"--headless", "--", "--scale", "mb"}, {"--scale", "mb"}},
        {{"--", "--"}, {"--"}},
        {{"-x"}, {"-x"}},
    };
    for (const Case& c : cases) {
        // Only the first "--" is taken as the separator, so "-- --" leaves one "--" to the
        // program. A word with a single dash, such as -x, is already the program's.
        EXPECT_EQ(Parse(c.arguments).programArguments, c.program) << c.arguments[0];
    }
}

TEST(HostOptions, PathWithColonAndNoGeometryStaysWhole) {
    EXPECT_EQ(Parse({"--disk", "dir:x/disk.img"}).disks.disks[0].path, "dir:x/disk.img");
    // Only the last colon part is split off, and only when it is a geometry: a:b:20/16/63 leaves
    // a:b, while x/disk.img above stays in the path.
    EXPECT_EQ(Parse({"--disk", "a:b:20/16/63"}).disks.disks[0].path, "a:b");
}

TEST(HostOptions, BadCommandLinesAreRefusedWithAReason) {
    struct Case {
        std::vector<std::string> arguments;
        std::string message;  // a part of the error text
    };
    // Many cases sit one step past a limit: scale 0 and 9, 641 KB, 256 heads, 64 sectors, and
    // 4294967296, which is 2^32 and does not fit 32 bits. With one disk given, 1 and 0x81 both
    // name a missing second disk, while 0x7f lies just below the first BIOS drive number, 0x80.
    const Case cases[] = {
        {{"--frobnicate"}, "unknown option '--frobnicate'"},
        {{"--disk"}, "--disk needs a value"},
        {{"--headless=yes"}, "takes no value"},
        {{"--scale", "0"}, "scale from 1 to 8"},
        {{"--scale", "9"}, "scale from 1 to 8"},
        {{"--scale", "2x"}, "scale from 1 to 8"},
        {{"--low-kb", "641"}, "0 to 640"},
        {{"--xms-kb", "-1"}, "kilobytes"},
        {{"--dos-version", "0"}, "major version"},
        {{"--windows", "yes"}, "enhanced or standard"},
        {{"--disk", "a.img:0/16/63"}, "out of range"},
        {{"--disk", "a.img:1024/256/63"}, "out of range"},
        {{"--disk", "a.img:1024/16/64"}, "out of range"},
        {{"--disk", ":20/16/63"}, "no path"},
        {{"--disk", "a.img", "--bad-sectors", "0:9-3"}, "runs backwards"},
        {{"--disk", "a.img", "--bad-sectors", "0"}, "DISK:LBA"},
        {{"--disk", "a.img", "--bad-sectors", "0:x"}, "bad sector number"},
        {{"--disk", "a.img", "--bad-sectors", "0:4294967296"}, "bad sector number"},
        {{"--disk", "a.img", "--bad-sectors", "1:5"}, "there is no disk 1"},
        {{"--disk", "a.img", "--fail-verify", "0x81:5"}, "there is no disk 1"},
        {{"--disk", "a.img", "--fail-verify", "0x7f:5"}, "bad disk"},
        {{"--journal="}, "empty"},
        {{"--undo", "j.bin", "--disk", "a.img"}, "--undo"},
        {{"--undo", "j.bin", "mb", "4"}, "--undo"},
    };
    for (const Case& c : cases) {
        // Fresh options for each case, so that nothing set before a refusal reaches the next one.
        HostOptions options;
        const host::ParseResult result = ParseOptions(c.arguments, options, "/data");
        EXPECT_FALSE(result.ok) << c.arguments[0];
        EXPECT_NE(result.error.find(c.message), std::string::npos) << result.error;
    }
}

TEST(HostOptions, HelpNamesEveryOption) {
    const std::string help = host::HelpText();
    // A new option must be added to this list by hand; --no-lba is looked up in the test below.
    for (const char* option :
         {"--disk",    "--bad-sectors", "--fail-verify", "--dry-run", "--journal",  "--undo",
          "--xms-kb",  "--no-xms",      "--low-kb",      "--no-vga",  "--no-mouse", "--dos-version",
          "--windows", "--data-dir",    "--headless",    "--scale",   "--keys",     "--script",
          "--shots",   "--log",         "--help",        "--version"}) {
        EXPECT_NE(help.find(option), std::string::npos) << option;
    }
}

TEST(HostOptions, NoLbaGivesABiosWithoutTheDiskExtensions) {
    // The default is true, as the first test shows, so false can only come from the switch.
    EXPECT_FALSE(Parse({"--no-lba"}).machine.diskExtensions);
    EXPECT_NE(host::HelpText().find("--no-lba"), std::string::npos);
}

}  // namespace
