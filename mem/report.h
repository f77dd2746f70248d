// The error report box that ends a failed start-up, and the trace texts that
// describe the latest extended-memory operation.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "ui/text.h"

// The description of the latest traced extended-memory operation; shown by
// message 34 when that operation fails.
constexpr int traceTextSize = 128;
extern char traceText[traceTextSize];

// Direction names of the transfer trace.
constexpr uint16_t TraceToXms = 1;
constexpr uint16_t TraceToAbsolute = 2;

void TraceTransfer(const char* label, uint32_t offset, uint32_t size, uint16_t direction);
void TraceAllocation(const char* label, uint32_t bytes, uint16_t kilobytes);
// The same for a block past 64 MB, whose counts need more bits.
void TraceLargeAllocation(const char* label, uint64_t bytes, uint64_t kilobytes);
void TraceHandle(const char* label, uint16_t handle);

// Shows the centred report box ("ERROR -->> n", the function id, the
// expanded detail line) and returns after a key.  The detail format knows
// %d (16-bit signed) and %s.
void ShowErrorReport(const char* functionId, uint16_t reason, const char* detailFormat,
                     std::initializer_list<FormatArg> values = {});
