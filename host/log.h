// The session log of --log: one JSON object a line, its first field
// `event`.  The program's own events (and the disks' `write` events) arrive
// as finished JSON text through the machine's log sink; the host adds
// `start`, `exit` and `restart`.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace host {

class SessionLog {
public:
    // Creates (or empties) the log file.  Null with an error text on failure.
    static std::unique_ptr<SessionLog> Open(const std::string& path, std::string& error);
    ~SessionLog();
    SessionLog(const SessionLog&) = delete;
    SessionLog& operator=(const SessionLog&) = delete;

    // One event, already JSON text of one object.  Every event goes out at
    // once, but for a disk's `write` events, which come one a sector
    // written: those are gathered and go out together, in whole lines, with
    // the next other event, at Flush, or when many are held.
    void Write(const std::string& json);
    // Sends out the `write` events gathered.  The run calls it whenever the
    // program waits for input or has been at work for a while, so that no
    // line is held back longer than that.
    void Flush();

    void Start(const std::vector<std::string>& programArguments, const std::vector<std::string>& disks);
    void Exit(int status);
    void Restart();

    // False once a line could not be written.
    bool Healthy() const { return healthy_; }
    const std::string& Path() const { return path_; }

private:
    SessionLog(std::FILE* file, std::string path) : file_(file), path_(std::move(path)) {}

    std::FILE* file_;
    std::string path_;
    std::string held_;  // whole lines of `write` events not yet sent out
    bool healthy_ = true;
};

}  // namespace host
