/*
 * Checks undoing a journalled disk write: what goes back onto the image, and when nothing may.
 * Most tests start from a fixture that runs two writes against a scratch image and keeps the
 * image's bytes before and after, plus the finished journal. Each test then damages the journal,
 * alters the image or holds it open, calls the undo and compares the whole image with one of those
 * copies. The remaining tests open journals directly, on paths that cannot serve as one and on
 * storage that runs out partway through a run.
 */
#include "platform/journal.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/disk.h"
#include "platform/machine.h"
#include "tests/support/files.h"
#include "tests/support/journalled_run.h"

namespace {

namespace fs = std::filesystem;
using test::ReadBytes;
using test::WriteBytes;

constexpr pc::DiskGeometry geometry{2, 4, 17};  // 136 sectors
constexpr size_t diskBytes = 136 * 512;

// A disk image and the journal of one repair of it: sectors 1 to 3 written,
// then sector 2 again (a step tried a second time).
class Journalled : public testing::Test {
protected:
    // The order matters: `before` is what an undo must bring back, so it is taken ahead of the
    // run, while `repaired` and `sound` can only be read once the run has finished and closed its
    // journal. Afterwards sectors 1 and 3 hold 0xA1 and sector 2 holds 0xB2.
    void SetUp() override {
        before = test::Pattern(diskBytes, 7);
        WriteBytes(disk, before);
        ASSERT_EQ(test::JournalledRun(disk, geometry, journal,
                                      {{1, std::vector<uint8_t>(3 * 512, 0xA1)}, {2, std::vector<uint8_t>(512, 0xB2)}}),
                  "");
        repaired = ReadBytes(disk);
        sound = ReadBytes(journal);
    }

