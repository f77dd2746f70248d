// The error report box: drawn as a window on the graphics screen, or with
// characters before the graphics mode is set.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/context.h"
#include "mem/memory.h"
#include "platform/crt.h"
#include "platform/seam.h"
#include "ui/message.h"
#include "ui/picture.h"
#include "ui/video.h"
#include "ui/window.h"

namespace {
// Formats an error into a short text and shows it until a key is pressed, choosing the drawing
// path by the current video mode. In the graphics mode, the area under the window is saved first
// and put back afterwards. Both text blocks have this size, so a report keeps at most 179
// characters and a long detail loses its end.
constexpr uint16_t reportTextSize = 180;

// BIOS function 0Fh returns the current mode in AL; every mode other than 12h counts as text.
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
        // Stepping past the newline means a final one adds no empty line, while two in a row do.
        p = *end ? end + 1 : end;
    }
    size_t width = 0;
    for (const auto& line : lines) {
        width = std::max(width, line.size());
    }
    // The cap leaves room for both borders in 80 columns: a longest line of 30 gives width 34 and
    // indent 22.
    width = std::min<size_t>(width + 4, 78);
    const std::string indent((80 - width - 2) / 2, ' ');
    std::string out = "\n" + indent + "+" + std::string(width, '-') + "+\n";
    for (const auto& line : lines) {
        // Cutting to the width keeps the unsigned subtraction below from wrapping.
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
    // The signed cast prints reason 0xFFFF as -1.
    std::snprintf(full, reportTextSize, "ERROR -->> %d\nFUNCTION ID %s\n%s\n",
                  static_cast<int>(static_cast<int16_t>(reason)), functionId, detail);

    if (ScreenInTextMode()) {
        ShowTextModeReport(full);
        FreeBlocks({detail, full});
        return;
    }

    WindowRecord& box = ErrorReportBox[0];
    const uint16_t w = static_cast<uint16_t>(TextWidth(full, SystemFont) + 14);
    // Only the horizontal edges are recomputed: text 200 pixels wide gives w 214, x1 213 and x2
    // 427.
    box.x1 = static_cast<int16_t>(static_cast<uint16_t>(ScreenLayout::screenWidth - w) / 2);
    box.x2 = static_cast<int16_t>(box.x1 + w);

    MouseHide();
    uint8_t* saved = SaveScreenArea(box.x1, box.y1, static_cast<int16_t>(box.x2 + 5), static_cast<int16_t>(box.y2 + 4));
    if (saved == nullptr) {
        ProcessGeneralMessages(MsgReportOutOfMemory, BoxAcknowledge, nullptr, {"OUT OF LOW MEMORY"});
        crt::Exit(LowMemoryExitStatus(appContext));
    }
    DrawWindow(&box);
    DrawTextInBox(&box, full, TextCentreH | TextStacked, 0, SystemFont);
    MouseShow();
    crt::GetKey();
    MouseHide();
    // This also frees the saved image, so it is absent from the blocks freed next.
    RestoreScreenArea(box.x1, box.y1, saved);
    FreeBlocks({detail, full});
    MouseShow();
}
