#include "host/run.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>

#include "app/main.h"
#include "host/data_digest.h"
#include "host/exclusive.h"
#include "host/log.h"
#include "host/progress_line.h"
#include "host/quit.h"
#include "host/read_file.h"
#include "host/report.h"
#include "host/script.h"
#include "host/window.h"
#include "platform/disk.h"
#include "platform/journal.h"
#include "platform/machine.h"

namespace host {

namespace {

bool LoadScripts(const HostOptions& options, std::vector<ScriptItem>& items, TextOut err) {
    for (const ScriptSource& source : options.scripts) {
        std::string text = source.text;
        std::string error;
        if (source.file && !ReadWholeFile(source.text, text, error)) {
            err << "torvalite: cannot read the script " << source.text << ": " << error << "\n";
            return false;
        }
        if (!ParseScript(text, items, error)) {
            err << "torvalite: " << (source.file ? "--script " + source.text : std::string("--keys")) << ": " << error
                << "\n";
            return false;
        }
    }
    return true;
}

enum class Ending { Exit, Restart };

// The run's input feed, which first sends out the session log's gathered
// lines each time the program waits for input or has been at work for a
// while: a log is never behind the run by more than that.
class LogFlushingFeed : public pc::InputFeed {
public:
    LogFlushingFeed(pc::InputFeed& feed, SessionLog* log) : feed_(feed), log_(log) {}
    void Waiting(pc::Emulator& machine) override {
        Flush();
        feed_.Waiting(machine);
    }
    void ButtonHeld(pc::Emulator& machine) override {
        Flush();
        feed_.ButtonHeld(machine);
    }
    void Busy(pc::Emulator& machine) override {
        Flush();
        feed_.Busy(machine);
    }

private:
    void Flush() {
        if (log_ != nullptr) {
            log_->Flush();
        }
    }

    pc::InputFeed& feed_;
    SessionLog* log_;
};

// The program's main as DOS starts it: argument 0 is its name.  Whatever
// ends the run (DOS function 4Ch, INT 19h, input that ran out, a closed
// window) becomes the exit status here, so that a run can be made again
// in the same process.
int RunProgram(const std::vector<std::string>& arguments, Ending& ending, TextOut err) {
    std::vector<std::string> store;
    store.reserve(arguments.size() + 1);
    store.emplace_back("TORVALITE.EXE");
    store.insert(store.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : store) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    ending = Ending::Exit;
    try {
        return dos::main(static_cast<int>(store.size()), argv.data());
    } catch (const pc::ProgramExit& exit) {
        return exit.status;
    } catch (const pc::MachineRestart&) {
        ending = Ending::Restart;
        return 0;
    } catch (const pc::InputExhausted&) {
        err << "input script exhausted\n";
        return status::InputExhausted;
    } catch (const std::exception& e) {
        err << "torvalite: internal error: " << e.what() << "\n";
        return status::Failure;
    }
}

// The data files and the disks checked before the machine is built: false
// with the exit status in `refused` when the run is refused.
bool CheckStart(const HostOptions& options, TextOut err, int& refused) {
    const std::vector<std::string> damaged = CheckDataFiles(options.machine.dataDir, BuiltDataFiles());
    for (const std::string& line : damaged) {
        err << "torvalite: " << line << "\n";
    }
    if (!damaged.empty()) {
        refused = status::Failure;
        return false;
    }
    std::vector<std::string> paths;
    for (const pc::DiskSpec& disk : options.disks.disks) {
        paths.push_back(disk.path);
    }
    // The files the run writes, checked before any of them is opened or
    // emptied: a dry run keeps no journal.
    std::vector<RunFile> files;
    if (!options.disks.journal.empty() && !options.disks.dryRun) {
        files.push_back(RunFile{"--journal", options.disks.journal});
    }
    if (!options.logFile.empty()) {
        files.push_back(RunFile{"--log", options.logFile});
    }
    if (!options.reportFile.empty()) {
        files.push_back(RunFile{"--report", options.reportFile});
    }
    const DiskCheck disks = CheckDisks(paths, options.disks.dryRun, KernelViews{}, files);
    if (!disks.refusal.empty()) {
        err << "torvalite: " << disks.refusal << "\n";
        refused = status::Usage;
        return false;
    }
    for (const std::string& note : disks.notes) {
        err << "torvalite: " << note << "\n";
    }
    return true;
}

}  // namespace

std::string DefaultDataDir() {
    std::error_code ec;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        const std::filesystem::path installed = program.parent_path().parent_path() / "share" / "torvalite";
        if (std::filesystem::is_regular_file(installed / "TORVAXMS.DAT", ec)) {
            return installed.string();
        }
    }
    return TORVA_DEFAULT_DATA_DIR;
}

int RunHost(const std::vector<std::string>& arguments, TextOut out, TextOut err, bool errIsTerminal) {
    HostOptions options;
    const ParseResult parsed = ParseOptions(arguments, options, DefaultDataDir());
    if (!parsed.ok) {
        err << "torvalite: " << parsed.error << "\nTry 'torvalite --help'.\n";
        return status::Usage;
    }
    return Run(options, out, err, errIsTerminal);
}