    // Declared ahead of the paths because their initializers use it; members are initialized in
    // declaration order.
    test::ScratchDir dir;
    fs::path disk = dir / "disk.img", journal = dir / "journal";
    std::vector<uint8_t> before, repaired, sound;
};

TEST_F(Journalled, ASoundJournalPutsTheFirstOldContentBackByteForByte) {
    const pc::UndoResult undo = pc::UndoJournal(journal.string());
    EXPECT_TRUE(undo.ok) << undo.error;
    // Three, not four: sector 2 was written twice but is put back once, with the content it had
    // before the first write.
    EXPECT_EQ(undo.restored, 3);
    EXPECT_EQ(undo.warning, "");
    EXPECT_EQ(ReadBytes(disk), before);
}

// Places in the journal: the header's first and last byte, and in each
// record its kind, its number, the middle, its checksums and its last byte
// (the disk record, three sector records, a rewrite, the end record).
std::vector<size_t> PlacesIn(size_t journalSize) {
    // The disk record's length varies with the image path stored in it, so it is what remains
    // after the 8-byte header, three sector records of 537 bytes, the rewrite of 21 and the end
    // record of 13.
    const size_t diskRecord = journalSize - 8 - 3 * 537 - 21 - 13;
    std::vector<size_t> places{0, 7};
    size_t start = 8;
    for (const size_t length : {diskRecord, size_t{537}, size_t{537}, size_t{537}, size_t{21}, size_t{13}}) {
        const size_t end = start + length;
        for (const size_t at : {start, start + 1, start + 5, (start + end) / 2, end - 8, end - 5, end - 1}) {
            places.push_back(at);
        }
        start = end;
    }
    EXPECT_EQ(start, journalSize);
    return places;
}

TEST_F(Journalled, AFlippedByteAnywhereRestoresNothing) {
    for (const size_t at : PlacesIn(sound.size())) {
        auto flipped = sound;
        // Flips a single bit in a fresh copy of the sound journal, so damage never adds up from
        // one place to the next.
        flipped[at] ^= 0x20;
        WriteBytes(journal, flipped);
        const pc::UndoResult undo = pc::UndoJournal(journal.string());
        EXPECT_FALSE(undo.ok) << "byte " << at;
        // Places 0 and 7 lie in the header, where damage makes the file unrecognizable as a
        // journal; from byte 8 on, a record is reported instead.
        EXPECT_NE(undo.error.find(at < 8 ? "not a disk journal" : "record"), std::string::npos)
            << "byte " << at << ": " << undo.error;
        EXPECT_NE(undo.error.find("nothing was restored"), std::string::npos) << undo.error;
        ASSERT_EQ(ReadBytes(disk), repaired) << "byte " << at;
    }
}

TEST_F(Journalled, AJournalCutAnywhereRestoresNothing) {
    // Here the places serve as lengths to keep. Some fall exactly between records, such as 8,
    // which leaves the header alone: no record is torn, yet the journal must still count as cut
    // because its end record is gone.
    for (const size_t length : PlacesIn(sound.size())) {
        WriteBytes(journal, std::span(sound).first(length));
        const pc::UndoResult undo = pc::UndoJournal(journal.string());
        EXPECT_FALSE(undo.ok) << "cut at " << length;
        EXPECT_NE(undo.error.find(length < 8 ? "not a disk journal" : "cut"), std::string::npos)
            << "cut at " << length << ": " << undo.error;
        ASSERT_EQ(ReadBytes(disk), repaired) << "cut at " << length;
    }
}

TEST_F(Journalled, ForceRestoresTheRecordsBeforeACut) {
    // Cut inside the rewrite of sector 2: sectors 1 to 3 are whole.
    WriteBytes(journal, std::span(sound).first(sound.size() - 20));
    const pc::UndoResult undo = pc::UndoJournal(journal.string(), pc::UndoOptions{true});
    EXPECT_TRUE(undo.ok) << undo.error;
    EXPECT_NE(undo.warning.find("cut"), std::string::npos) << undo.warning;
    // Sector 2 holds the rewrite, whose checksum the cut took: it counts as
    // changed and is put back all the same.
    EXPECT_EQ(undo.restored, 3);
    EXPECT_EQ(ReadBytes(disk), before);
}

TEST_F(Journalled, ASectorChangedAfterTheRepairRestoresNothingWithoutForce) {
    auto changed = repaired;
    // Byte 10 of sector 3, which the run wrote just once; one changed bit is enough to make the
    // undo refuse.
    changed[3 * 512 + 10] ^= 1;
    WriteBytes(disk, changed);
    pc::UndoResult undo = pc::UndoJournal(journal.string());
    EXPECT_FALSE(undo.ok);
    EXPECT_NE(undo.error.find("sector 3 of"), std::string::npos) << undo.error;
    EXPECT_NE(undo.error.find("changed"), std::string::npos) << undo.error;
    EXPECT_EQ(ReadBytes(disk), changed);

    undo = pc::UndoJournal(journal.string(), pc::UndoOptions{true});
    EXPECT_TRUE(undo.ok) << undo.error;
    EXPECT_NE(undo.warning.find("1 sector changed"), std::string::npos) << undo.warning;
    EXPECT_EQ(ReadBytes(disk), before);
}

TEST_F(Journalled, AnUndoneDiskIsLeftAsItIsByASecondUndo) {
    ASSERT_TRUE(pc::UndoJournal(journal.string()).ok);
    const pc::UndoResult again = pc::UndoJournal(journal.string());
    EXPECT_TRUE(again.ok) << again.error;
    // The sectors already hold their old content, so this is a success with nothing to do rather
    // than a report of changed sectors.
    EXPECT_EQ(again.restored, 0);
    EXPECT_EQ(ReadBytes(disk), before);
}

TEST_F(Journalled, AnImageThatARunHoldsIsNotRestoredUnderIt) {
    {
        // A run that writes the image holds its lock for the whole run.
        pc::Emulator running;
        pc::DiskOptions options;
        options.disks = {pc::DiskSpec{disk.string(), geometry}};
        ASSERT_EQ(pc::AttachDisks(running, options), "");
        const pc::UndoResult undo = pc::UndoJournal(journal.string());
        EXPECT_FALSE(undo.ok);
        EXPECT_NE(undo.error.find("in use by another run (the image is locked)"), std::string::npos) << undo.error;
        EXPECT_EQ(ReadBytes(disk), repaired);
    }
    // The emulator went out of scope with the block, which released the image, so the same undo
    // now succeeds.
    EXPECT_TRUE(pc::UndoJournal(journal.string()).ok);
    EXPECT_EQ(ReadBytes(disk), before);
}

TEST_F(Journalled, ADiskCheckThatRefusesTheDiskRestoresNothing) {
    std::vector<std::string> looked;
    // The callback gets the paths of the disks the journal names and answers with a reason to
    // refuse, or an empty string to go on. The reason reappears word for word in the error.
    const pc::UndoResult undo = pc::UndoJournal(journal.string(), {}, [&looked](const std::vector<std::string>& disks) {
        looked = disks;
        return std::string("it is mounted");
    });
    EXPECT_FALSE(undo.ok);
    EXPECT_EQ(undo.error, journal.string() + ": it is mounted; nothing was restored");
    // The image is passed by its canonical path, so the expected value is canonicalized too, in
    // case the scratch directory is reached through a symbolic link.
    EXPECT_EQ(looked, std::vector<std::string>{fs::weakly_canonical(disk).string()});
    EXPECT_EQ(ReadBytes(disk), repaired);
    // A check that finds nothing lets the undo go on.
    EXPECT_TRUE(
        pc::UndoJournal(journal.string(), {}, [](const std::vector<std::string>&) { return std::string(); }).ok);
    EXPECT_EQ(ReadBytes(disk), before);
}

TEST(SectorJournal, WhatCannotBeWrittenIsRefusedBeforeTheRun) {
    test::ScratchDir dir;
    std::string error;
    // /dev/full can be opened but fails each write for lack of space, so the refusal shows that
    // opening a journal already tries to write to it.
    EXPECT_EQ(pc::SectorJournal::Open("/dev/full", error), nullptr);
    EXPECT_NE(error.find("/dev/full"), std::string::npos) << error;
    EXPECT_EQ(pc::SectorJournal::Open((dir / "no" / "journal").string(), error), nullptr);
    EXPECT_NE(error.find("no/journal"), std::string::npos) << error;
    WriteBytes(dir / "other", std::vector<uint8_t>(600, 0x55));
    EXPECT_EQ(pc::SectorJournal::Open((dir / "other").string(), error), nullptr);
    EXPECT_NE(error.find("not a disk journal"), std::string::npos) << error;
    // A file that is no journal must keep its content: opening may not append to it or truncate
    // it.
    EXPECT_EQ(ReadBytes(dir / "other"), std::vector<uint8_t>(600, 0x55));
}

TEST(SectorJournal, DevZeroIsNoJournal) {
    // /dev/zero never reaches an end of file, so the undo has to reject it from its first bytes
    // instead of reading it whole first.
    const pc::UndoResult undo = pc::UndoJournal("/dev/zero");
    EXPECT_FALSE(undo.ok);
    EXPECT_NE(undo.error.find("not a disk journal"), std::string::npos) << undo.error;
}

TEST(SectorJournal, AJournalThatFailsLaterStopsTheWrite) {
    // The journal's storage fills up after its first records: a file size
    // limit in a child process stands for a full file system.
    test::ScratchDir dir;
    const fs::path journal = dir / "journal";
    // The size limit applies to a whole process, so it is set in a child to spare the other tests.
    // The child leaves through _exit, which skips the exit handlers inherited from the test
    // program, and its exit code tells which step failed.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        pc::Emulator m;
        // The disk lives in memory, so the file size limit can only hit the journal.
        auto disk = pc::FixedDisk::FromImage(std::vector<uint8_t>(diskBytes, 0x11), geometry);
        std::string error;
        auto opened = pc::SectorJournal::Open(journal.string(), error);
        if (!opened) {
            ::_exit(10);
        }
        disk->SetJournal(opened);
        m.AttachDisk(std::move(disk));
        std::string notice;
        m.SetNoticeSink([&notice](std::string_view text) { notice = text; });
        ::signal(SIGXFSZ, SIG_IGN);
        // Room for the header, the disk's record and one sector record.
        const size_t diskRecord = 15 + fs::weakly_canonical(fs::absolute("memory")).string().size() + 4;
        // The 10 spare bytes let the second sector record begin but not fit. With a working
        // directory of /tmp, the path "/tmp/memory" has 11 characters, the disk record 30 bytes,
        // and the limit is 8 + 30 + 537 + 10 = 585. SIGXFSZ is ignored above because its default
        // action would kill the child; ignored, the write just fails with an error.
        const rlim_t room = 8 + diskRecord + 537 + 10;
        const rlimit limit{room, room};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        if (!test::WriteSectors(m, {1, std::vector<uint8_t>(512, 0xA1)})) {
            ::_exit(11);  // the first write fits
        }
        if (test::WriteSectors(m, {2, std::vector<uint8_t>(512, 0xA2)})) {
            ::_exit(12);  // the second must not go through
        }
        // The old content has to reach the journal before the sector is overwritten, so a failed
        // journal write leaves 0x11 in place.
        if (m.Disks()[0]->SectorStored(2) != std::vector<uint8_t>(512, 0x11)) {
            ::_exit(13);  // nor touch the disk
        }
        if (notice.find(journal.string()) == std::string::npos || notice.find("stopped") == std::string::npos) {
            ::_exit(14);
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit code to read, so that case is ruled out first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
