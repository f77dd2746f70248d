#include "mem/report.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "mem/memory.h"
#include "platform/crt.h"
#include "platform/seam.h"
#include "ui/message.h"
#include "ui/picture.h"
#include "ui/video.h"
#include "ui/window.h"

char traceText[traceTextSize];

namespace {
// Appends to traceText, cutting the text where the buffer ends.
class TraceWriter {
public:
    void Text(const char* text) { Bytes(text, std::strlen(text)); }
    void Hex8(uint32_t value) {
        char digits[8];
        for (int i = 7; i >= 0; --i) {
            digits[i] = "0123456789ABCDEF"[value & 0xF];
            value >>= 4;
        }
        Bytes(digits, sizeof digits);
    }
    ~TraceWriter() { traceText[length_] = '\0'; }

private:
    void Bytes(const char* bytes, size_t count) {
        const size_t room = traceTextSize - 1 - length_;
        const size_t n = count < room ? count : room;
        std::memcpy(traceText + length_, bytes, n);
        length_ += n;
    }
    size_t length_ = 0;
};
}  // namespace

// Every extended-memory move is traced, so this is written out by hand
// rather than through the formatted output: the text is exactly that of
// "%s\nOffset <0x%08lX>\nSize <0x%08lX>\nDestination %s".
void TraceTransfer(const char* label, uint32_t offset, uint32_t size, uint16_t direction) {
    TraceWriter w;  // the text is closed when the writer goes
    w.Text(label);
    w.Text("\nOffset <0x");
    w.Hex8(offset);
    w.Text(">\nSize <0x");
    w.Hex8(size);
    w.Text(">\nDestination ");
    w.Text(direction == TraceToAbsolute ? "ABSOLUTE" : "XMS");
}

void TraceAllocation(const char* label, uint32_t bytes, uint16_t kilobytes) {
    std::snprintf(traceText, sizeof traceText, "%s\nSize <%ld> Kbytes <%u>", label,
                  static_cast<long>(static_cast<int32_t>(bytes)), static_cast<unsigned>(kilobytes));
}

void TraceLargeAllocation(const char* label, uint64_t bytes, uint64_t kilobytes) {
    std::snprintf(traceText, sizeof traceText, "%s\nSize <%llu> Kbytes <%llu>", label,
                  static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(kilobytes));
}

void TraceHandle(const char* label, uint16_t handle) {
    std::snprintf(traceText, sizeof traceText, "%s\nHandle (%d)", label, static_cast<int>(static_cast<int16_t>(handle)));
}

namespace {
constexpr uint16_t reportTextSize = 180;

bool ScreenInTextMode() {
    pc::Regs r;
    r.ax = 0x0F00;
    pc::Int86(0x10, r);
    return r.al() != ScreenLayout::videoMode;
}

// Before the graphics mode is set, the report is drawn with characters: the
// same lines in the same order, centred in a frame on the text screen.
void ShowTextModeReport(const char* fullText) {
    std::vector<std::string> lines;
    for (const char* p = fullText; *p;) {
        const char* end = std::strchr(p, '\n');
        if (end == nullptr) {
            end = p + std::strlen(p);
        }
        lines.emplace_back(p, end);
        p = *end ? end + 1 : end;
    }
    size_t width = 0;
    for (const auto& line : lines) {
        width = std::max(width, line.size());
    }
    width = std::min<size_t>(width + 4, 78);
    const std::string indent((80 - width - 2) / 2, ' ');
    std::string out = "\n" + indent + "+" + std::string(width, '-') + "+\n";
    for (const auto& line : lines) {
        std::string shown = line.substr(0, width);
        const size_t left = (width - shown.size()) / 2;
        out += indent + "|" + std::string(left, ' ') + shown + std::string(width - left - shown.size(), ' ') + "|\n";
    }
    out += indent + "+" + std::string(width, '-') + "+\n";
    crt::Print(out);
    crt::GetKey();
}
}  // namespace

void ShowErrorReport(const char* functionId, uint16_t reason, const char* detailFormat,
                     std::initializer_list<FormatArg> values) {
    char* detail = nullptr;
    char* full = nullptr;
    if (AllocateBlocks(Slot(detail, reportTextSize), Slot(full, reportTextSize)) != 0) {
        FreeBlocks({detail, full});
        return;
    }
    const std::string expanded = ExpandFormat(detailFormat, values, FormatSet::ErrorReport);
    std::snprintf(detail, reportTextSize, "%s", expanded.c_str());
    std::snprintf(full, reportTextSize, "ERROR -->> %d\nFUNCTION ID %s\n%s\n", static_cast<int>(static_cast<int16_t>(reason)),
                  functionId, detail);

    if (ScreenInTextMode()) {
        ShowTextModeReport(full);
        FreeBlocks({detail, full});
        return;
    }

    WindowRecord& box = ErrorReportBox[0];
    const uint16_t w = static_cast<uint16_t>(TextWidth(full, SystemFont) + 14);
    box.x1 = static_cast<int16_t>(static_cast<uint16_t>(640 - w) / 2);
    box.x2 = static_cast<int16_t>(box.x1 + w);

    MouseHide();
    uint8_t* saved = SaveScreenArea(box.x1, box.y1, static_cast<int16_t>(box.x2 + 5), static_cast<int16_t>(box.y2 + 4));
    if (saved == nullptr) {
        ProcessGeneralMessages(22, BoxAcknowledge, nullptr, {"OUT OF LOW MEMORY"});
        crt::Exit(0);
    }
    DrawWindow(&box);
    DrawTextInBox(&box, full, TextCentreH | TextStacked, 0, SystemFont);
    MouseShow();
    crt::GetKey();
    MouseHide();
    RestoreScreenArea(box.x1, box.y1, saved);
    FreeBlocks({detail, full});
    MouseShow();
}
