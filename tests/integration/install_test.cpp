// Installing as users do: `cmake --install` of this build into a prefix of
// the test's own puts the program, its data files and its man page where
// they belong, and the installed program finds its data without
// --data-dir.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/files.h"
#include "tests/support/outside_tools.h"

namespace {

namespace fs = std::filesystem;

std::string Text(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

TEST(Install, PutsTheProgramItsDataAndItsManPageInTheirPlaces) {
    test::ScratchDir prefix("install");
    std::string output;
    ASSERT_EQ(test::RunCommand("cmake --install " + test::Quote(TORVA_BUILD_DIR) + " --prefix " +
                                   test::Quote(prefix.path()) + " 2>&1",
                               output),
              0)
        << output;
    const fs::path program = prefix / "bin/torvalite";
    ASSERT_TRUE(fs::is_regular_file(program)) << output;
    for (const char* name : {"TORVAXMS.GRP", "TORVAXMS.DAT", "TORVAXMS.IDX"}) {
        const fs::path installed = prefix.path() / "share/torvalite" / name;
        ASSERT_TRUE(fs::is_regular_file(installed)) << installed;
        EXPECT_EQ(test::ReadBytes(installed), test::ReadBytes(fs::path(TORVA_DATA_DIR) / name)) << name;
    }
    const std::string page = Text(prefix.path() / "share/man/man1/torvalite.1");
    EXPECT_TRUE(page.starts_with(".TH TORVALITE 1")) << page.substr(0, 80);
    for (const char* option : {"\\-\\-disk", "\\-\\-journal", "\\-\\-undo", "\\-\\-report", "EXIT STATUS"}) {
        EXPECT_NE(page.find(option), std::string::npos) << option;
    }

    // The installed program, away from the build: the wizard starts with
    // the installed data (a missing data file would end the start with 1),
    // and the quit question ends it.
    const fs::path elsewhere = prefix / "elsewhere";
    fs::create_directories(elsewhere);
    ASSERT_EQ(test::RunCommand("cd " + test::Quote(elsewhere) + " && ASAN_OPTIONS=detect_leaks=0 " +
                                   test::Quote(program) + " --headless --keys esc,y 2>&1",
                               output),
              0)
        << output;
    EXPECT_EQ(output.find("Could not initialize"), std::string::npos) << output;

    // It is the installed data it reads: a changed byte there is refused,
    // naming the installed file.
    const fs::path texts = prefix.path() / "share/torvalite/TORVAXMS.DAT";
    std::vector<uint8_t> bytes = test::ReadBytes(texts);
    ASSERT_FALSE(bytes.empty());
    bytes[bytes.size() / 2] ^= 0x01;
    test::WriteBytes(texts, bytes);
    EXPECT_EQ(test::RunCommand("ASAN_OPTIONS=detect_leaks=0 " + test::Quote(program) + " --headless --keys esc,y 2>&1",
                               output),
              1)
        << output;
    EXPECT_NE(output.find(texts.string()), std::string::npos) << output;
}

}  // namespace
