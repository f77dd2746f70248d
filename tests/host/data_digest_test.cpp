/*
 * Hashes known messages, then holds the digests recorded for the build's data files against those
 * of the sha256sum program, and last runs the host headless on copies of these files. The copies
 * lie in a scratch folder filled anew before each of those runs' tests, so a test may damage,
 * rename, replace or remove them and leave the build's files as they are. A run on sound copies
 * has to end with status 0; one on damaged, foreign or missing files with status 1 and a text that
 * names the file.
 */
#include "host/data_digest.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "host/run.h"
#include "host/sha256.h"
#include "tests/support/files.h"
#include "tests/support/outside_tools.h"

namespace {

namespace fs = std::filesystem;

// The fixture copies these three, and the same number is expected of the build's own table of
// digests.
constexpr const char* dataNames[] = {"TORVAXMS.GRP", "TORVAXMS.DAT", "TORVAXMS.IDX"};

// The piece size must not be 0, or the loop would never advance. An empty text makes no Update
// call at all, so its digest comes from Finish alone.
std::string DigestOf(std::string_view text, size_t piece) {
    host::Sha256 sha;
    for (size_t at = 0; at < text.size(); at += piece) {
        // substr cuts the last piece to what is left: a million bytes in pieces of 63 are 15873
        // full pieces and a last one of 1 byte.
        const std::string_view part = text.substr(at, piece);
        sha.Update(reinterpret_cast<const uint8_t*>(part.data()), part.size());
    }
    return host::HexDigest(sha.Finish());
}

struct Vector {
    std::string message;
    // In lower case, since the text from HexDigest is compared character by character.
    const char* digest;
};

TEST(Sha256, GivesTheStandardsDigestsInWholeOrInPieces) {
    const Vector vectors[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Vector& v : vectors) {
        // SHA-256 works on blocks of 64 bytes. Pieces of 63 and 65 bytes miss the block boundary
        // by one more byte each time, so a block has to be put together from two calls at shifting
        // places.
        for (const size_t piece : {size_t{1000000}, size_t{1}, size_t{63}, size_t{65}}) {
            if (piece == 1 && v.message.size() > 1000) {
                continue;  // a byte at a time says nothing more on a long message
            }
            EXPECT_EQ(DigestOf(v.message, piece), v.digest) << v.message.size() << " bytes in pieces of " << piece;
        }
    }
}

TEST(Sha256, ThePortableRoundsGiveTheDigestsOfTheProcessorsInstructions) {
    // Messages of every length up to a few blocks, so that the padding and
    // the block boundaries fall everywhere.
    std::string message;
    // The message grows at the end of each pass, so a pass hashes exactly length bytes, from 0 to
    // 299. This takes in 55 and 56, where the padding stops fitting into the same block, and the
    // block ends at 64, 128, 192 and 256.
    for (size_t length = 0; length < 300; ++length) {
        host::Sha256 fastest;
        host::Sha256 portable(host::Sha256Rounds::Portable);
        fastest.Update(reinterpret_cast<const uint8_t*>(message.data()), message.size());
        portable.Update(reinterpret_cast<const uint8_t*>(message.data()), message.size());
        ASSERT_EQ(host::HexDigest(fastest.Finish()), host::HexDigest(portable.Finish())) << length << " bytes";
        // The factor 7 is odd, so 256 bytes in a row all differ before the values repeat, and two
        // swapped bytes or blocks would change the digest.
        message.push_back(static_cast<char>(length * 7 + 1));
    }
    // Two implementations could agree on a wrong digest, so the portable one is also held to a
    // published value.
    host::Sha256 portable(host::Sha256Rounds::Portable);
    const std::string million(1000000, 'a');
    portable.Update(reinterpret_cast<const uint8_t*>(million.data()), million.size());
    EXPECT_EQ(host::HexDigest(portable.Finish()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(DataDigests, AreThoseSha256sumGivesForTheFilesTheBuildMade) {
    // An empty table would let the loop below pass without comparing anything.
    ASSERT_EQ(host::BuiltDataFiles().size(), 3u);
    for (const host::DataFileDigest& row : host::BuiltDataFiles()) {
        std::string output;
        ASSERT_EQ(
            test::RunCommand("sha256sum " + test::Quote(fs::path(TORVA_DATA_DIR) / std::string(row.name)), output), 0)
            << output;
        // sha256sum prints the 32 bytes of the digest as 64 hex digits ahead of the file name.
        EXPECT_EQ(output.substr(0, 64), row.sha256) << row.name;
    }
    EXPECT_TRUE(host::CheckDataFiles(TORVA_DATA_DIR, host::BuiltDataFiles()).empty());
}

class DataFileRun : public testing::Test {
protected:
    void SetUp() override {
        for (const char* name : dataNames) {
            fs::copy_file(fs::path(TORVA_DATA_DIR) / name, scratch / name);
        }
    }

    // A headless run on the data files of the scratch folder that quits at
    // the first question.
    int Run() {
        // Emptied on every call, because a test may run the host several times and compares the
        // whole text of the latest run.
        out.str({});
        err.str({});
        return host::RunHost({"--headless", "--data-dir", scratch.path().string(), "--keys", "esc,y"}, out, err);
    }

    // A second flip of the same byte would restore it. The assertion keeps the index inside the
    // file, but it leaves just this helper, not the test that called it.
    void FlipByte(const fs::path& path, size_t at) {
        std::vector<uint8_t> bytes = test::ReadBytes(path);
        ASSERT_LT(at, bytes.size());
        bytes[at] ^= 0x01;
        test::WriteBytes(path, bytes);
    }

    test::ScratchDir scratch{"data_digest"};
    std::ostringstream out, err;
};

TEST_F(DataFileRun, TheBuildsOwnFilesCopiedElsewhereRun) {
    EXPECT_EQ(Run(), 0) << err.str();
    EXPECT_EQ(err.str(), "");
}

TEST_F(DataFileRun, AFlippedByteInAnyFileIsRefusedNamingThatFile) {
    for (const char* name : dataNames) {
        SCOPED_TRACE(name);
        const fs::path path = scratch / name;
        const std::vector<uint8_t> sound = test::ReadBytes(path);
        // The first, middle and last byte, so that a check of the beginning alone would be found
        // out.
        for (const size_t at : {size_t{0}, sound.size() / 2, sound.size() - 1}) {
            FlipByte(path, at);
            EXPECT_EQ(Run(), 1);
            EXPECT_EQ(err.str(), "torvalite: " + path.string() +
                                     ": not the data file this build made (damaged, or from another build);"
                                     " use the data files of this build or install\n");
            EXPECT_EQ(out.str(), "") << "the program started";
            // Put back before the next flip, so that each run meets a single wrong byte and the
            // report can name one file alone.
            test::WriteBytes(path, sound);
        }
    }
}

TEST_F(DataFileRun, FilesOfAnotherBuildAreRefusedNamingEachOne) {
    // Another build: the same sources with one message text changed.
    const fs::path sources = scratch / "sources", other = scratch / "other";
    fs::create_directories(sources);
    fs::create_directories(other);
    std::ifstream in(fs::path(TORVA_SOURCE_DIR) / "data" / "messages.txt");
    std::stringstream text;
    text << in.rdbuf();
    std::string messages = text.str();
    const std::string line = "Quit? Yes / No";
    const size_t at = messages.find(line);
    // If the line were not found, replace would throw, and without a changed text there would be
    // no other build to refuse.
    ASSERT_NE(at, std::string::npos);
    messages.replace(at, line.size(), "Quit now? Yes / No");
    // The unnamed stream closes at the end of this statement, so mkdata finds the whole file on
    // the disk.
    std::ofstream(sources / "messages.txt") << messages;
    std::string output;
    ASSERT_EQ(test::RunCommand(test::Quote(fs::path(TORVA_BUILD_DIR) / "mkdata") + " " + test::Quote(sources) + " " +
                                   test::Quote(other),
                               output),
              0)
        << output;
    // The fixture's copies are already there, and copy_file would fail on them without the
    // overwrite option. TORVAXMS.GRP stays the build's own, which is why the report has two lines
    // and not three.
    for (const char* name : {"TORVAXMS.DAT", "TORVAXMS.IDX"}) {
        fs::copy_file(other / name, scratch / name, fs::copy_options::overwrite_existing);
    }

    EXPECT_EQ(Run(), 1);
    const std::string why =
        ": not the data file this build made (damaged, or from another build);"
        " use the data files of this build or install\n";
    EXPECT_EQ(err.str(), "torvalite: " + (scratch / "TORVAXMS.DAT").string() + why +
                             "torvalite: " + (scratch / "TORVAXMS.IDX").string() + why);
}

TEST_F(DataFileRun, TheFileDosWouldOpenIsCheckedWhateverTheCaseOfItsName) {
    const fs::path lower = scratch / "torvaxms.idx";
    fs::rename(scratch / "TORVAXMS.IDX", lower);
    EXPECT_EQ(Run(), 0) << err.str();
    // The good run above would also pass if a name in lower case were simply not checked; the
    // damaged byte shows that it is.
    FlipByte(lower, 7);
    EXPECT_EQ(Run(), 1);
    EXPECT_NE(err.str().find(lower.string() + ": not the data file this build made"), std::string::npos) << err.str();
}

TEST_F(DataFileRun, AMissingFileIsLeftToTheProgramsOwnReport) {
    fs::remove(scratch / "TORVAXMS.IDX");
    out.str({});
    err.str({});
    // The start-up reports the message base and waits for a key; the host
    // names the file where the program looked for it.
    EXPECT_EQ(host::RunHost({"--headless", "--data-dir", scratch.path().string(), "--keys", "a"}, out, err), 1);
    // The status is 1 as for a damaged file, so these two texts are what tells the cases apart.
    EXPECT_EQ(out.str(), "Could not initialize application\n");
    EXPECT_EQ(err.str(), "torvalite: the data file TORVAXMS.IDX is not in " + scratch.path().string() + "\n");
}

}  // namespace
