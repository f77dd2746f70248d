#include "platform/seam.h"

#include <cstdio>
#include <stdexcept>

namespace pc {

namespace {
// The machine the running thread's program talks to.
thread_local Pc* boundMachine = nullptr;
}  // namespace

PcBinding::PcBinding(Pc& machine) : previous_(boundMachine) { boundMachine = &machine; }

PcBinding::~PcBinding() { boundMachine = previous_; }

Pc& Machine() {
    if (boundMachine == nullptr) {
        throw std::logic_error("no machine is bound to this thread");
    }
    return *boundMachine;
}

LogRecord::LogRecord(std::string_view event) : body_("{\"event\":" + Quote(event)) {}

LogRecord& LogRecord::Field(std::string_view key, long long value) {
    body_ += "," + Quote(key) + ":" + std::to_string(value);
    return *this;
}

LogRecord& LogRecord::Field(std::string_view key, std::string_view value) {
    body_ += "," + Quote(key) + ":" + Quote(value);
    return *this;
}

LogRecord& LogRecord::Null(std::string_view key) {
    body_ += "," + Quote(key) + ":null";
    return *this;
}

LogRecord& LogRecord::Raw(std::string_view key, std::string_view json) {
    body_ += "," + Quote(key) + ":";
    body_ += json;
    return *this;
}

std::string LogRecord::Quote(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c >= 0x7F) {
                    // The program's texts are plain ASCII; anything else is
                    // kept visible as an escape rather than passed raw.
                    char buffer[8];
                    std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
                    out += buffer;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

}  // namespace pc
