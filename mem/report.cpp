#include "mem/report.h"

#include <cstdio>
#include <cstring>

#include "mem/xms.h"

char traceText[traceTextSize];

namespace {
// The latest move, traced by its numbers until its text is read.
struct PendingTransfer {
    const char* label = nullptr;
    uint32_t offset = 0;
    uint32_t size = 0;
    uint16_t direction = 0;
    bool pending = false;
};
PendingTransfer pendingTransfer;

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

// Written out by hand rather than through the formatted output: the text is
// exactly that of "%s\nOffset <0x%08lX>\nSize <0x%08lX>\nDestination %s".
void FormatTransfer(const PendingTransfer& t) {
    TraceWriter w;  // the text is closed when the writer goes
    w.Text(t.label);
    w.Text("\nOffset <0x");
    w.Hex8(t.offset);
    w.Text(">\nSize <0x");
    w.Hex8(t.size);
    w.Text(">\nDestination ");
    w.Text(t.direction == XmsToConventional ? "ABSOLUTE" : "XMS");
}
}  // namespace

char* TraceText() {
    if (pendingTransfer.pending) {
        pendingTransfer.pending = false;
        FormatTransfer(pendingTransfer);
    }
    return traceText;
}

void ClearTrace() {
    pendingTransfer.pending = false;
    std::memset(traceText, 0, sizeof traceText);
}

// Every extended-memory move is traced: only its numbers are kept here.
void TraceTransfer(const char* label, uint32_t offset, uint32_t size, uint16_t direction) {
    pendingTransfer = PendingTransfer{label, offset, size, direction, true};
}

void TraceAllocation(const char* label, uint32_t bytes, uint16_t kilobytes) {
    pendingTransfer.pending = false;
    std::snprintf(traceText, sizeof traceText, "%s\nSize <%ld> Kbytes <%u>", label,
                  static_cast<long>(static_cast<int32_t>(bytes)), static_cast<unsigned>(kilobytes));
}

void TraceLargeAllocation(const char* label, uint64_t bytes, uint64_t kilobytes) {
    pendingTransfer.pending = false;
    std::snprintf(traceText, sizeof traceText, "%s\nSize <%llu> Kbytes <%llu>", label,
                  static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(kilobytes));
}

void TraceHandle(const char* label, uint16_t handle) {
    pendingTransfer.pending = false;
    std::snprintf(traceText, sizeof traceText, "%s\nHandle (%d)", label,
                  static_cast<int>(static_cast<int16_t>(handle)));
}
