#include "host/data_digest.h"

#include <array>
#include <fstream>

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
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return false;
    }
    Sha256 sha;
    std::array<char, 65536> chunk{};
    while (file) {
        file.read(chunk.data(), chunk.size());
        sha.Update(reinterpret_cast<const uint8_t*>(chunk.data()), static_cast<size_t>(file.gcount()));
    }
    if (file.bad()) {
        return false;
    }
    digest = sha.Finish();
    return true;
}

}  // namespace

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
