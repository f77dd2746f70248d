// A disk within cylinder 1023 gives the same run, screen by screen, event
// by event and write by write, with the BIOS disk extensions and without.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "host/run.h"
#include "tests/support/files.h"
#include "tests/support/outside_tools.h"

namespace {

namespace fs = std::filesystem;

// The files of a directory, each with its bytes, by name.
std::map<std::string, std::vector<uint8_t>> DirectoryFiles(const fs::path& dir) {
    // The map orders its entries by name, so two directories compare equal only when they hold the
    // same names with the same bytes, whatever order the iterator returns them in.
    std::map<std::string, std::vector<uint8_t>> files;
    for (const auto& entry : fs::directory_iterator(dir)) {
        files[entry.path().filename().string()] = test::ReadBytes(entry.path());
    }
    return files;
}

TEST(DiskExtensionsOrNot, ADiskWithinTheLimitGivesTheSameRunWithAndWithoutThem) {
    test::ScratchDir dir("bigmedia");
    // Made once and only copied afterwards: both runs start from the same bytes, and the last
    // check still has the undamaged-by-any-run state to compare with.
    const fs::path original = dir / "sample.img";
    std::string out;
    ASSERT_EQ(test::RunCommand(std::string(TORVA_BUILD_DIR "/tools/image/mkvolume --out ") + test::Quote(original) +
                                   " --size-mb 200 --fat 16 --style win95 --sample --damage zero-fats",
                               out),
              0)
        << out;
    const std::string keys = "1,enter,enter,2,r,enter,g,enter,esc,enter,3,enter,4,enter,5,enter,e,enter";
    struct Result {
        std::vector<uint8_t> disk;
        std::vector<uint8_t> log;
        std::map<std::string, std::vector<uint8_t>> shots;
        int status = -1;
    };
    // Does one complete run on its own copy of the disk. `name` keeps the image, log and screen
    // files of the two runs apart; `extra` holds the options in which they differ.
    auto run = [&](const std::string& name, std::vector<std::string> extra) {
        const fs::path image = dir / (name + ".img");
        const fs::path shots = dir / (name + "-shots");
        fs::copy_file(original, image);
        fs::create_directories(shots);
        std::vector<std::string> arguments = {
            "--headless", "--disk",      image.string(), "--keys", keys, "--log", (dir / (name + ".log")).string(),
            "--shots",    shots.string()};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        std::ostringstream o, e;
        Result r;
        r.status = host::RunHost(arguments, o, e);
        r.disk = test::ReadBytes(image);
        r.shots = DirectoryFiles(shots);
        // The start event names the disk file; every other line must agree.
        const auto bytes = test::ReadBytes(dir / (name + ".log"));
        std::string log(bytes.begin(), bytes.end());
        // Drops everything up to and including the first newline. With no newline in the log, npos
        // + 1 wraps to 0 and the whole text stays.
        log = log.substr(log.find('\n') + 1);
        r.log.assign(log.begin(), log.end());
        return r;
    };
    const Result with = run("with", {});
    const Result without = run("without", {"--no-lba"});
    EXPECT_EQ(with.status, without.status);
    // Two runs that saved no screens would compare equal below, so at least one screen must exist.
    EXPECT_FALSE(with.shots.empty());
    EXPECT_TRUE(with.shots == without.shots) << "the screens differ";
    EXPECT_TRUE(with.log == without.log) << "the session logs differ";
    EXPECT_TRUE(with.disk == without.disk) << "the repaired disks differ";
    // Equal disks prove little if neither run wrote anything; the repaired copy has to differ from
    // the disk it was copied from.
    EXPECT_NE(with.disk, test::ReadBytes(original)) << "the run repaired nothing";
}

}  // namespace
