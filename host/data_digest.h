// The data files (TORVAXMS.GRP, .DAT and .IDX) checked against the SHA-256
// digests of the files this build made, before the program reads them: a
// damaged file or one of another build would show wrong texts in the boxes.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace host {

struct DataFileDigest {
    std::string_view name;    // the DOS file name
    std::string_view sha256;  // 64 lower-case hexadecimal digits
};

// The digests of the data files the build made (and the install copies).
std::span<const DataFileDigest> BuiltDataFiles();

// Checks each file of `expected` that the program would open in `dir`.
// Returns a line for the user for each file that differs or cannot be
// read, naming it; a missing file is left to the program's own reports.
std::vector<std::string> CheckDataFiles(const std::string& dir, std::span<const DataFileDigest> expected);

}  // namespace host
