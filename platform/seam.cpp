#include "platform/seam.h"

#include <charconv>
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

namespace {
// Appends `text` to `out` as a JSON string.
void AppendQuoted(std::string& out, std::string_view text) {
    out += '"';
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
    out += '"';
}
}  // namespace

// Every field is appended to the text in place: a disk's `write` events
// come one a sector written, so the record is built without temporaries.
LogRecord::LogRecord(std::string_view event) {
    body_.reserve(96);
    body_ += "{\"event\":";
    AppendQuoted(body_, event);
}

LogRecord& LogRecord::Key(std::string_view key) {
    body_ += ',';
    AppendQuoted(body_, key);
    body_ += ':';
    return *this;
}

LogRecord& LogRecord::Field(std::string_view key, long long value) {
    char digits[24];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    (void)ec;  // a long long always fits
    Key(key).body_.append(digits, end);
    return *this;
}

LogRecord& LogRecord::Field(std::string_view key, std::string_view value) {
    AppendQuoted(Key(key).body_, value);
    return *this;
}

LogRecord& LogRecord::Null(std::string_view key) {
    Key(key).body_ += "null";
    return *this;
}

LogRecord& LogRecord::Raw(std::string_view key, std::string_view json) {
    Key(key).body_ += json;
    return *this;
}

std::string LogRecord::Quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    AppendQuoted(out, text);
    return out;
}

}  // namespace pc
