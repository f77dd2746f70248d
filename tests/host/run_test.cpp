/*
 * Runs the host in process through a fixture and checks what a user can observe: the exit status,
 * the two output streams, the screenshots, the disk image, the journal and the session log. A
 * small recursive reader of JSON stands apart from the log writer, so that log lines are judged by
 * independent code and not by the writer's own rules. The later tests drive the session log
 * directly, to pin when lines reach the file, and the last one turns the reader on broken lines to
 * show that its approval means something.
 */
#include "host/run.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host/log.h"
#include "platform/disk.h"
#include "tests/support/files.h"
#include "tests/support/host_runner.h"
#include "tests/support/journalled_run.h"
#include "tests/support/png_file.h"

namespace {

namespace fs = std::filesystem;

// A strict reader of one JSON value, enough to tell whether a log line is
// one well-formed object and which key comes first.
class JsonCheck {
public:
    // Keeps a view and not a copy, so the text must outlive the checker.
    explicit JsonCheck(std::string_view text) : s_(text) {}

    // Sets firstKey as soon as the first key is read, so it may be set even when the result is
    // false. For {} the result is true and firstKey is left as the caller had it. Repeated keys
    // are accepted.
    bool Object(std::string& firstKey) {
        Blank();
        if (!Eat('{'))
            return false;
        Blank();
        // The empty object is settled before the loop, because the loop demands a key after the
        // brace and after each comma. That same demand is what refuses a trailing comma.
        if (Eat('}'))
            return End();
        bool first = true;
        do {
            Blank();
            std::string key;
            if (!String(&key))
                return false;
            if (first)
                firstKey = key;
            first = false;
            Blank();
            if (!Eat(':') || !Value())
                return false;
            Blank();
        } while (Eat(','));
        // End makes the object the whole of the text: {"event":"a"} x gets past the brace and
        // fails on the x.
        return Eat('}') && End();
    }

private:
    bool End() {
        Blank();
        return i_ == s_.size();
    }
    // Line breaks are not skipped, though JSON allows them between tokens, because a log record
    // has to stay on one line.
    void Blank() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t'))
            ++i_;
    }
    // Moves on only when the character matches. A failed call changes nothing, so callers can use
    // it both to probe for an optional character and to demand a required one.
    bool Eat(char c) {
        if (i_ < s_.size() && s_[i_] == c) {
            ++i_;
            return true;
        }
        return false;
    }
    // Compares a prefix only. In nullx the word passes, and the caller's next Eat then fails on
    // the x. A remainder shorter than the word compares unequal.
    bool Word(std::string_view w) {
        if (s_.substr(i_, w.size()) != w)
            return false;
        i_ += w.size();
        return true;
    }
    // With a null out the string is checked but not collected. Escapes are validated and dropped,
    // not decoded, so a key written as a\nb with an escape is returned as ab.
    bool String(std::string* out) {
        if (!Eat('"'))
            return false;
        while (i_ < s_.size() && s_[i_] != '"') {
            // The cast keeps bytes from 80h up positive. Where char is signed they would otherwise
            // compare below 0x20, and UTF-8 text would be refused as control characters.
            const auto c = static_cast<unsigned char>(s_[i_++]);
            if (c < 0x20)
                return false;
            if (c == '\\') {
                if (i_ >= s_.size())
                    return false;
                const char e = s_[i_++];
                if (e == 'u') {
                    // Both counters advance together, so after four hex digits i_ stands on the
                    // first character past the escape. The bound is tested before each read
                    // because the text may end inside the escape.
                    for (int k = 0; k < 4; ++k, ++i_) {
                        if (i_ >= s_.size() || !std::isxdigit(static_cast<unsigned char>(s_[i_])))
                            return false;
                    }
                } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
                    return false;
                }
            } else if (out) {
                out->push_back(static_cast<char>(c));
            }
        }
        // The loop stops at a closing quote or at the end of the text; this tells the two apart.
        return Eat('"');
    }
    // Reads integers only. A fraction or an exponent stays unread, and the caller then fails on
    // it.
    bool Number() {
        const size_t start = i_;
        Eat('-');
        // A leading zero stands alone. For 01 the 0 is taken and the 1 is left, where the caller
        // expects a comma or a closing bracket, so the line is refused.
        if (i_ < s_.size() && s_[i_] == '0') {
            ++i_;
        } else {
            if (i_ >= s_.size() || !std::isdigit(static_cast<unsigned char>(s_[i_])))
                return false;
            while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_])))
                ++i_;
        }
        return i_ > start;
    }
    // The first character decides the kind of value, and objects and arrays call back into this
    // method for their members. Unlike Object it does not ask for the end of the text, since more
    // may follow a nested value.
    bool Value() {
        Blank();
        if (i_ >= s_.size())
            return false;
        switch (s_[i_]) {
            case '"': return String(nullptr);
            case '{': {
                // The switch has only looked at the brace, so it is stepped over here. String and
                // Word get their first character unread because they check it themselves.
                ++i_;
                Blank();
                if (Eat('}'))
                    return true;
                do {
                    Blank();
                    if (!String(nullptr))
                        return false;
                    Blank();
                    if (!Eat(':') || !Value())
                        return false;
                    Blank();
                } while (Eat(','));
                return Eat('}');
            }
            case '[': {
                ++i_;
                Blank();
                if (Eat(']'))
                    return true;
                do {
                    if (!Value())
                        return false;
                    Blank();
                } while (Eat(','));
                return Eat(']');
            }
            case 't': return Word("true");
            case 'f': return Word("false");
            case 'n': return Word("null");
            // Any other character must begin a number, so stray text and a missing value fail
            // there.
            default: return Number();
        }
    }

    std::string_view s_;
    // The next unread position, at most s_.size(). It is not reset, so a checker serves for one
    // Object call.
    size_t i_ = 0;
};

