/*
 * Runs outside programs through the shell and hands back their exit status and output. The
 * wrappers build a command line with quoted paths and pass it to RunCommand. Sectors come in as
 * units of 512 bytes and are converted to what each tool counts in: bytes for mtools, logical
 * sectors and 1 KiB blocks for mkfs.fat.
 */
#include "tests/support/outside_tools.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>

#include "tests/support/files.h"

namespace test {

int RunCommand(const std::string& command, std::string& output) {
    output.clear();
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return -1;
    }
    char buffer[4096];
    size_t n = 0;
    // Reads to the end before pclose, so the command is not cut off while still writing.
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        output.append(buffer, n);
    }
    const int status = ::pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool HaveTools(const std::string& names) {
    std::string out;
    // `names` stays unquoted so that the shell splits it at the spaces.
    return RunCommand("for t in " + names + "; do command -v $t || exit 1; done", out) == 0;
}

// The path must not contain a single quote, which would end the quoting early.
std::string Quote(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

int FsckFat(const std::filesystem::path& volume, std::string& output) {
    return RunCommand("fsck.fat -n " + Quote(volume), output);
}

int FsckFatPartition(std::span<const uint8_t> disk, uint64_t firstSector, uint64_t sectors,
                     const std::filesystem::path& volume, std::string& output) {
    WriteBytes(volume, disk.subspan(firstSector * 512, sectors * 512));
    return FsckFat(volume, output);
}

std::string MtoolsImage(const std::filesystem::path& image, uint64_t firstSector) {
    if (firstSector == 0) {
        return "-i " + Quote(image);
    }
    return "-i " + Quote(image.string() + "@@" + std::to_string(firstSector * 512));
}

int Mtools(const std::string& commandLine, std::string& output) {
    return RunCommand(MtoolsEnvironment + commandLine, output);
}

int MtoolsPut(const std::filesystem::path& image, uint64_t firstSector, const std::string& path,
              std::span<const uint8_t> bytes, const std::filesystem::path& staging, std::string& output) {
    const std::string volume = MtoolsImage(image, firstSector) + " ";
    // The prefix alone marks a directory; empty `bytes` still make a file.
    if (path.rfind("::/", 0) == 0) {
        return Mtools("mmd " + volume + path, output);
    }
    WriteBytes(staging, bytes);
    return Mtools("mcopy " + volume + Quote(staging) + " ::/" + path, output);
}

int MkfsFatAt(const std::filesystem::path& image, uint64_t firstSector, uint64_t sectors, const std::string& options,
              std::string& output) {
    // mkfs.fat counts its offset and hidden sectors in the logical sectors
    // of the volume, which -S makes larger than 512 bytes.
    uint64_t logicalSector = 512;
    // Found only when written with a space, as in "-S 4096".
    if (const size_t at = options.find("-S "); at != std::string::npos) {
        logicalSector = std::strtoull(options.c_str() + at + 3, nullptr, 10);
    }
    // Sector 2048 with -S 4096 gives 256. The division drops any remainder, so the start must lie
    // on a logical sector.
    const std::string first = std::to_string(firstSector * 512 / logicalSector);
    return RunCommand("mkfs.fat " + options + " -h " + first + " --offset=" + first + " " + Quote(image) + " " +
                          std::to_string(sectors / 2),
                      output);
}

}  // namespace test
