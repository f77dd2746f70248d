/*
 * Puts a FAT volume inside a disk image before mtools and fsck.fat, and runs the wizard on such an
 * image and turns its session log into lists a test can query. mtools works on the volume in
 * place, while fsck.fat gets a sparse copy cut out of the image. Log lines are picked apart by
 * plain text search rather than by a JSON parser, so they must have the compact form the search
 * patterns expect. Reading a file tree tries one bulk copy first and falls back to single files.
 */
#include "tests/support/corpus.h"

#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "host/run.h"
#include "tests/support/files.h"
#include "tests/support/outside_tools.h"

namespace corpus {

namespace {

constexpr uint64_t sectorBytes = 512;
constexpr size_t sparseBlock = 4096;
constexpr std::array<uint8_t, sparseBlock> zeroBlock{};

// n must not exceed sparseBlock, the size of the zero block compared against.
bool IsZero(const void* bytes, size_t n) { return std::memcmp(bytes, zeroBlock.data(), n) == 0; }

// Beside the shared mtools environment: no configuration file of the
// user's, and short names only, as the program's volumes hold them.
const std::string mtoolsOptions = "MTOOLSRC=/dev/null MTOOLS_NO_VFAT=1 ";

std::string Target(const VolumeFile& v) { return test::MtoolsImage(v.image, v.firstSector); }

// Copies `count` sectors of `from`, beginning at sector `first`, into a new
// sparse file.
void ExtractSparse(const fs::path& from, uint64_t first, uint64_t count, const fs::path& to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    in.seekg(static_cast<std::streamoff>(first * sectorBytes));
    std::array<char, sparseBlock> block{};
    uint64_t left = count * sectorBytes;
    uint64_t at = 0;
    // A read that meets the end of the image fails the stream but still delivers its last bytes
    // through gcount, so they are kept before the loop stops.
    while (left > 0 && in) {
        const auto n = static_cast<std::streamsize>(std::min<uint64_t>(left, block.size()));
        in.read(block.data(), n);
        const std::streamsize got = in.gcount();
        if (got <= 0) {
            break;
        }
        // Zero blocks are passed over while `at` moves on. With data in blocks 0 and 2, the second
        // write seeks to 8192 and leaves a hole from 4096 to 8191.
        if (!IsZero(block.data(), static_cast<size_t>(got))) {
            out.seekp(static_cast<std::streamoff>(at));
            out.write(block.data(), got);
        }
        at += static_cast<uint64_t>(got);
        left -= static_cast<uint64_t>(got);
    }
    out.close();
    // Sets the full length even if the last blocks were zeros or the image ended early. The stream
    // is closed first, so that no buffered block is still to come.
    fs::resize_file(to, count * sectorBytes);
}

// The value of `"key":` in a JSON line: a number, or a string with its
// escapes undone (enough for the session log's own lines).
std::optional<long long> NumberField(const std::string& line, const std::string& key, bool last = false) {
    const std::string pattern = "\"" + key + "\":";
    // `last` takes the final occurrence of the key instead of the first; ParseSessionLog asks for
    // that with a box's answer.
    const size_t at = last ? line.rfind(pattern) : line.find(pattern);
    if (at == std::string::npos) {
        return std::nullopt;
    }
    size_t i = at + pattern.size();
    const bool negative = i < line.size() && line[i] == '-';
    if (negative) {
        ++i;
    }
    // The number must follow the colon directly: a space, a quote or null there gives no value,
    // and the caller picks the default.
    if (i >= line.size() || line[i] < '0' || line[i] > '9') {
        return std::nullopt;
    }
    long long value = 0;
    for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        value = value * 10 + (line[i] - '0');
    }
    return negative ? -value : value;
}

// Gives an empty string both for a missing key and for an empty value, so callers cannot tell the
// two apart.
std::string StringField(const std::string& line, const std::string& key) {
    const std::string pattern = "\"" + key + "\":\"";
    const size_t at = line.find(pattern);
    if (at == std::string::npos) {
        return {};
    }
    std::string text;
    for (size_t i = at + pattern.size(); i < line.size() && line[i] != '"'; ++i) {
        // Stepping over the backslash keeps an escaped quote from ending the string. Apart from
        // \n, an escape yields the character after the backslash.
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
    // The stream's scope has ended, so everything is written. For 10000 bytes with data only in
    // the first block the file is 4096 long until this call brings it to 10000.
    fs::resize_file(path, bytes.size());
}

// `arguments` go into the shell command as they stand, so a host path in them must already be
// quoted, as ReadAllFiles does.
int MtoolsOn(const VolumeFile& v, const std::string& command, const std::string& arguments, std::string& output) {
    return test::Mtools(mtoolsOptions + command + " " + Target(v) + " " + arguments, output);
}

std::optional<std::vector<uint8_t>> ReadFileBack(const VolumeFile& v, const std::string& path) {
    // The file's bytes on standard output, mcopy's complaints kept out of them.
    std::string bytes;
    // The target "-" makes mcopy write to standard output. The redirection sits inside the braces
    // and so belongs to mcopy itself, whatever is done with the output of the group.
    if (test::RunCommand("{ " + test::MtoolsEnvironment + mtoolsOptions + "mcopy -n " + Target(v) + " " +
                             test::Quote("::/" + path) + " - 2>/dev/null; }",
                         bytes) != 0) {
        // Failure gives no value, while an empty file gives an empty vector.
        return std::nullopt;
    }
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

std::optional<FileSet> ReadAllFiles(const VolumeFile& v) {
    std::string listing;
    const int status = MtoolsOn(v, "mdir", "-/ -b -a ::/", listing);
    std::vector<std::string> paths;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        // The prefix test comes first and also rules out empty lines, for which back() would be
        // undefined. "::/DIR/" is skipped, and "::/DIR/A.TXT" becomes "DIR/A.TXT".
        if (line.rfind("::/", 0) != 0 || line.back() == '/') {
            continue;  // a directory, or no path at all
        }
        paths.push_back(line.substr(3));
    }
    // A listing that failed halfway still counts with the paths it gave; success without paths
    // yields an empty set.
    if (status != 0 && paths.empty()) {
        return std::nullopt;
    }

    // One mcopy of the whole tree; only when it meets a file it cannot
    // read are the files read one by one, so that one bad file does not
    // hide the others.
    std::string templ = (fs::temp_directory_path() / "torva-files-XXXXXX").string();
    // mkdtemp replaces the X's in place, so `templ` holds the real directory name afterwards.
    if (::mkdtemp(templ.data()) == nullptr) {
        return std::nullopt;
    }
    const fs::path into = templ;
    FileSet files;
    std::string out;
    if (MtoolsOn(v, "mcopy", "-s -n -m ::/ " + test::Quote(into.string() + "/"), out) == 0) {
        for (const std::string& path : paths) {
            const fs::path host = into / path;
            // A listed path that did not arrive as a regular file is left out of the result.
            if (fs::is_regular_file(host)) {
                files.emplace(path, test::ReadBytes(host));
            }
        }
    } else {
        for (const std::string& path : paths) {
            if (auto bytes = ReadFileBack(v, path)) {
                files.emplace(path, std::move(*bytes));
            }
        }
    }
    // The bytes are already in memory, so a failed cleanup does not spoil the result.
    std::error_code ignored;
    fs::remove_all(into, ignored);
    return files;
}

// The copy has a fixed name, the same one FsckBigDisk uses, so calls running at the same time need
// separate scratch directories.
bool FsckClean(const VolumeFile& v, const fs::path& scratch, std::string& report) {
    const fs::path part = scratch / "fsck-volume.img";
    ExtractSparse(v.image, v.firstSector, v.sectors, part);
    const int status = test::FsckFat(part, report);
    fs::remove(part);
    return status == 0;
}

// The status is passed on as it is, because fsck.fat also exits with 1 when it found errors and
// corrected them; nonzero alone does not mean the repair failed.
int FsckRepair(const VolumeFile& v, const fs::path& repaired, std::string& report) {
    ExtractSparse(v.image, v.firstSector, v.sectors, repaired);
    return test::RunCommand("fsck.fat -a -w " + test::Quote(repaired), report);
}

std::vector<std::string> FsckFindings(const std::string& report) {
    std::vector<std::string> findings;
    std::istringstream lines(report);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line.rfind("fsck.fat ", 0) == 0 || line == "Leaving filesystem unchanged." ||
            line.find(" files, ") != std::string::npos) {
            continue;
        }
        // "A" followed by "  B" becomes the single finding "A B". An indented line with no finding
        // before it starts one of its own, as there is nothing to join it to.
        if (line[0] == ' ' && !findings.empty()) {
            findings.back() += " " + line.substr(line.find_first_not_of(' '));
        } else {
            findings.push_back(line);
        }
    }
    return findings;
}

