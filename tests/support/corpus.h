// Repairs judged by outside tools: disk image files with one FAT volume,
// the volume as mtools reads it (every file, byte for byte) and as
// fsck.fat judges it, a headless run of the whole wizard on the image, and
// the session log of that run read back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corpus {

namespace fs = std::filesystem;

// Writes the bytes as a sparse file: blocks of zeros become holes, so that
// a disk image of a hundred megabytes costs what its data costs.
void SaveSparse(const std::vector<uint8_t>& bytes, const fs::path& path);

// A FAT volume inside a disk image file.
struct VolumeFile {
    fs::path image;
    uint64_t firstSector = 0;
    uint32_t sectors = 0;
};

// Runs an mtools command (mcopy, mmd, mdel, mdir, ...) on the volume, with
// short names only and no configuration file: `arguments` follow the image
// option, "::/" paths name the volume.
int MtoolsOn(const VolumeFile& v, const std::string& command, const std::string& arguments, std::string& output);

// Every file of the volume (hidden and system files included, no
// directories) with its bytes, as mtools reads them; keys are paths from
// the root without a leading slash ("DIR/SUB/A.TXT").  A file mtools lists
// but cannot read is missing from the map.  Nothing when the volume cannot
// be listed at all.
using FileSet = std::map<std::string, std::vector<uint8_t>>;
std::optional<FileSet> ReadAllFiles(const VolumeFile& v);
std::optional<std::vector<uint8_t>> ReadFileBack(const VolumeFile& v, const std::string& path);

// fsck.fat -n on the volume (copied out of the image): true when it finds
// nothing to change; `report` holds what it printed.
bool FsckClean(const VolumeFile& v, const fs::path& scratch, std::string& report);
// `fsck.fat -a -w` on a copy of the volume, the file `repaired` (made
// anew): its exit status and what it printed.  The copy is left for
// reading back (a VolumeFile of it starts at sector 0).
int FsckRepair(const VolumeFile& v, const fs::path& repaired, std::string& report);
// The findings of an fsck.fat report, without its banner and summary: each
// line that names something, with the indented lines below it joined on.
std::vector<std::string> FsckFindings(const std::string& report);

// What a run of the wizard left in its session log.
struct BoxEvent {
    int number = -1;
    int type = 0;
    int answer = 0;
    std::string text;
};
struct StepEvent {
    int step = 0;
    int result = 0;
};
struct SessionLog {
    std::vector<BoxEvent> boxes;
    std::vector<StepEvent> steps;
    std::vector<std::string> drives;  // the `drives` lines as written
    int writes = 0;                   // sectors written, by `write` events
    int failedWrites = 0;
    // The sectors of each `write` event: its disk, first LBA and count.
    struct Written {
        int disk = 0;
        uint64_t lba = 0;
        uint64_t count = 0;
    };
    std::vector<Written> written;
    bool restart = false;
    std::optional<int> exitStatus;   // of the `exit` event
    bool Completed(int step) const;  // a `step` event with result 0
    bool Refused(int step) const;    // a `step` event with result -1
    bool Showed(int message) const;
    // "5, 33=n, 20, ..." : every box number, questions with their answer.
    std::string BoxTrail() const;
};
SessionLog ReadSessionLog(const fs::path& path);
// The same from the lines of a log (JSON objects), as a test machine keeps them.
SessionLog ParseSessionLog(const std::vector<std::string>& lines);

struct WizardRun {
    int status = -1;
    std::string out, err;
    SessionLog log;
};
// The whole program, headless, in this process, on the one disk `image`
// with the scripted keys (tokens separated by commas).
WizardRun RunWizard(const fs::path& image, const std::string& keys, const fs::path& logFile);

}  // namespace corpus
