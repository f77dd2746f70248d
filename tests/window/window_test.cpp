// The window against the headless screen: the same input must give the
// same picture, the window's only scaled up, and the same repair.  The
// tests run `torvalite` under an X server of their own (Xvfb), type, move
// the mouse and click with xdotool and take the window's picture with
// ImageMagick's import.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/png_file.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string torvalite = TORVA_BUILD_DIR "/torvalite";
const std::string mkvolume = TORVA_BUILD_DIR "/tools/image/mkvolume";

std::optional<std::string> FindProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string folders = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= folders.size()) {
        const size_t end = std::min(folders.find(':', start), folders.size());
        const fs::path candidate = fs::path(folders.substr(start, end - start)) / name;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate.string();
        }
        start = end + 1;
    }
    return std::nullopt;
}

// The environment of this process with some variables replaced.
std::vector<std::string> Environment(const std::vector<std::pair<std::string, std::string>>& changes) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        bool replaced = false;
        for (const auto& [name, value] : changes) {
            replaced = replaced || entry.rfind(name + "=", 0) == 0;
        }
        if (!replaced) {
            env.push_back(entry);
        }
    }
    for (const auto& [name, value] : changes) {
        env.push_back(name + "=" + value);
    }
    return env;
}

// A child process, killed when the object goes if it still runs.
class Child {
public:
    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // Asks the child to end and gives it `grace` to do so before it is
    // killed: an X server ended this way takes its socket with it.
    void Stop(std::chrono::milliseconds grace) {
        Signal(SIGTERM);
        if (!Wait(grace)) {
            Signal(SIGKILL);
            Wait(grace);
        }
    }

    // Starts `argv` with `env`; its output goes to `output`.  Descriptors
    // without close-on-exec stay open in the child.
    bool Start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const std::string& output = "/dev/null") {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::vector<char*> args, envp;
        std::vector<std::string> a = argv, e = env;
        for (auto& s : a)
            args.push_back(s.data());
        args.push_back(nullptr);
        for (auto& s : e)
            envp.push_back(s.data());
        envp.push_back(nullptr);
        const int rc = posix_spawn(&pid_, a[0].c_str(), &actions, nullptr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            pid_ = -1;
        }
        return rc == 0;
    }

    // The exit status once the child ends within `limit` (or has ended
    // before); -1 if it was killed by a signal, nullopt while it still runs.
    std::optional<int> Wait(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (pid_ > 0) {
            int status = 0;
            const pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                pid_ = -1;
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                break;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                return std::nullopt;
            }
            std::this_thread::sleep_for(20ms);
        }
        return status_;
    }

    // True until the child is seen to have ended.
    bool Running() { return !Wait(0ms).has_value() && pid_ > 0; }
    void Signal(int number) const {
        if (pid_ > 0)
            ::kill(pid_, number);
    }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// Runs a tool to its end, its output going to `scratch`; its exit status,
// and its first output line.
int RunTool(const std::vector<std::string>& argv, const std::vector<std::string>& env, std::string* line,
            const fs::path& scratch) {
    Child child;
    if (!child.Start(argv, env, scratch.string())) {
        return -1;
    }
    const std::optional<int> status = child.Wait(30s);
    if (line != nullptr) {
        std::ifstream file(scratch);
        std::getline(file, *line);
    }
    return status.value_or(-1);
}

class WindowTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // An X server of the tests' own, so that nothing types into a
        // desktop someone works at.
        const auto xvfb = FindProgram("Xvfb");
        if (!xvfb) {
            return;
        }
        int fds[2];
        if (::pipe(fds) != 0) {
            return;
        }
        server_ = new Child;
        const bool started = server_->Start(
            {*xvfb, "-displayfd", std::to_string(fds[1]), "-screen", "0", "1600x1200x24", "-nolisten", "tcp"},
            Environment({}));
        ::close(fds[1]);
        std::string number;
        char c = 0;
        while (started && ::read(fds[0], &c, 1) == 1 && c != '\n') {
            number += c;
        }
        ::close(fds[0]);
        if (!number.empty()) {
            display_ = ":" + number;
        }
    }
    static void TearDownTestSuite() {
        if (server_ != nullptr) {
            server_->Stop(5s);
        }
        delete server_;
        server_ = nullptr;
    }

    void SetUp() override {
        for (const char* tool : {"Xvfb", "xdotool"}) {
            if (!FindProgram(tool)) {
                GTEST_SKIP() << tool << " is not installed";
            }
        }
        ASSERT_FALSE(display_.empty()) << "Xvfb did not start";
        ASSERT_TRUE(FindProgram("import")) << "import (ImageMagick) is not installed";
        // A folder of this run's own: the same test may run at the same
        // time from another build.
        std::string pattern =
            (fs::path(testing::TempDir()) /
             ("window_" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()) + "_XXXXXX"))
                .string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << pattern;
        dir = pattern;
        x11 = Environment({{"DISPLAY", display_}});
    }
    // A failed test leaves its pictures, logs and disks for a look.
    void TearDown() override {
        if (dir.empty()) {
            return;
        }
        if (HasFailure()) {
            std::cerr << "window test files kept in " << dir << "\n";
        } else {
            fs::remove_all(dir);
        }
    }

    // The window's environment: SDL's X11 driver only, so that a display
    // that cannot be used says why instead of SDL trying other drivers;
    // and X libraries keep some memory to the end of the process, which the
    // leak checker of a sanitized build would count.
    std::vector<std::string> WindowEnvironment() const {
        const char* asan = std::getenv("ASAN_OPTIONS");
        return Environment({{"DISPLAY", display_},
                            {"SDL_VIDEODRIVER", "x11"},
                            {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":detect_leaks=0"}});
    }

    std::string Xdotool(const std::vector<std::string>& arguments) {
        std::vector<std::string> argv = {*FindProgram("xdotool")};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        std::string line;
        EXPECT_EQ(RunTool(argv, x11, &line, dir / "xdotool.out"), 0) << arguments[0];
        return line;
    }

    // The id of torvalite's window once it is there.  The program writes
    // the first line of its session log `log` when its window is ready:
    // until then SDL may still replace the window it made first by one
    // that suits its renderer, under the same name.
    std::string WaitForWindow(Child& program, const fs::path& log) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline && program.Running()) {
            std::string line;
            if (!test::ReadLines(log).empty() &&
                RunTool({*FindProgram("xdotool"), "search", "--name", "^torvalite$"}, x11, &line, dir / "search.out") ==
                    0 &&
                !line.empty()) {
                return line;
            }
            std::this_thread::sleep_for(100ms);
        }
        return {};
    }

    // Takes the window's picture until it shows `expected` scaled by
    // `scale`, calling `nudge` before each try; the number of pixels that
    // still differ at the end.  Gives up early when `program` ends.
    size_t WaitForPicture(const std::string& window, const test::RgbImage& expected, int scale,
                          Child* program = nullptr, const std::function<void()>& nudge = {}) {
        size_t differing = SIZE_MAX;
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        const fs::path shot = dir / "window.png";
        while (differing != 0 && std::chrono::steady_clock::now() < deadline &&
               (program == nullptr || program->Running())) {
            if (nudge) {
                nudge();
            }
            test::RgbImage got;
            std::string error;
            if (RunTool({*FindProgram("import"), "-window", window, shot.string()}, x11, nullptr, dir / "import.out") ==
                    0 &&
                test::ReadPng(shot.string(), got, error)) {
                differing = DifferingPixels(got, expected, scale);
            }
            if (differing != 0) {
                std::this_thread::sleep_for(100ms);
            }
        }
        return differing;
    }

    // The pixels of `got` that differ from `expected` scaled up by
    // `scale`; SIZE_MAX when the sizes do not fit.
    static size_t DifferingPixels(const test::RgbImage& got, const test::RgbImage& expected, int scale) {
        if (got.width != expected.width * scale || got.height != expected.height * scale) {
            return SIZE_MAX;
        }
        size_t differing = 0;
        for (int y = 0; y < got.height; ++y) {
            for (int x = 0; x < got.width; ++x) {
                differing += std::memcmp(got.At(x, y), expected.At(x / scale, y / scale), 3) != 0;
            }
        }
        return differing;
    }

    static test::RgbImage Png(const fs::path& path) {
        test::RgbImage image;
        std::string error;
        EXPECT_TRUE(test::ReadPng(path.string(), image, error)) << path << ": " << error;
        return image;
    }

    // Waits until a line after the first `seen` lines of the log holds
    // `part`; `seen` then counts the lines up to that one.  False when the
    // line does not come while `program` runs.
    static bool WaitForLogLine(const fs::path& log, std::string_view part, size_t& seen, Child& program) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        for (;;) {
            // The program may have written its line and ended since the
            // last look: one more look after it ends.
            const bool running = program.Running();
            const std::vector<std::string> lines = test::ReadLines(log);
            for (size_t i = seen; i < lines.size(); ++i) {
                if (lines[i].find(part) != std::string::npos) {
                    seen = i + 1;
                    return true;
                }
            }
            if (!running || std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(20ms);
        }
    }

    // A small FAT32 disk with the sample files whose FATs were both zeroed,
    // made by mkvolume (`original`), and a copy of it for the window's run
    // and one for the headless run.
    void MakeDamagedDisks() {
        original = dir / "damaged.img";
        windowDisk = dir / "window.img";
        headlessDisk = dir / "headless.img";
        ASSERT_EQ(RunTool({mkvolume, "--out", original.string(), "--size-mb", "40", "--fat", "32", "--style", "fat32",
                           "--sample", "--damage", "zero-fats"},
                          Environment({}), nullptr, dir / "mkvolume.out"),
                  0);
        fs::copy_file(original, windowDisk);
        fs::copy_file(original, headlessDisk);
    }

    fs::path dir;
    fs::path original, windowDisk, headlessDisk;
    std::vector<std::string> x11;

    static inline Child* server_ = nullptr;
    static inline std::string display_;
};