// One successful event is enough, so a step that was refused once and completed another time
// satisfies both Completed and Refused.
bool SessionLog::Completed(int step) const {
    return std::any_of(steps.begin(), steps.end(), [&](const StepEvent& s) { return s.step == step && s.result == 0; });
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
        // Only boxes of type 1 show an answer, where 0 is yes and any other value no.
        if (b.type == 1) {
            trail += b.answer == 0 ? "=y" : "=n";
        }
    }
    return trail;
}

// A log that cannot be opened yields no lines and thus an empty SessionLog, with exitStatus unset.
SessionLog ReadSessionLog(const fs::path& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(std::move(line));
    }
    return ParseSessionLog(lines);
}

// Events keep their order within each list, but not between lists. Lines with an unknown or
// missing event are passed over.
SessionLog ParseSessionLog(const std::vector<std::string>& lines) {
    SessionLog log;
    for (const std::string& line : lines) {
        const std::string event = StringField(line, "event");
        if (event == "box") {
            BoxEvent b;
            b.number = static_cast<int>(NumberField(line, "number").value_or(-1));
            b.type = static_cast<int>(NumberField(line, "type").value_or(0));
            b.answer = static_cast<int>(NumberField(line, "answer", true).value_or(0));
            b.text = StringField(line, "text");
            log.boxes.push_back(std::move(b));
        } else if (event == "step") {
            // A missing result is taken as 0, which Completed counts as success.
            log.steps.push_back(StepEvent{static_cast<int>(NumberField(line, "step").value_or(0)),
                                          static_cast<int>(NumberField(line, "result").value_or(0))});
        } else if (event == "drives") {
            log.drives.push_back(line);
        } else if (event == "write") {
            const long long count = NumberField(line, "count").value_or(0);
            // Counts are sectors, not events: writes of 8 and 3 sectors add up to 11. Failed ones
            // are included here and counted again in failedWrites.
            log.writes += static_cast<int>(count);
            log.written.push_back(SessionLog::Written{static_cast<int>(NumberField(line, "disk").value_or(0)),
                                                      static_cast<uint64_t>(NumberField(line, "lba").value_or(0)),
                                                      static_cast<uint64_t>(count)});
            // Anything but "ok", a missing result included, makes the whole count failed.
            if (StringField(line, "result") != "ok") {
                log.failedWrites += static_cast<int>(count);
            }
        } else if (event == "restart") {
            log.restart = true;
        } else if (event == "exit") {
            // -1 marks an exit event without a status; without any exit event the field stays
            // empty.
            log.exitStatus = static_cast<int>(NumberField(line, "status").value_or(-1));
        }
    }
    return log;
}

WizardRun RunWizard(const fs::path& image, const std::string& keys, const fs::path& logFile) {
    WizardRun run;
    std::ostringstream out, err;
    run.status =
        host::RunHost({"--headless", "--disk", image.string(), "--keys", keys, "--log", logFile.string()}, out, err);
    run.out = out.str();
    run.err = err.str();
    // Read only after RunHost has returned, when the run has no more events to add.
    run.log = ReadSessionLog(logFile);
    return run;
}

}  // namespace corpus
