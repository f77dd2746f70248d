#include "host/log.h"

#include <cerrno>
#include <cstring>

#include "platform/seam.h"

namespace host {

namespace {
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

SessionLog::~SessionLog() { std::fclose(file_); }

void SessionLog::Write(const std::string& json) {
    if (std::fputs(json.c_str(), file_) < 0 || std::fputc('\n', file_) == EOF || std::fflush(file_) != 0) {
        healthy_ = false;
    }
}

void SessionLog::Start(const std::vector<std::string>& programArguments, const std::vector<std::string>& disks) {
    Write(pc::LogRecord("start").Raw("arguments", JsonArray(programArguments)).Raw("disks", JsonArray(disks)).Text());
}

void SessionLog::Exit(int status) { Write(pc::LogRecord("exit").Field("status", status).Text()); }

void SessionLog::Restart() { Write(pc::LogRecord("restart").Text()); }

}  // namespace host