TEST_F(WindowTest, KeysAndTheMouseGiveTheHeadlessPictureScaledUp) {
    // The headless run: the wizard screen at the first wait, the quit
    // question with the cursor at (100,60) at the second.
    const fs::path reference = dir / "reference";
    ASSERT_EQ(RunTool({torvalite, "--headless", "--keys", "move:100,60,esc", "--shots", reference.string()},
                      Environment({}), nullptr, dir / "headless.out"),
              3);
    const test::RgbImage wizard = Png(reference / "0001.png");
    const test::RgbImage question = Png(reference / "0002.png");
    ASSERT_EQ(question.width, 640);
    ASSERT_EQ(question.height, 480);

    const fs::path log = dir / "window.jsonl";
    Child program;
    ASSERT_TRUE(program.Start({torvalite, "--scale", "2", "--log", log.string()}, WindowEnvironment(),
                              (dir / "window.out").string()));
    const std::string window = WaitForWindow(program, log);
    ASSERT_FALSE(window.empty()) << "no window appeared";
    EXPECT_EQ(WaitForPicture(window, wizard, 2), 0u);

    Xdotool({"windowfocus", "--sync", window});
    // Window pixels (200,120) are the mouse driver's (100,60) at scale 2.
    Xdotool({"mousemove", "--window", window, "200", "120"});
    Xdotool({"key", "Escape"});
    EXPECT_EQ(WaitForPicture(window, question, 2), 0u);

    // Y answers the question: the program leaves the wizard and ends.
    Xdotool({"key", "y"});
    EXPECT_EQ(program.Wait(60s), std::optional<int>(0));
    const auto lines = test::ReadLines(log);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), R"({"event":"exit","status":0})");
}

TEST_F(WindowTest, AQuitRequestEndsTheRunCleanly) {
    const fs::path log = dir / "window.jsonl";
    Child program;
    ASSERT_TRUE(program.Start({torvalite, "--scale", "1", "--log", log.string()}, WindowEnvironment(),
                              (dir / "window.out").string()));
    const std::string window = WaitForWindow(program, log);
    ASSERT_FALSE(window.empty()) << "no window appeared";
    // A termination request, like the window manager's close button, is
    // a quit request the program answers at its next wait.
    program.Signal(SIGTERM);
    EXPECT_EQ(program.Wait(60s), std::optional<int>(0));
    const auto lines = test::ReadLines(log);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), R"({"event":"exit","status":0})");
}

struct Point {
    int x = 0, y = 0;
};

constexpr Point Centre(int left, int top, int width, int height) { return {left + width / 2, top + height / 2}; }
// The wizard's buttons, 82x81, along the bottom of the screen.
constexpr Point StepButton(int step) { return Centre(18 + 104 * (step - 1), 390, 82, 81); }
constexpr Point finishButton = Centre(538, 390, 82, 81);
// The buttons of the STEP 2 screen, 44x42.
constexpr Point rebuildButton = Centre(220, 250, 44, 42);
constexpr Point verdictButton = Centre(299, 250, 44, 42);
constexpr Point leaveButton = Centre(378, 250, 44, 42);

// The repair of a disk whose FATs were both destroyed, STEP 1 to STEP 5,
// some steps taken with keys and some with the mouse.  Each stage is one
// wait of the program and the input given there; `logged` is part of the
// session log line that the input leads to (empty where it logs nothing
// before the next wait).
struct Stage {
    std::string_view key;  // a script key token; empty for a left click at `click`
    Point click;
    std::string_view logged;
};

