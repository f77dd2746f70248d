#include "host/progress_line.h"

#include "host/report.h"

namespace host {

void ProgressLine::Event(std::string_view json) {
    if (!enabled_) {
        return;
    }
    if (json.starts_with("{\"event\":\"progress\"")) {
        End();
        title_ = EventText(json, "title");
        open_ = true;
        Draw(0);
    } else if (json.starts_with("{\"event\":\"percent\"")) {
        if (!open_) {
            title_ = EventText(json, "title");
            open_ = true;
        }
        Draw(EventNumber(json, "percent").value_or(0));
    } else if (json.starts_with("{\"event\":\"box\"") || json.starts_with("{\"event\":\"step\"")) {
        End();
    }
}

void ProgressLine::Draw(long long percent) {
    // Back to the start of the line, the text, and the rest of the line
    // cleared of a longer text before it.
    err_ << "\r" << title_ << " " << percent << "%\x1b[K";
    err_.Flush();
}

void ProgressLine::End() {
    if (open_) {
        err_ << "\n";
        err_.Flush();
        open_ = false;
    }
}

}  // namespace host
