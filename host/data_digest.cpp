/*
 * Hashes each listed data file found in a folder and compares the result with a digest table
 * compiled into the program. CheckDataFiles resolves the name to a path, FileDigest streams the
 * file through SHA-256, and a mismatch or read failure becomes one line of text; an empty result
 * means that no file found was refused.
 */
#include "host/data_digest.h"

#include <array>
#include <cstdio>
#include <memory>

#include "host/sha256.h"
#include "platform/machine.h"

namespace host {

namespace {

// {"NAME", "digest"} rows written by the build after it made the files.
constexpr DataFileDigest builtDataFiles[] = {
#include "data_digests.inc"
};

// The SHA-256 of a whole file; false when it cannot be read to its end.
bool FileDigest(const std::string& path, Sha256Digest& digest) {
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rbe"), &::fclose);
    if (!file) {
        return false;
    }
    Sha256 sha;
    std::array<uint8_t, 16384> chunk{};
    size_t n = 0;
    while ((n = std::fread(chunk.data(), 1, chunk.size(), file.get())) > 0) {
        sha.Update(chunk.data(), n);
    }
    // fread returns 0 at the end and on an error alike; without this test a half-read file would
    // be reported as a wrong one instead of an unreadable one.
    if (std::ferror(file.get()) != 0) {
        return false;
    }
    digest = sha.Finish();
    return true;
}

}  // namespace

// The span views a static table, so it stays valid for the whole run.
std::span<const DataFileDigest> BuiltDataFiles() { return builtDataFiles; }

std::vector<std::string> CheckDataFiles(const std::string& dir, std::span<const DataFileDigest> expected) {
    std::vector<std::string> refusals;
    for (const DataFileDigest& row : expected) {
        const std::string name(row.name);
        const std::filesystem::path path = pc::FindDosFile(dir, name.c_str());
        if (path.empty()) {
            continue;
        }
        Sha256Digest digest{};
        if (!FileDigest(path.string(), digest)) {
            refusals.push_back(path.string() + ": cannot be read");
        } else if (HexDigest(digest) != row.sha256) {
            refusals.push_back(path.string() +
                               ": not the data file this build made (damaged, or from another build);"
                               " use the data files of this build or install");
        }
    }
    return refusals;
}

}  // namespace host