constexpr Stage Key(std::string_view key, std::string_view logged = {}) { return {key, {}, logged}; }
constexpr Stage Click(Point at, std::string_view logged = {}) { return {{}, at, logged}; }

constexpr Stage repairStages[] = {
    Key("1"),                                               // the wizard: STEP 1 shows its notice first
    Key("enter", R"("event":"step","step":1,"result":0)"),  // the notice: STEP 1 examines the disk
    Key("enter", "STEP 1 has been completed"),              // STEP 1's banner
    Click(StepButton(2)),                                   // the wizard: the STEP 2 screen opens
    // The STEP 2 screen: the rebuild starts on the press, so the release
    // comes while it works, and its box waits for that release.
    Click(rebuildButton, "Rebuilding the FAT"),
    Click(verdictButton),             // the STEP 2 screen after the rebuild
    Key("enter", "now judged GOOD"),  // the verdict
    Click(leaveButton, R"("event":"step","step":2,"result":0)"), Key("enter", "STEP 2 has been completed"),
    Key("3", R"("event":"step","step":3,"result":0)"),
    Key("enter", "STEP 3 had nothing to write"),  // the partition sector was sound
    Click(StepButton(4), R"("event":"step","step":4,"result":0)"),
    Key("enter", "STEP 4 had nothing to write"),  // so was the boot sector
    Key("5", R"("event":"step","step":5,"result":0)"), Key("enter", "STEP 5 has been completed"),
    Click(finishButton),                     // the wizard: the last notice
    Key("enter", R"({"event":"restart"})"),  // the notice: the machine restarts
};

std::string ShotName(size_t stage) { return "stage" + std::to_string(stage) + ".png"; }

// The headless script: a named shot at each wait, then that wait's input.
std::string RepairScript() {
    std::string script;
    for (size_t i = 0; i < std::size(repairStages); ++i) {
        const Stage& stage = repairStages[i];
        script += "shot:" + ShotName(i) + ",";
        script += stage.key.empty() ? "click:" + std::to_string(stage.click.x) + "," + std::to_string(stage.click.y)
                                    : std::string(stage.key);
        script += i + 1 < std::size(repairStages) ? "," : "";
    }
    return script;
}

// The X key name of a script key token.
std::string XKeyName(std::string_view key) {
    if (key == "enter")
        return "Return";
    if (key == "esc")
        return "Escape";
    return std::string(key);
}

TEST_F(WindowTest, StepsOneToFiveInTheWindowRepairTheDiskAsTheHeadlessRunDoes) {
    // A small FAT32 disk with the sample files whose FATs were both
    // zeroed, one copy for each run.
    ASSERT_NO_FATAL_FAILURE(MakeDamagedDisks());

    const int scale = 2;
    const fs::path shots = dir / "headless";
    const fs::path headlessLog = dir / "headless.jsonl";
    ASSERT_EQ(RunTool({torvalite, "--headless", "--disk", headlessDisk.string(), "--log", headlessLog.string(),
                       "--keys", RepairScript(), "--shots", shots.string()},
                      Environment({}), nullptr, dir / "headless.out"),
              0);

    const fs::path log = dir / "window.jsonl";
    Child program;
    ASSERT_TRUE(program.Start(
        {torvalite, "--scale", std::to_string(scale), "--disk", windowDisk.string(), "--log", log.string()},
        WindowEnvironment(), (dir / "window.out").string()));
    const std::string window = WaitForWindow(program, log);
    ASSERT_FALSE(window.empty()) << "no window appeared";
    Xdotool({"windowfocus", "--sync", window});

    // The mouse cursor starts where the headless one does, in the middle
    // of the screen; the moves are made again until the program takes them.
    const auto centreMouse = [&] {
        Xdotool({"mousemove", "--window", window, "0", "0"});
        Xdotool({"mousemove", "--window", window, std::to_string(320 * scale), std::to_string(240 * scale)});
    };
    size_t seen = 0;
    for (size_t i = 0; i < std::size(repairStages); ++i) {
        const Stage& stage = repairStages[i];
        SCOPED_TRACE("stage " + std::to_string(i));
        // Input is given only once the program waits with the picture the
        // headless run had there: the window drops keys and clicks that
        // come while a step works.
        const test::RgbImage expected = Png(shots / ShotName(i));
        ASSERT_EQ(WaitForPicture(window, expected, scale, &program, i == 0 ? centreMouse : std::function<void()>{}), 0u)
            << "the window's last picture: " << (dir / "window.png");
        if (stage.key.empty()) {
            Xdotool({"mousemove", "--window", window, "--sync", std::to_string(stage.click.x * scale),
                     std::to_string(stage.click.y * scale)});
            Xdotool({"click", "1"});
        } else {
            Xdotool({"key", XKeyName(stage.key)});
        }
        if (!stage.logged.empty()) {
            ASSERT_TRUE(WaitForLogLine(log, stage.logged, seen, program))
                << "the log has no line with " << stage.logged;
        }
    }

    // The last key restarts the machine, which ends the run.
    EXPECT_EQ(program.Wait(30s), std::optional<int>(0));
    const auto lines = test::ReadLines(log);
    const auto headlessLines = test::ReadLines(headlessLog);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), R"({"event":"restart"})");
    // The same events, box texts and sector writes in the same order; only
    // the start line names another disk file.
    ASSERT_EQ(lines.size(), headlessLines.size());
    for (size_t i = 1; i < lines.size(); ++i) {
        ASSERT_EQ(lines[i], headlessLines[i]) << "log line " << i + 1;
    }

    // The same repair: both copies alike, and no longer the damaged disk.
    const std::vector<uint8_t> repaired = test::ReadBytes(windowDisk);
    EXPECT_TRUE(repaired == test::ReadBytes(headlessDisk)) << "the window's disk differs from the headless run's";
    EXPECT_FALSE(repaired == test::ReadBytes(original)) << "nothing was written";
}