// Each line is one well-formed JSON object whose first key is "event".
void ExpectEventObjects(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
        // Fresh for each line: an empty object leaves it empty and so fails the comparison,
        // instead of passing on the key of the line before.
        std::string key;
        EXPECT_TRUE(JsonCheck(line).Object(key)) << line;
        EXPECT_EQ(key, "event") << line;
    }
}

class HostRun : public test::HostRunner {
protected:
    test::ScratchDir scratch{"run"};
    // Must stay below scratch, because members are initialised in order of declaration and this
    // one reads scratch.
    fs::path dir = scratch.path();
};

TEST_F(HostRun, HelpAndVersion) {
    EXPECT_EQ(Run({"--help"}), 0);
    EXPECT_NE(out.str().find("usage: torvalite"), std::string::npos);
    EXPECT_EQ(Run({"--version"}), 0);
    // The whole of out is compared although the help text was printed first, so this also relies
    // on Run starting with empty streams.
    EXPECT_EQ(out.str(), std::string(host::versionText) + "\n");
}

TEST_F(HostRun, BadCommandLinesEndWithStatus2) {
    EXPECT_EQ(Run({"--headless", "--bogus"}), 2);
    EXPECT_NE(err.str().find("unknown option '--bogus'"), std::string::npos) << err.str();
    // The first key name is valid and the second is not; the message has to name the culprit.
    EXPECT_EQ(Run({"--headless", "--keys", "esc,escape"}), 2);
    EXPECT_NE(err.str().find("'escape'"), std::string::npos) << err.str();
    EXPECT_EQ(Run({"--headless", "--script", (dir / "none.txt").string()}), 2);
    EXPECT_NE(err.str().find("none.txt"), std::string::npos) << err.str();
    EXPECT_EQ(Run({"--headless", "--disk", (dir / "none.img").string()}), 2);
    EXPECT_NE(err.str().find("none.img"), std::string::npos) << err.str();
    EXPECT_EQ(Run({"--headless", "--log", (dir / "no" / "log").string()}), 2);
}

