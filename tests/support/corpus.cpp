#include "tests/support/corpus.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "host/run.h"

namespace corpus {

namespace {

constexpr uint64_t sectorBytes = 512;
constexpr size_t sparseBlock = 4096;
constexpr std::array<uint8_t, sparseBlock> zeroBlock{};

bool IsZero(const void* bytes, size_t n) { return std::memcmp(bytes, zeroBlock.data(), n) == 0; }

// mtools as a script would use it: no configuration file, no check of the
// boot sector's geometry against the image, short names only.
const std::string mtoolsEnvironment = "MTOOLSRC=/dev/null MTOOLS_SKIP_CHECK=1 MTOOLS_NO_VFAT=1 ";

std::string Target(const VolumeFile& v) {
    return "-i " + Quote(v.image.string() + "@@" + std::to_string(v.firstSector * sectorBytes));
}

// Copies `count` sectors of `from`, beginning at sector `first`, into a new
// sparse file.
void ExtractSparse(const fs::path& from, uint64_t first, uint64_t count, const fs::path& to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    in.seekg(static_cast<std::streamoff>(first * sectorBytes));
    std::array<char, sparseBlock> block{};
    uint64_t left = count * sectorBytes;
    uint64_t at = 0;
    while (left > 0 && in) {
        const auto n = static_cast<std::streamsize>(std::min<uint64_t>(left, block.size()));
        in.read(block.data(), n);
        const std::streamsize got = in.gcount();
        if (got <= 0) {
            break;
        }
        if (!IsZero(block.data(), static_cast<size_t>(got))) {
            out.seekp(static_cast<std::streamoff>(at));
            out.write(block.data(), got);
        }
        at += static_cast<uint64_t>(got);
        left -= static_cast<uint64_t>(got);
    }
    out.close();
    fs::resize_file(to, count * sectorBytes);
}

// The value of `"key":` in a JSON line: a number, or a string with its
// escapes undone (enough for the session log's own lines).
std::optional<long long> NumberField(const std::string& line, const std::string& key, bool last = false) {
    const std::string pattern = "\"" + key + "\":";
    const size_t at = last ? line.rfind(pattern) : line.find(pattern);
    if (at == std::string::npos) {
        return std::nullopt;
    }
    size_t i = at + pattern.size();
    const bool negative = i < line.size() && line[i] == '-';
    if (negative) {
        ++i;
    }
    if (i >= line.size() || line[i] < '0' || line[i] > '9') {
        return std::nullopt;
    }
    long long value = 0;
    for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        value = value * 10 + (line[i] - '0');
    }
    return negative ? -value : value;
}

std::string StringField(const std::string& line, const std::string& key) {
    const std::string pattern = "\"" + key + "\":\"";
    const size_t at = line.find(pattern);
    if (at == std::string::npos) {
        return {};
    }
    std::string text;
    for (size_t i = at + pattern.size(); i < line.size() && line[i] != '"'; ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) {
            ++i;
            text.push_back(line[i] == 'n' ? '\n' : line[i]);
        } else {
            text.push_back(line[i]);
        }
    }
    return text;
}

}  // namespace

int Shell(const std::string& command, std::string* output, bool withErrors) {
    const std::string line = command + (withErrors ? " 2>&1" : " 2>/dev/null");
    FILE* pipe = ::popen(line.c_str(), "r");
    if (pipe == nullptr) {
        return -1;
    }
    std::array<char, 65536> buffer{};
    size_t n = 0;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
        if (output != nullptr) {
            output->append(buffer.data(), n);
        }
    }
    const int status = ::pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted.push_back(c);
        }
    }
    return quoted + "'";
}

std::string MissingTools() {
    std::string missing;
    for (const char* tool : {"mkfs.fat", "fsck.fat", "mcopy", "mmd", "mdel", "mdir"}) {
        if (Shell("command -v " + std::string(tool) + " >/dev/null") != 0) {
            missing += std::string(missing.empty() ? "" : " ") + tool;
        }
    }
    return missing;
}

ScratchDir::ScratchDir(const std::string& name) {
    std::string clean = name;
    for (char& c : clean) {
        if (c == '/' || c == ' ') {
            c = '-';
        }
    }
    path_ = fs::temp_directory_path() / ("torva-" + std::to_string(::getpid()) + "-" + clean);
    fs::remove_all(path_);
    fs::create_directories(path_);
}

ScratchDir::~ScratchDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

void SaveSparse(const std::vector<uint8_t>& bytes, const fs::path& path) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        for (size_t at = 0; at < bytes.size(); at += sparseBlock) {
            const size_t n = std::min(sparseBlock, bytes.size() - at);
            const auto* begin = bytes.data() + at;
            if (!IsZero(begin, n)) {
                out.seekp(static_cast<std::streamoff>(at));
                out.write(reinterpret_cast<const char*>(begin), static_cast<std::streamsize>(n));
            }
        }
    }
    fs::resize_file(path, bytes.size());
}

std::vector<uint8_t> LoadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes;
    if (in) {
        bytes.resize(static_cast<size_t>(fs::file_size(path)));
        in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        bytes.resize(static_cast<size_t>(in.gcount()));
    }
    return bytes;
}

int Mtools(const VolumeFile& v, const std::string& command, const std::string& arguments, std::string* output) {
    return Shell(mtoolsEnvironment + command + " " + Target(v) + " " + arguments, output);
}

