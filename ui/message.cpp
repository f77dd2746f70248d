// The message base and the message boxes: every text the program shows in a
// box is a numbered message of TORVAXMS.DAT, copied once into extended
// memory, fetched back for each box, expanded with the caller's values and
// shown centred on the screen as a question, an acknowledgement or a box
// that stays open while the caller works.
#include "ui/message.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

#include "core/context.h"
#include "mem/memory.h"
#include "mem/report.h"
#include "mem/xms.h"
#include "platform/bytes.h"
#include "platform/crt.h"
#include "platform/seam.h"
#include "ui/picture.h"
#include "ui/window.h"

// Each table holds the region where its question's text shows "Yes" (the
// texts are laid out for these regions), the nine lines a capital of the
// font covers included.
const HitRegion QuitQuestionAnswers[] = {
    {nullptr, 300, 244, 342, 254, AnswerYes},
    {nullptr, 0, 0, 0, 0, -1},
};
const HitRegion PartitionTypeAnswers[] = {
    {nullptr, 424, 251, 463, 259, AnswerYes},
    {nullptr, 0, 0, 0, 0, -1},
};
const HitRegion RunToLastCylinderAnswers[] = {
    {nullptr, 373, 244, 408, 252, AnswerYes},
    {nullptr, 0, 0, 0, 0, -1},
};
const HitRegion EndScanAnswers[] = {
    {nullptr, 425, 244, 460, 253, AnswerYes},
    {nullptr, 0, 0, 0, 0, -1},
};
const HitRegion DiagnosticLayoutAnswers[] = {
    {nullptr, 361, 244, 398, 252, AnswerYes},
    {nullptr, 0, 0, 0, 0, -1},
};

namespace {
constexpr const char* loadFunctionId = "LoadMessageBase";

// Room the expansion may add to a text, and the zeros behind a raw text.
constexpr uint32_t expansionRoom = 100;
constexpr uint32_t rawTextRoom = 5;

// Box layout with the system font: 7 pixels of frame on each side, 14 lines
// per text line and 16 for the frame.
constexpr int boxMarginWidth = 14;
constexpr int boxLineHeight = 14;
constexpr int boxMarginHeight = 16;
constexpr int screenWidth = 640;
constexpr int screenHeight = 480;

// True while the text of a box is being fetched from extended memory.  When
// that fetch fails, the XMS manager raises message 34, whose own fetch would
// fail the same way; the nested box is then not shown, so the failure ends
// after one attempt instead of recursing.
bool fetchingText = false;

struct TextFetch {
    TextFetch() { fetchingText = true; }
    ~TextFetch() { fetchingText = false; }
    TextFetch(const TextFetch&) = delete;
    TextFetch& operator=(const TextFetch&) = delete;
};

uint32_t EvenLength(uint32_t length) { return length + (length & 1u); }

// What a failed load still holds: the open files, the progress window, the
// index and the text buffer.
struct LoadState {
    crt::File dat;
    crt::File idx;
    WindowRecord* progress = nullptr;
    uint8_t* index = nullptr;
    uint8_t* buffer = nullptr;
};

// Failures A (index), B (texts) and C (copy into extended memory): the
// failure line on the standard output, a key, and everything given back.
int FailLoad(AppContext* ctx, LoadState& state, char which) {
    CloseProgress(state.progress);
    crt::Printf("LoadMessageBase %c: XMSCopy Free  for Handle (%d) FAILED", which,
                static_cast<int>(ctx->messageBaseHandle));
    crt::GetKey();
    TraceHandle(loadFunctionId, ctx->messageBaseHandle);
    FreeXMSMemory(ctx, &ctx->messageBaseHandle, traceText);
    FreeBlocks({state.buffer, state.index});
    crt::Close(state.dat);
    crt::Close(state.idx);
    return -1;
}

void LogBox(uint16_t number, uint32_t boxType, const char* text, int answer) {
    pc::LogEvent(pc::LogRecord("box")
                     .Field("number", static_cast<long long>(number))
                     .Field("type", static_cast<long long>(boxType))
                     .Field("text", text)
                     .Field("answer", static_cast<long long>(answer)));
}
}  // namespace