TEST_F(HostRun, ExhaustedScriptEndsWithStatus3AfterTheShotsAndTheLog) {
    const fs::path shots = dir / "shots", log = dir / "run.jsonl";
    // One key for two waits: Esc answers the first, and the second finds the script empty. That
    // gives two shots and status 3. The words mb and 8 belong to the program, and the start event
    // lists them without the host's own options.
    EXPECT_EQ(Run({"--headless", "--keys", "esc", "--shots", shots.string(), "--log", log.string(), "mb", "8"}), 3);
    EXPECT_EQ(err.str(), "input script exhausted\n");

    // A shot at the first wait (the wizard screen) and at the second (the
    // quit question Esc raised).
    test::RgbImage first, second;
    std::string error;
    ASSERT_TRUE(test::ReadPng((shots / "0001.png").string(), first, error)) << error;
    ASSERT_TRUE(test::ReadPng((shots / "0002.png").string(), second, error)) << error;
    EXPECT_FALSE(fs::exists(shots / "0003.png"));
    EXPECT_EQ(first.width, 640);
    EXPECT_EQ(first.height, 480);
    EXPECT_NE(first.rgb, second.rgb);

    const auto lines = test::ReadLines(log);
    ASSERT_GE(lines.size(), 2u);
    ExpectEventObjects(lines);
    EXPECT_EQ(lines.front(), R"({"event":"start","arguments":["mb","8"],"disks":[]})");
    EXPECT_EQ(lines.back(), R"({"event":"exit","status":3})");
}

TEST_F(HostRun, TheProgramsCommandLineAndConsoleGoThrough) {
    // An unknown argument shows the program's usage screen, which waits
    // for one key.
    const fs::path script = dir / "keys.txt";
    // The temporary stream is destroyed at the end of this statement, which writes the file out
    // before Run reads it.
    std::ofstream(script) << "a\n";
    // The bare -- ends the host's options. Without it --what would be taken for one of them and
    // refused, as --bogus is above.
    EXPECT_EQ(Run({"--headless", "--script", script.string(), "--", "--what"}), 0);
    EXPECT_NE(out.str().find("torvalite mb <size>\n"), std::string::npos) << out.str();
    EXPECT_NE(out.str().find("End of parameters\n"), std::string::npos) << out.str();
    EXPECT_EQ(err.str(), "");
}

TEST_F(HostRun, MachineOptionsReachTheMachine) {
    EXPECT_EQ(Run({"--headless", "--no-vga"}), 1);
    EXPECT_NE(out.str().find("Could not find VGA card\n"), std::string::npos) << out.str();
    EXPECT_EQ(Run({"--headless", "--windows=enhanced", "--keys", "a"}), 1);
    EXPECT_NE(out.str().find("Windows is running"), std::string::npos) << out.str();
    // Without the data files the start-up reports the message base and
    // waits for a key; the host names the file it did not find.
    EXPECT_EQ(Run({"--headless", "--data-dir", dir.string(), "--keys", "a"}), 1);
    EXPECT_EQ(out.str(), "Could not initialize application\n");
    EXPECT_NE(err.str().find("TORVAXMS.DAT is not in " + dir.string()), std::string::npos) << err.str();
}

TEST_F(HostRun, AStartWithoutEnoughLowMemoryEndsWithStatus1) {
    // The start-up needs some 60 KB of conventional memory.  Below that it
    // fails in the start-up's own checks, or, a little higher, where a
    // failed allocation has no memory left for the box that would report
    // it; either way the start failed.  The keys answer the boxes and the
    // key waits on the way.
    struct Case {
        const char* lowKb;
        const char* console;
    };
    const Case cases[] = {
        {"40", "Could not initialize application\n"},
        {"45", "Low Memory Allocation Error: FuncID ProcessGeneralMessages()\n"},
        {"50", "Low Memory Allocation Error: FuncID ProcessGeneralMessages()\n"},
        {"55", "Low Memory Allocation Error: FuncID ProcessGeneralMessages()\n"},
    };
    const fs::path log = dir / "run.jsonl";
    for (const Case& c : cases) {
        // The log path is shared by the cases, so only the last line is checked; it belongs to the
        // run just made.
        EXPECT_EQ(Run({"--headless", "--low-kb", c.lowKb, "--keys", "a,a", "--log", log.string()}), 1) << c.lowKb;
        EXPECT_EQ(out.str(), c.console) << c.lowKb;
        EXPECT_EQ(test::ReadLines(log).back(), R"({"event":"exit","status":1})") << c.lowKb;
    }
}