std::optional<std::vector<uint8_t>> ReadFileBack(const VolumeFile& v, const std::string& path) {
    std::string bytes;
    if (Shell(mtoolsEnvironment + "mcopy -n " + Target(v) + " " + Quote("::/" + path) + " -", &bytes, false) != 0) {
        return std::nullopt;
    }
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

std::optional<FileSet> ReadAllFiles(const VolumeFile& v) {
    std::string listing;
    const int status = Shell(mtoolsEnvironment + "mdir -/ -b -a " + Target(v) + " ::/", &listing, false);
    std::vector<std::string> paths;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("::/", 0) != 0 || line.back() == '/') {
            continue;  // a directory, or no path at all
        }
        paths.push_back(line.substr(3));
    }
    if (status != 0 && paths.empty()) {
        return std::nullopt;
    }

    // One mcopy of the whole tree; only when it meets a file it cannot
    // read are the files read one by one, so that one bad file does not
    // hide the others.
    std::string templ = (fs::temp_directory_path() / "torva-files-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) {
        return std::nullopt;
    }
    const fs::path into = templ;
    FileSet files;
    if (Shell(mtoolsEnvironment + "mcopy -s -n -m " + Target(v) + " ::/ " + Quote(into.string() + "/"), nullptr) == 0) {
        for (const std::string& path : paths) {
            const fs::path host = into / path;
            if (fs::is_regular_file(host)) {
                files.emplace(path, LoadFile(host));
            }
        }
    } else {
        for (const std::string& path : paths) {
            if (auto bytes = ReadFileBack(v, path)) {
                files.emplace(path, std::move(*bytes));
            }
        }
    }
    std::error_code ignored;
    fs::remove_all(into, ignored);
    return files;
}

bool FsckClean(const VolumeFile& v, const fs::path& scratch, std::string& report) {
    const fs::path part = scratch / "fsck-volume.img";
    ExtractSparse(v.image, v.firstSector, v.sectors, part);
    report.clear();
    const int status = Shell("fsck.fat -n " + Quote(part.string()), &report);
    fs::remove(part);
    return status == 0;
}

std::vector<std::string> FsckFindings(const std::string& report) {
    std::vector<std::string> findings;
    std::istringstream lines(report);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line.rfind("fsck.fat ", 0) == 0 || line == "Leaving filesystem unchanged." ||
            line.find(" files, ") != std::string::npos) {
            continue;
        }
        if (line[0] == ' ' && !findings.empty()) {
            findings.back() += " " + line.substr(line.find_first_not_of(' '));
        } else {
            findings.push_back(line);
        }
    }
    return findings;
}

bool SessionLog::Completed(int step) const {
    return std::any_of(steps.begin(), steps.end(),
                       [&](const StepEvent& s) { return s.step == step && s.result == 0; });
}

bool SessionLog::Refused(int step) const {
    return std::any_of(steps.begin(), steps.end(),
                       [&](const StepEvent& s) { return s.step == step && s.result == -1; });
}

bool SessionLog::Showed(int message) const {
    return std::any_of(boxes.begin(), boxes.end(), [&](const BoxEvent& b) { return b.number == message; });
}

std::string SessionLog::BoxTrail() const {
    std::string trail;
    for (const BoxEvent& b : boxes) {
        if (!trail.empty()) {
            trail += ", ";
        }
        trail += std::to_string(b.number);
        if (b.type == 1) {
            trail += b.answer == 0 ? "=y" : "=n";
        }
    }
    return trail;
}

SessionLog ReadSessionLog(const fs::path& path) {
    SessionLog log;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        const std::string event = StringField(line, "event");
        if (event == "box") {
            BoxEvent b;
            b.number = static_cast<int>(NumberField(line, "number").value_or(-1));
            b.type = static_cast<int>(NumberField(line, "type").value_or(0));
            b.answer = static_cast<int>(NumberField(line, "answer", true).value_or(0));
            b.text = StringField(line, "text");
            log.boxes.push_back(std::move(b));
        } else if (event == "step") {
            log.steps.push_back(StepEvent{static_cast<int>(NumberField(line, "step").value_or(0)),
                                          static_cast<int>(NumberField(line, "result").value_or(0))});
        } else if (event == "drives") {
            log.drives.push_back(line);
        } else if (event == "write") {
            const long long count = NumberField(line, "count").value_or(0);
            log.writes += static_cast<int>(count);
            if (StringField(line, "result") != "ok") {
                log.failedWrites += static_cast<int>(count);
            }
        } else if (event == "restart") {
            log.restart = true;
        } else if (event == "exit") {
            log.exitStatus = static_cast<int>(NumberField(line, "status").value_or(-1));
        }
    }
    return log;
}

WizardRun RunWizard(const fs::path& image, const std::string& keys, const fs::path& logFile) {
    WizardRun run;
    std::ostringstream out, err;
    run.status = host::RunHost(
        {"--headless", "--disk", image.string(), "--keys", keys, "--log", logFile.string()}, out, err);
    run.out = out.str();
    run.err = err.str();
    run.log = ReadSessionLog(logFile);
    return run;
}

std::vector<uint8_t> PatternBytes(const std::string& seed, size_t size) {
    // A small linear congruential generator seeded from the name, so that
    // every file differs from every other and from a cluster of zeros.
    uint32_t state = 2166136261u;
    for (char c : seed) {
        state = (state ^ static_cast<uint8_t>(c)) * 16777619u;
    }
    std::vector<uint8_t> bytes(size);
    for (uint8_t& b : bytes) {
        state = state * 1103515245u + 12345u;
        b = static_cast<uint8_t>(state >> 16);
    }
    return bytes;
}

}  // namespace corpus
