// A headless run's progress windows on a terminal: each one as a single
// line that updates in place (its title and its percentage), ended when the
// program shows something else.
#pragma once

#include <string>
#include <string_view>

#include "host/text_out.h"

namespace host {

class ProgressLine {
public:
    // Draws nothing unless `enabled` (standard error is a terminal and no
    // window shows the progress).
    ProgressLine(TextOut err, bool enabled) : err_(err), enabled_(enabled) {}

    // One session-log event: `progress` opens a line, `percent` updates it,
    // a box or a step ends it.
    void Event(std::string_view json);
    // Ends the line being drawn, if any.
    void End();

private:
    void Draw(long long percent);

    TextOut err_;
    bool enabled_;
    bool open_ = false;
    std::string title_;
};

}  // namespace host
