/*
 * Writes the session log as lines of JSON, gathered in a buffer that every event passes through.
 * An event other than a disk write empties the buffer at once, which also keeps the lines in the
 * order they came. The start, exit and restart events take the same path.
 */
#include "host/log.h"

#include <cerrno>
#include <cstring>
#include <string_view>

#include "platform/seam.h"

namespace host {

namespace {
// A disk's `write` events are held up to about this many bytes (some two
// hundred lines) before they go out.
constexpr size_t heldBytes = 16 * 1024;
// Compared as exact text, so an event is held only if `event` comes first and no spaces are added.
constexpr std::string_view writeEventOpening = "{\"event\":\"write\"";

std::string JsonArray(const std::vector<std::string>& texts) {
    std::string out = "[";
    for (size_t i = 0; i < texts.size(); ++i) {
        out += (i ? "," : "") + pc::LogRecord::Quote(texts[i]);
    }
    return out + "]";
}
}  // namespace

std::unique_ptr<SessionLog> SessionLog::Open(const std::string& path, std::string& error) {
    std::FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr) {
        error = "cannot write the session log " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    return std::unique_ptr<SessionLog>(new SessionLog(file, path));
}

SessionLog::~SessionLog() {
    // Held lines must go out before the file is closed.
    Flush();
    std::fclose(file_);
}

void SessionLog::Write(const std::string& json) {
    held_ += json;
    held_ += '\n';
    if (!json.starts_with(writeEventOpening) || held_.size() >= heldBytes) {
        Flush();
    }
}

void SessionLog::Flush() {
    if (held_.empty()) {
        return;
    }
    if (std::fwrite(held_.data(), 1, held_.size(), file_) != held_.size() || std::fflush(file_) != 0) {
        // The flag never returns to true, and the held lines are dropped rather than tried again.
        healthy_ = false;
    }
    held_.clear();
}

void SessionLog::Start(const std::vector<std::string>& programArguments, const std::vector<std::string>& disks) {
    Write(pc::LogRecord("start").Raw("arguments", JsonArray(programArguments)).Raw("disks", JsonArray(disks)).Text());
}

void SessionLog::Exit(int status) { Write(pc::LogRecord("exit").Field("status", status).Text()); }

void SessionLog::Restart() { Write(pc::LogRecord("restart").Text()); }

}  // namespace host