int LoadMessageBase(AppContext* ctx) {
    // Both files are only read, so they are opened read-only.
    LoadState state;
    if (!crt::Open(state.dat, MessageTextFileName, "rb")) {
        ShowErrorReport(loadFunctionId, 11, "Could not open TORVAXMS.DAT.");
        return -1;
    }
    if (!crt::Open(state.idx, MessageIndexFileName, "rb")) {
        crt::Close(state.dat);
        ShowErrorReport(loadFunctionId, 11, "Could not open TORVAXMS.IDX.");
        return -1;
    }

    // The index holds as many entries as the data files were made with, at
    // least the catalogue's; entries past what the program knows are not
    // read.
    const int32_t indexSize = crt::Seek(state.idx, 0, 2);
    crt::Seek(state.idx, 0, 0);
    const int entries = std::min(indexSize < 0 ? 0 : static_cast<int>(indexSize / MessageIndexEntrySize), MessageCount);

    const int32_t fileSize = crt::Seek(state.dat, 0, 2);
    const auto size = static_cast<uint32_t>(fileSize < 0 ? 0 : fileSize);
    crt::Seek(state.dat, 0, 0);
    const auto kilobytes = static_cast<uint16_t>(size / 1024 + 1);
    TraceAllocation(loadFunctionId, size, kilobytes);
    const int32_t handle = fileSize < 0 ? -1 : AllocateXMSMemory(ctx, kilobytes, traceText);
    if (handle < 0) {
        crt::Printf("Allocate LoadMessageBase Size (%ld) KBytes (%u)", static_cast<long>(size),
                    static_cast<unsigned>(kilobytes));
        crt::GetKey();
        crt::Close(state.dat);
        crt::Close(state.idx);
        ShowErrorReport(loadFunctionId, 12, "Could not get XMS Memory");
        return -1;
    }
    ctx->messageBaseHandle = static_cast<XmsHandle>(handle);
    const uint32_t blockBytes = static_cast<uint32_t>(kilobytes) * 1024u;

    GeneralProgressCaption.text = "LOADING TORVA LITE MESSAGE BASE\nPLEASE BE PATIENT......";
    // Without its saved background the progress window is not drawn at all.
    state.progress = OpenProgress(GeneralProgress) == 0 ? GeneralProgress : nullptr;

    // The index is published only when every text is in place, so that a
    // box raised while loading (an allocation or XMS failure) never shows a
    // text that is not there yet.
    if (AllocateBlocks(Slot(state.index, MessageIndexSize)) != 0) {
        return FailLoad(ctx, state, 'A');
    }
    uint32_t loaded = 0;
    if (entries < CatalogueMessageCount) {
        return FailLoad(ctx, state, 'A');
    }
    for (int i = 0; i < entries; ++i) {
        uint8_t* entry = state.index + i * MessageIndexEntrySize;
        if (crt::Read(state.idx, entry, MessageIndexEntrySize) != MessageIndexEntrySize) {
            return FailLoad(ctx, state, 'A');
        }
        const uint16_t length = LoadU16(entry, MessageIndexLengthField);
        const uint32_t offset = LoadU32(entry, MessageIndexOffsetField);
        loaded += length;
        UpdateProgress(state.progress, loaded, size);

        const uint32_t even = EvenLength(length);
        // A text that would not fit its block, or whose even length no
        // longer fits 16 bits, is refused before anything is copied.
        if (even > 0xFFFF || offset > blockBytes || even > blockBytes - offset) {
            return FailLoad(ctx, state, 'C');
        }
        if (even == 0) {
            continue;  // an empty text: nothing to read or copy
        }
        if (AllocateBlocks(Slot(state.buffer, static_cast<uint16_t>(even))) != 0) {
            return FailLoad(ctx, state, 'B');
        }
        if (crt::Read(state.dat, state.buffer, length) != length) {
            return FailLoad(ctx, state, 'B');
        }
        // Copies are made in even lengths; the zero behind an odd text
        // comes along and ends it in memory.
        StoreU16(entry, MessageIndexLengthField, static_cast<uint16_t>(even));
        if (MoveXMSMemory(ctx, state.buffer, ctx->messageBaseHandle, even, offset, XmsToExtended, nullptr) != 0) {
            return FailLoad(ctx, state, 'C');
        }
        FreeBlocks({state.buffer});
        state.buffer = nullptr;
    }
    CloseProgress(state.progress);
    crt::Close(state.dat);
    crt::Close(state.idx);
    FreeBlocks({ctx->messageIndex});
    ctx->messageIndex = state.index;
    ctx->messageCount = static_cast<uint16_t>(entries);
    return 0;
}

