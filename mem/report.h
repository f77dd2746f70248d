// The trace texts that describe the latest extended-memory operation.
#pragma once

#include <cstdint>

// The description of the latest traced extended-memory operation; shown by
// message 34 when that operation fails.  A move is traced by its numbers
// alone and its text formed only when it is read (TraceText, or message 34,
// which the XMS manager shows through it), since almost every move succeeds
// and its text is never seen: read the buffer through TraceText, and hand
// `traceText` itself as the label of a call whose failure shows the trace.
constexpr int traceTextSize = 128;
extern char traceText[traceTextSize];

// The trace text, complete: the latest move's text formed into traceText
// first when it was not yet.
char* TraceText();
// No trace at all: an empty text.
void ClearTrace();

// `direction` is that of the move (XmsToExtended or XmsToConventional),
// named "XMS" or "ABSOLUTE" (conventional memory) in the text.  `label` is
// kept, not copied, until the text is formed: a text that outlives the
// trace (the program's labels are literals).
void TraceTransfer(const char* label, uint32_t offset, uint32_t size, uint16_t direction);
void TraceAllocation(const char* label, uint32_t bytes, uint16_t kilobytes);
// The same for a block past 64 MB, whose counts need more bits.
void TraceLargeAllocation(const char* label, uint64_t bytes, uint64_t kilobytes);
void TraceHandle(const char* label, uint16_t handle);
