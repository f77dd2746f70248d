#include "app/context.h"

#include <cstring>

#include "mem/report.h"
#include "ui/window.h"

void ResetCriticalErrorState();

void ResetProgramState() {
    appContext = nullptr;
    diagnosticPartitionMegabytes = 4;
    std::memset(traceText, 0, sizeof traceText);
    lastPercentShown = 0;
    ResetWindowTables();
    ResetCriticalErrorState();
}
