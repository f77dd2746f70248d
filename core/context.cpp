/*
 * Defines the run's globals and low-memory exit status.
 */
#include "core/context.h"

AppContext* appContext = nullptr;
int32_t diagnosticPartitionMegabytes = 4;
uint8_t dosMajorVersion = 0;

int LowMemoryExitStatus(const AppContext* ctx) {
    // A null ctx counts as not started, giving 1.
    return ctx != nullptr && ctx->started ? 0 : StartFailedStatus;
}
