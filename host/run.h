// One run of the host: the emulated PC built from the options, the disks
// attached, the program's main run on it, and the way the run ended turned
// into the process's exit status.
#pragma once

#include <string>
#include <vector>

#include "host/options.h"
#include "host/text_out.h"

namespace host {

// Exit statuses of the host itself; the program's own statuses pass through.
namespace status {
constexpr int Failure = 1;         // data files not of this build, an undo that could not be done, an internal error
constexpr int Usage = 2;           // a bad command line, a refused disk, a file that cannot be opened
constexpr int InputExhausted = 3;  // a headless run's input script ran out
constexpr int StepFailed = 5;      // a writing step failed or was refused, and the run ended there
}  // namespace status

// Runs the host with the command line `arguments` (without argument 0).
// The program's standard output goes to `out`, the host's messages to
// `err`; `errIsTerminal` when `err` is a terminal, where a headless run
// shows its progress windows as one updating line.  Returns the exit
// status.
[[nodiscard]] int RunHost(const std::vector<std::string>& arguments, TextOut out, TextOut err,
                          bool errIsTerminal = false);

// The same with options already parsed.
[[nodiscard]] int Run(const HostOptions& options, TextOut out, TextOut err, bool errIsTerminal = false);

// Where the data files are read without --data-dir: beside an installed
// program (../share/torvalite from its own folder) when they are there,
// else the build's data folder.
[[nodiscard]] std::string DefaultDataDir();

}  // namespace host
