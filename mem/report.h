// The trace texts that describe the latest extended-memory operation.
#pragma once

#include <cstdint>

// The description of the latest traced extended-memory operation; shown by
// message 34 when that operation fails.
constexpr int traceTextSize = 128;
extern char traceText[traceTextSize];

// `direction` is that of the move (XmsToExtended or XmsToConventional),
// named "XMS" or "ABSOLUTE" (conventional memory) in the text.
void TraceTransfer(const char* label, uint32_t offset, uint32_t size, uint16_t direction);
void TraceAllocation(const char* label, uint32_t bytes, uint16_t kilobytes);
// The same for a block past 64 MB, whose counts need more bits.
void TraceLargeAllocation(const char* label, uint64_t bytes, uint64_t kilobytes);
void TraceHandle(const char* label, uint16_t handle);
