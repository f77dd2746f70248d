/*
 * Sets the plain globals directly and calls the resets of state kept in other files.
 */
#include "app/context.h"

#include "mem/report.h"
#include "ui/window.h"

void ResetCriticalErrorState();

void ResetProgramState() {
    appContext = nullptr;
    diagnosticPartitionMegabytes = 4;
    ClearTrace();
    lastPercentShown = 0;
    ResetWindowTables();
    ResetCriticalErrorState();
}