TEST_F(HostRun, QuitAnsweredYesEndsWithStatus0) {
    const fs::path log = dir / "run.jsonl";
    // The same Esc as in the exhausted script, now with an answer to the quit question, which
    // turns status 3 into 0.
    EXPECT_EQ(Run({"--headless", "--keys", "esc,y", "--log", log.string()}), 0);
    EXPECT_EQ(err.str(), "");
    const auto lines = test::ReadLines(log);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), R"({"event":"exit","status":0})");
}

TEST_F(HostRun, UndoPutsTheJournalledSectorsBack) {
    // Two cylinders of 16 heads and 63 sectors, every byte 11h.
    const fs::path image = dir / "disk.img", journal = dir / "journal.bin";
    const std::vector<uint8_t> bytes(2 * 16 * 63 * 512, 0x11);
    test::WriteBytes(image, bytes);
    // A journalled write of sectors 3 and 4 through the BIOS, as a run with
    // --journal makes it.
    ASSERT_EQ(
        test::JournalledRun(image, pc::DiskGeometry{2, 16, 63}, journal, {{3, std::vector<uint8_t>(2 * 512, 0xAA)}}),
        "");
    // Reads the file anew on each call, so the same offset can be checked before and after the
    // undo.
    const auto byteAt = [&](size_t offset) { return test::ReadBytesAt(image, offset, 1)[0]; };
    ASSERT_EQ(byteAt(3 * 512), 0xAA);

    EXPECT_EQ(Run({"--undo", journal.string()}), 0) << err.str();
    EXPECT_EQ(out.str(), "restored 2 sectors from " + journal.string() + "\n");
    EXPECT_EQ(byteAt(3 * 512), 0x11);
    // The journalled write covers bytes 1536 to 2559, and 5 * 512 - 1 is 2559, the last byte of
    // sector 4. Together with the check at 3 * 512 this shows that both ends were restored.
    EXPECT_EQ(byteAt(5 * 512 - 1), 0x11);
    EXPECT_EQ(fs::file_size(image), bytes.size());

    EXPECT_EQ(Run({"--undo", (dir / "none.bin").string()}), 1);
    EXPECT_NE(err.str().find("none.bin"), std::string::npos) << err.str();
}

TEST_F(HostRun, AJournalThatCannotBeWrittenAndAnUndoOfNoJournalAreRefusedByName) {
    const fs::path image = dir / "disk.img";
    test::WriteBytes(image, std::vector<uint8_t>(16 * 63 * 512, 0));
    // On Linux /dev/full fails every write for lack of space, and /dev/zero yields zero bytes
    // without end, so neither can serve as a journal.
    EXPECT_EQ(Run({"--headless", "--disk", image.string(), "--journal", "/dev/full", "--keys", "esc,y"}), 2);
    EXPECT_NE(err.str().find("the journal /dev/full cannot be written"), std::string::npos) << err.str();
    EXPECT_EQ(Run({"--undo", "/dev/zero"}), 1);
    EXPECT_NE(err.str().find("/dev/zero: not a disk journal"), std::string::npos) << err.str();
    EXPECT_EQ(out.str(), "");
}

TEST_F(HostRun, ALogThatCannotBeWrittenIsRefusedBeforeTheDisksAreOpened) {
    const fs::path image = dir / "disk.img", journal = dir / "journal.bin";
    const std::vector<uint8_t> bytes(16 * 63 * 512, 0x11);
    test::WriteBytes(image, bytes);
    EXPECT_EQ(Run({"--headless", "--disk", image.string(), "--journal", journal.string(), "--log", "/dev/full",
                   "--keys", "esc,y"}),
              2);
    EXPECT_EQ(err.str(), "torvalite: cannot write the session log /dev/full: No space left on device\n");
    EXPECT_EQ(out.str(), "");
    // No journal file and an unchanged image are the evidence that the run stopped before it got
    // to the disks.
    EXPECT_FALSE(fs::exists(journal));
    EXPECT_EQ(test::ReadBytes(image), bytes);
}