// The stages' input as script tokens, from stage `first` up to `last`.
std::string StageTokens(size_t first, size_t last) {
    std::string script;
    for (size_t i = first; i <= last; ++i) {
        const Stage& stage = repairStages[i];
        script += i == first ? "" : ",";
        script += stage.key.empty() ? "click:" + std::to_string(stage.click.x) + "," + std::to_string(stage.click.y)
                                    : std::string(stage.key);
    }
    return script;
}

TEST_F(WindowTest, ClosingTheWindowWhileStep5WritesLetsItWriteTheWholeFatFirst) {
    ASSERT_NO_FATAL_FAILURE(MakeDamagedDisks());

    // The repair made to its end headless: STEP 1 to STEP 5, then Esc and
    // Y on the wizard's screen.
    size_t step5 = 0;
    while (repairStages[step5].key != "5") {
        ++step5;
    }
    const fs::path headlessLog = dir / "headless.jsonl";
    ASSERT_EQ(RunTool({torvalite, "--headless", "--disk", headlessDisk.string(), "--log", headlessLog.string(),
                       "--keys", StageTokens(0, step5 + 1) + ",esc,y"},
                      Environment({}), nullptr, dir / "headless.out"),
              0);
    // The writes before STEP 5, and so the number of STEP 5's second one.
    size_t before = 0;
    for (const std::string& line : test::ReadLines(headlessLog)) {
        if (line.starts_with(R"({"event":"step","step":4,"result":0,)")) {
            break;
        }
        before += line.starts_with(R"({"event":"write")") ? 1 : 0;
    }

    // The window: the same input up to STEP 5's key; the window is closed
    // after STEP 5's second write, as its close button does it.
    const fs::path log = dir / "window.jsonl";
    Child program;
    ASSERT_TRUE(program.Start({torvalite, "--scale", "1", "--disk", windowDisk.string(), "--log", log.string(),
                               "--keys", StageTokens(0, step5), "--quit-after-write", std::to_string(before + 2)},
                              WindowEnvironment(), (dir / "window.out").string()));
    EXPECT_EQ(program.Wait(60s), std::optional<int>(0));
    const auto lines = test::ReadLines(log);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_NE(std::find(lines.begin(), lines.end(), R"({"event":"step","step":5,"result":0,"outcome":"completed"})"),
              lines.end());
    EXPECT_NE(lines[lines.size() - 2].find(R"("event":"box","number":0,"type":1)"), std::string::npos)
        << lines[lines.size() - 2];
    EXPECT_EQ(lines.back(), R"({"event":"exit","status":0})");
    EXPECT_TRUE(test::ReadBytes(windowDisk) == test::ReadBytes(headlessDisk)) << "the FAT was not written whole";
    EXPECT_FALSE(test::ReadBytes(windowDisk) == test::ReadBytes(original)) << "nothing was written";
}

}  // namespace
