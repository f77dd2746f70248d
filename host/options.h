// The host's command line:
//
//     torvalite [machine options] [--] [program arguments]
//
// Every machine option begins with "--"; the first argument that does not,
// and everything after "--", is the DOS command line handed to the
// program's own main.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/disk.h"
#include "platform/machine.h"

namespace host {

inline constexpr std::string_view versionText = "torvalite 1.0";

// Where scripted input comes from, in the order the options were given.
struct ScriptSource {
    bool file = false;  // --script FILE; otherwise --keys LIST
    std::string text;   // the list, or the file's path
};

struct HostOptions {
    pc::MachineConfig machine;
    pc::DiskOptions disks;
    bool headless = false;
    int scale = 2;
    std::vector<ScriptSource> scripts;
    std::string shotsDir;
    std::string logFile;
    std::string reportFile;       // --report FILE: the closing report as JSON
    uint64_t quitAfterWrite = 0;  // --quit-after-write N (tests); 0: never
    std::string undoFile;         // --undo FILE: restore a journal instead of a run
    bool force = false;           // --force: the undo goes over damage and later changes
    bool help = false;
    bool version = false;
    std::vector<std::string> programArguments;
};

struct ParseResult {
    bool ok = false;
    std::string error;  // for the user, without the program name
};

// The options of `arguments` (the command line without argument 0).  The
// DOS current directory defaults to `defaultDataDir`.
[[nodiscard]] ParseResult ParseOptions(const std::vector<std::string>& arguments, HostOptions& options,
                                       const std::string& defaultDataDir);

// The text of --help.
[[nodiscard]] std::string HelpText();
// The man page, torvalite(1), made from the same option table.
[[nodiscard]] std::string ManPage();

}  // namespace host