TEST_F(HostRun, ARunRefusedAfterItsLogBeganEndsTheLogWithItsStatus) {
    // The journal is refused once the disks are opened.
    const fs::path image = dir / "disk.img", log = dir / "run.jsonl";
    test::WriteBytes(image, std::vector<uint8_t>(16 * 63 * 512, 0x11));
    EXPECT_EQ(Run({"--headless", "--disk", image.string(), "--journal", "/dev/full", "--log", log.string(), "--keys",
                   "esc,y"}),
              2);
    EXPECT_EQ(err.str(), "torvalite: the journal /dev/full cannot be written: not a regular file\n");
    const auto lines = test::ReadLines(log);
    // Just the start and the exit: the log was already open when the journal was refused, so it
    // still has to be closed off with the status.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with(R"({"event":"start",)")) << lines[0];
    EXPECT_EQ(lines[1], R"({"event":"exit","status":2})");
}

TEST(HostSessionLog, LinesAreObjectsWithTheEventFirst) {
    const test::ScratchDir scratch("session_log");
    const fs::path path = scratch / "session.jsonl";
    {
        std::string error;
        auto log = host::SessionLog::Open(path.string(), error);
        ASSERT_TRUE(log) << error;
        // The quotes, the line break and the backslash must all be escaped in the log. A raw line
        // break would split the record and upset the count of four lines below.
        log->Start({"mb", "say \"8\"\n"}, {"C:\\disk.img"});
        // This line is not compared as text. Its tab is covered by the checker, which refuses a
        // raw control character inside a string.
        log->Write(pc::LogRecord("box").Field("number", 20).Field("text", "a\tb").Null("answer").Text());
        log->Restart();
        log->Exit(4);
        EXPECT_TRUE(log->Healthy());
    }
    const auto lines = test::ReadLines(path);
    ASSERT_EQ(lines.size(), 4u);
    ExpectEventObjects(lines);
    EXPECT_EQ(lines[0], R"({"event":"start","arguments":["mb","say \"8\"\n"],"disks":["C:\\disk.img"]})");
    EXPECT_EQ(lines[2], R"({"event":"restart"})");
    EXPECT_EQ(lines[3], R"({"event":"exit","status":4})");
}

TEST(HostSessionLog, WriteEventsGoOutTogetherWithTheNextOtherEventOrAFlush) {
    const test::ScratchDir scratch("session_log");
    const fs::path path = scratch / "session.jsonl";
    const auto write = [](int lba) {
        return pc::LogRecord("write").Field("disk", 0LL).Field("lba", static_cast<long long>(lba)).Field("count", 1).Field("result", "ok").Text();
    };
    const std::string step = pc::LogRecord("step").Field("step", 5).Field("result", 0LL).Text();
    {
        std::string error;
        auto log = host::SessionLog::Open(path.string(), error);
        ASSERT_TRUE(log) << error;
        log->Start({}, {});
        log->Write(write(7));
        log->Write(write(8));
        // Only the start event is in the file. The flush then brings it to 1 + 2 = 3 lines, and
        // the step event takes the held write along with it, making 5.
        EXPECT_EQ(test::ReadLines(path).size(), 1u) << "the writes are held";
        log->Flush();
        EXPECT_EQ(test::ReadLines(path).size(), 3u);
        log->Write(write(9));
        log->Write(step);
        EXPECT_EQ(test::ReadLines(path).size(), 5u);
        // Left held on purpose, so that closing the log at the end of the block has something to
        // write out.
        log->Write(write(10));
        EXPECT_TRUE(log->Healthy());
    }
    // The last write went out when the log was closed, in its place.
    const auto lines = test::ReadLines(path);
    ASSERT_EQ(lines.size(), 6u);
    // Skips the start event and compares the rest in order, so a held write may not be overtaken
    // by the step that released it. The extra parentheses keep the macro from splitting the list
    // at its commas.
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()),
              (std::vector<std::string>{write(7), write(8), write(9), step, write(10)}));
}

TEST(HostSessionLog, TheCheckerRefusesBrokenLines) {
    std::string key;
    // In turn: a trailing comma, a missing brace, text after the object, an array, a raw tab
    // inside a string and a number with a leading zero. The tab case is an ordinary literal
    // because a raw one would hold a backslash and a t, which is a valid escape.
    for (const char* bad : {R"({"event":"a",})", R"({"event":"a")", R"({"event":"a"} x)", R"(["event"])",
                            "{\"event\":\"a\tb\"}", R"({"event":01})"}) {
        EXPECT_FALSE(JsonCheck(bad).Object(key)) << bad;
    }
}

}  // namespace
