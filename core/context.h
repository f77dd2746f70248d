// The one record of the run and the program-wide variables that every part
// of the program reaches.
#pragma once

#include <cstdint>

#include "core/drives.h"
#include "core/list.h"
#include "core/xms_handle.h"

// The STEP 2 verdict on the rebuilt volume; STEP 2 is passed only with GOOD.
constexpr int32_t VerdictBad = 1;
constexpr int32_t VerdictGood = 2;

// The exit status of a start that failed (no VGA, no XMS driver, Windows
// running, data files or low memory that cannot be had).
constexpr int StartFailedStatus = 1;

struct AppContext {
    uint8_t* openBoxImage = nullptr;  // screen area behind a box left open
    uint16_t currentStep = 0;         // 0 = STEP 1 ... 4 = STEP 5, 5 = restart
    XmsHandle pictureStoreHandle = 0;
    XmsHandle messageBaseHandle = 0;
    uint32_t xmsEntry = 0;           // real-mode address of the XMS driver
    uint16_t* eventQueue = nullptr;  // 1024 bytes of event codes ended by -1
    int16_t mousePresent = 0;        // 0FFFh with a mouse driver, -1 without
    int16_t openBoxLeft = 0, openBoxTop = 0;
    uint16_t mouseResetStatus = 0, mouseButtons = 0;
    int16_t mouseX = 0, mouseY = 0;
    uint16_t mouseIrq = 0, mouseType = 0, mouseVersion = 0;
    int32_t verdict = VerdictBad;
    LogicalDrive* selectedDrive = nullptr;
    ListNode* pictureList = nullptr;
    ListNode* physicalDrives = nullptr;
    ListNode* logicalDrives = nullptr;
    uint8_t* messageIndex = nullptr;  // index entries of 8 bytes
    uint16_t messageCount = 0;        // entries of messageIndex
    VolumeProbes volumeProbes;        // for the partition rebuild
    // One bit per BIOS hard disk (by physicalIndex) on which a request met
    // cylinder 1023 without the disk extensions: message 52 names the limit
    // once for the disk, and nothing more is written to it in the run.
    uint32_t cylinderLimitDisks = 0;
    // Set when the start-up has completed and the wizard runs.
    bool started = false;
};

// The exit status of a run that ends because no low memory is left to show
// a box: a failed start while the start-up runs, else 0 as the program has
// always ended there.
int LowMemoryExitStatus(const AppContext* ctx);

// The program-wide pointer to the run's record (set first by the start-up).
extern AppContext* appContext;

// Megabytes of the diagnostic partition a rebuilt partition sector reserves.
extern int32_t diagnosticPartitionMegabytes;

// The DOS major version, read once when the program starts.
extern uint8_t dosMajorVersion;