int Run(const HostOptions& options, TextOut out, TextOut err, bool errIsTerminal) {
    if (options.help) {
        out << HelpText();
        return 0;
    }
    if (options.version) {
        out << versionText << "\n";
        return 0;
    }
    if (!options.undoFile.empty()) {
        // An undo writes its disks as a run does: not under a mounted file system.
        const pc::UndoResult undo =
            pc::UndoJournal(options.undoFile, pc::UndoOptions{options.force},
                            [](const std::vector<std::string>& disks) { return UndoRefusal(disks, KernelViews{}); });
        if (!undo.warning.empty()) {
            err << "torvalite: " << undo.warning << "\n";
        }
        if (!undo.ok) {
            err << "torvalite: " << undo.error << "\n";
            return status::Failure;
        }
        out << "restored " << undo.restored << (undo.restored == 1 ? " sector" : " sectors") << " from "
            << options.undoFile << "\n";
        return 0;
    }

    std::vector<ScriptItem> items;
    if (!LoadScripts(options, items, err)) {
        return status::Usage;
    }
    if (!options.shotsDir.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(options.shotsDir, ec);
        if (ec || !std::filesystem::is_directory(options.shotsDir)) {
            err << "torvalite: cannot make the shots folder " << options.shotsDir << ": "
                << (ec ? ec.message() : std::string("not a folder")) << "\n";
            return status::Usage;
        }
    }
    if (int refused = 0; !CheckStart(options, err, refused)) {
        return refused;
    }
    std::unique_ptr<ReportFile> reportFile;
    if (!options.reportFile.empty()) {
        std::string error;
        reportFile = ReportFile::Open(options.reportFile, error);
        if (!reportFile) {
            err << "torvalite: " << error << "\n";
            return status::Usage;
        }
    }
    const auto writeReport = [&](const RunSummary& summary) {
        if (std::string error; reportFile && !reportFile->Write(ReportJson(summary) + "\n", error)) {
            err << "torvalite: " << error << "\n";
        }
    };
    std::vector<std::string> diskPaths;
    for (const pc::DiskSpec& disk : options.disks.disks) {
        diskPaths.push_back(disk.path);
    }
    // The report file has been emptied for this run: a refusal from here
    // on is what it reports.
    const auto refuse = [&](const std::string& why) {
        err << "torvalite: " << why << "\n";
        RunSummary refused;
        refused.diskPaths = diskPaths;
        refused.dryRun = options.disks.dryRun;
        refused.refusal = why;
        refused.exitStatus = status::Usage;
        writeReport(refused);
        return status::Usage;
    };
    std::unique_ptr<SessionLog> log;
    if (!options.logFile.empty()) {
        std::string error;
        log = SessionLog::Open(options.logFile, error);
        if (!log) {
            return refuse(error);
        }
        // Its first line goes out now, so that a log that cannot be written
        // stops the run before a disk is opened, not at its end.
        log->Start(options.programArguments, diskPaths);
        if (!log->Healthy()) {
            return refuse("cannot write the session log " + options.logFile + ": " + std::strerror(errno));
        }
    }
    // SIGINT, SIGTERM and SIGHUP wait for the program's next wait from here on,
    // in the window's threads too.
    QuitSignals signals;
    pc::Emulator machine(options.machine);
    if (const std::string error = pc::AttachDisks(machine, options.disks); !error.empty()) {
        if (log) {
            log->Exit(status::Usage);
        }
        return refuse(error);
    }
    std::unique_ptr<Window> window;
    if (!options.headless) {
        std::string why;
        window = Window::Open(options.scale, why);
        if (!window && !why.empty()) {
            err << "torvalite: no window (" << why << "); running headless\n";
        }
    }

    ScriptFeed feed(std::move(items), options.shotsDir, window.get(), err, &signals);
    LogFlushingFeed input(feed, log.get());
    machine.SetInputFeed(&input);
    machine.SetConsoleSink([&out](std::string_view text) {
        out.Write(text);
        out.Flush();
    });
    ProgressLine progress(err, errIsTerminal && window == nullptr);
    machine.SetNoticeSink([&err, &progress](std::string_view text) {
        progress.End();
        err << "torvalite: " << text << "\n";
    });
    RunReport report;
    bool quitHookFired = false;
    machine.SetLogSink([&](const std::string& line) {
        progress.Event(line);
        // A percentage is a moment of a progress window on the screen, not
        // an event of the session.
        if (line.starts_with("{\"event\":\"percent\"")) {
            return;
        }
        if (log) {
            log->Write(line);
        }
        report.Event(line);
        // The partition sectors are read while they are still as the walk
        // read them: STEP 1 has just ended and no step has written yet.
        if (line.starts_with("{\"event\":\"drives\"")) {
            report.ReadPartitionEntries(machine);
        }
        if (line.starts_with("{\"event\":\"box\"")) {
            feed.BoxShown();
        }
        // The test hook: the quit request a closed window or SIGTERM
        // makes, at a chosen point of the writing.
        if (options.quitAfterWrite != 0 && !quitHookFired && report.WriteEvents() >= options.quitAfterWrite) {
            quitHookFired = true;
            if (window) {
                window->RequestClose();
            } else {
                ::raise(SIGTERM);
            }
        }
    });

    Ending ending = Ending::Exit;
    int result = 0;
    {
        pc::PcBinding binding(machine);
        result = RunProgram(options.programArguments, ending, err);
    }
    machine.SetInputFeed(nullptr);
    machine.FlushWriteEvent();
    progress.End();
    if (const std::string error = pc::FinishJournal(machine); !error.empty()) {
        err << "torvalite: " << error << "\n";
    }
    if (result == 0 && ending == Ending::Exit && report.StepFailed()) {
        result = status::StepFailed;
    }
    const RunSummary summary =
        report.Summarise(machine, diskPaths, options.disks.dryRun, options.disks.journal, result);
    // A run on disks ends with what it found and did to them.
    if (!diskPaths.empty()) {
        err << ReportText(summary);
    }
    writeReport(summary);
    if (log) {
        if (ending == Ending::Restart) {
            log->Restart();
        } else {
            log->Exit(result);
        }
        if (!log->Healthy()) {
            err << "torvalite: the session log " << log->Path() << " could not be written completely\n";
        }
    }
    return result;
}

}  // namespace host
