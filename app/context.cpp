#include "app/context.h"

#include <cstring>

#include "mem/report.h"
#include "ui/window.h"

AppContext* appContext = nullptr;
int32_t diagnosticPartitionMegabytes = 4;
uint8_t dosMajorVersion = 0;

void ResetCriticalErrorState();

void ResetProgramState() {
    appContext = nullptr;
    diagnosticPartitionMegabytes = 4;
    std::memset(traceText, 0, sizeof traceText);
    lastPercentShown = 0;
    ResetWindowTables();
    ResetCriticalErrorState();
}