namespace {

// The box of message `number` with its conversions filled from `values`;
// `room` is how many bytes the conversions may add to the text.
int ShowMessageBox(uint16_t number, uint32_t boxType, const HitRegion* answers, std::initializer_list<FormatArg> values,
                   uint32_t room) {
    AppContext* ctx = appContext;
    // No box without a loaded message base, for a number outside it, or
    // while the text of another box cannot be fetched.
    if (ctx == nullptr || ctx->messageIndex == nullptr || number >= ctx->messageCount || fetchingText) {
        return -1;
    }
    uint8_t* entry = ctx->messageIndex + number * MessageIndexEntrySize;
    const uint32_t length = EvenLength(LoadU16(entry, MessageIndexLengthField));
    const uint32_t offset = LoadU32(entry, MessageIndexOffsetField);
    if (length + room > 0xFFFF) {
        return -1;
    }
    StoreU16(entry, MessageIndexLengthField, static_cast<uint16_t>(length));

    char* expanded = nullptr;
    WindowRecord* record = nullptr;
    char* raw = nullptr;
    if (AllocateBlocks(Slot(expanded, static_cast<uint16_t>(length + room)), Slot(record, sizeof(WindowRecord)),
                       Slot(raw, static_cast<uint16_t>(length + rawTextRoom))) != 0) {
        FreeBlocks({raw, record, expanded});
        return -1;
    }
    if (length > 0) {
        // No trace is written here: message 34 shows the trace text of the
        // failed operation, and this fetch must not overwrite it.
        TextFetch fetch;
        if (MoveXMSMemory(ctx, raw, ctx->messageBaseHandle, length, offset, XmsToConventional, traceText) != 0) {
            FreeBlocks({raw, record, expanded});
            return -1;
        }
    }
    // The expansion may add at most 99 bytes to the text.
    const std::string text = ExpandFormat(raw, values, FormatSet::Message);
    const size_t kept = std::min<size_t>(text.size(), length + room - 1);
    std::memcpy(expanded, text.data(), kept);
    expanded[kept] = '\0';

    const int width = TextWidth(expanded, SystemFont) + boxMarginWidth;
    const int height = TextLineCount(expanded) * boxLineHeight + boxMarginHeight;
    const auto x1 = static_cast<int16_t>((screenWidth - width) / 2);
    const auto y1 = static_cast<int16_t>((screenHeight - height) / 2);
    InitWindowDefaults(record);
    record->x1 = x1;
    record->y1 = y1;
    record->x2 = static_cast<int16_t>(x1 + width);
    record->y2 = static_cast<int16_t>(y1 + height);

    MouseHide();
    uint8_t* saved = SaveScreenArea(record->x1, record->y1, static_cast<int16_t>(record->x2 + 5),
                                    static_cast<int16_t>(record->y2 + 4));
    if (saved == nullptr) {
        crt::Printf("Low Memory Allocation Error: FuncID ProcessGeneralMessages()\n");
        crt::GetKey();
        crt::Exit(LowMemoryExitStatus(ctx));
    }
    DrawWindow(record);
    DrawTextInBox(record, expanded, TextCentreH + TextStacked, 0, SystemFont);
    MouseShow();

    int result = 0;
    if (boxType == BoxQuestion) {
        MouseWaitRelease(ctx);
        const uint16_t event = WaitEvent(ctx);
        crt::Printf("X = (%d) Y = (%d)\n", ctx->mouseX, ctx->mouseY);
        int answer = 0;
        if (event == EventLeftButton) {
            answer = HitTest(ctx, answers);
            MouseWaitRelease(ctx);
        } else if (event == EventRightButton || event == KeyEsc) {
            MouseWaitRelease(ctx);
            answer = 0;
        } else {
            answer = std::toupper(event & 0xFF);
        }
        result = answer == AnswerYes ? 0 : -1;
    } else if (boxType == BoxAcknowledge) {
        MouseWaitRelease(ctx);
        WaitEvent(ctx);
    } else if (boxType == BoxStayOpen) {
        MouseWaitRelease(ctx);
        LogBox(number, boxType, expanded, 0);
        ctx->openBoxLeft = x1;
        ctx->openBoxTop = y1;
        ctx->openBoxImage = saved;
        FreeBlocks({raw, record, expanded});
        return 0;
    }
    LogBox(number, boxType, expanded, result);
    RestoreScreenArea(x1, y1, saved);
    FreeBlocks({raw, record, expanded});
    return result;
}

}  // namespace

int ProcessGeneralMessages(uint16_t number, uint32_t boxType, const HitRegion* answers,
                           std::initializer_list<FormatArg> values) {
    return ShowMessageBox(number, boxType, answers, values, expansionRoom);
}

int ProcessListMessage(uint16_t number, std::initializer_list<FormatArg> values) {
    uint32_t room = expansionRoom;
    for (const FormatArg& value : values) {
        room += value.text != nullptr ? static_cast<uint32_t>(std::strlen(value.text)) : 0;
    }
    return ShowMessageBox(number, BoxAcknowledge, nullptr, values, room);
}
