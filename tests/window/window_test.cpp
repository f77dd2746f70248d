// The window against the headless screen: the same input must give the
// same picture, the window's only scaled up.  The tests run `torvalite`
// under an X server of their own (Xvfb), type and move the mouse with
// xdotool and take the window's picture with ImageMagick's import.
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
#include <optional>
#include <thread>

#include "tests/support/png_file.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string torvalite = TORVA_BUILD_DIR "/torvalite";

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
        for (auto& s : a) args.push_back(s.data());
        args.push_back(nullptr);
        for (auto& s : e) envp.push_back(s.data());
        envp.push_back(nullptr);
        const int rc = posix_spawn(&pid_, a[0].c_str(), &actions, nullptr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            pid_ = -1;
        }
        return rc == 0;
    }

    // The exit status once the child ends within `limit`; -1 if it was
    // killed by a signal, nullopt while it still runs.
    std::optional<int> Wait(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (pid_ > 0) {
            int status = 0;
            const pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                return std::nullopt;
            }
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }

    bool Running() const { return pid_ > 0; }
    void Signal(int number) const {
        if (pid_ > 0) ::kill(pid_, number);
    }

private:
    pid_t pid_ = -1;
};

// Runs a tool to its end; its exit status, and its first output line.
int RunTool(const std::vector<std::string>& argv, const std::vector<std::string>& env, std::string* line = nullptr,
            const fs::path& scratch = fs::path(testing::TempDir()) / "window_tool.out") {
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
        const bool started = server_->Start({*xvfb, "-displayfd", std::to_string(fds[1]), "-screen", "0",
                                             "1600x1200x24", "-nolisten", "tcp"},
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
        delete server_;
        server_ = nullptr;
    }

    void SetUp() override {
        if (!FindProgram("Xvfb")) {
            GTEST_SKIP() << "Xvfb is not installed";
        }
        ASSERT_FALSE(display_.empty()) << "Xvfb did not start";
        for (const char* tool : {"xdotool", "import"}) {
            ASSERT_TRUE(FindProgram(tool)) << tool << " is not installed";
        }
        dir = fs::path(testing::TempDir()) / ("window_" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        x11 = Environment({{"DISPLAY", display_}});
    }
    void TearDown() override { fs::remove_all(dir); }

    // The window's environment: X libraries keep some memory to the end of
    // the process, which the leak checker of a sanitized build would count.
    std::vector<std::string> WindowEnvironment() const {
        const char* asan = std::getenv("ASAN_OPTIONS");
        return Environment({{"DISPLAY", display_},
                            {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":detect_leaks=0"}});
    }

    std::string Xdotool(const std::vector<std::string>& arguments) {
        std::vector<std::string> argv = {*FindProgram("xdotool")};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        std::string line;
        EXPECT_EQ(RunTool(argv, x11, &line, dir / "xdotool.out"), 0) << arguments[0];
        return line;
    }

    // The id of torvalite's window once it is there.
    std::string WaitForWindow(Child& program) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline && program.Running()) {
            std::string line;
            if (RunTool({*FindProgram("xdotool"), "search", "--name", "^torvalite$"}, x11, &line,
                        dir / "search.out") == 0 &&
                !line.empty()) {
                return line;
            }
            std::this_thread::sleep_for(100ms);
        }
        return {};
    }

    // Takes the window's picture until it shows `expected` scaled by
    // `scale`; the number of pixels that still differ at the end.
    size_t WaitForPicture(const std::string& window, const test::RgbImage& expected, int scale) {
        size_t differing = SIZE_MAX;
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        const fs::path shot = dir / "window.png";
        while (differing != 0 && std::chrono::steady_clock::now() < deadline) {
            test::RgbImage got;
            std::string error;
            if (RunTool({*FindProgram("import"), "-window", window, shot.string()}, x11, nullptr, dir / "import.out") == 0 &&
                test::ReadPng(shot.string(), got, error) && got.width == expected.width * scale &&
                got.height == expected.height * scale) {
                differing = 0;
                for (int y = 0; y < got.height; ++y) {
                    for (int x = 0; x < got.width; ++x) {
                        differing += std::memcmp(got.At(x, y), expected.At(x / scale, y / scale), 3) != 0;
                    }
                }
            }
            if (differing != 0) {
                std::this_thread::sleep_for(100ms);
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

    std::vector<std::string> LogLines(const fs::path& path) {
        std::ifstream file(path);
        std::vector<std::string> lines;
        for (std::string line; std::getline(file, line);) lines.push_back(line);
        return lines;
    }

    fs::path dir;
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
    const std::string window = WaitForWindow(program);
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
    const auto lines = LogLines(log);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), R"({"event":"exit","status":0})");
}

TEST_F(WindowTest, AQuitRequestEndsTheRunCleanly) {
    const fs::path log = dir / "window.jsonl";
    Child program;
    ASSERT_TRUE(program.Start({torvalite, "--scale", "1", "--log", log.string()}, WindowEnvironment(),
                              (dir / "window.out").string()));
    const std::string window = WaitForWindow(program);
    ASSERT_FALSE(window.empty()) << "no window appeared";
    // SDL turns a termination request into the same quit event as the
    // window manager's close button.
    program.Signal(SIGTERM);
    EXPECT_EQ(program.Wait(60s), std::optional<int>(0));
    const auto lines = LogLines(log);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), R"({"event":"exit","status":0})");
}

}  // namespace
