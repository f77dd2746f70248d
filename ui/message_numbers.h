// The numbers of the message catalogue (data/messages.txt), each named for
// the box it is: the situation that raises it, or the question it asks.
#pragma once

#include <cstdint>

constexpr uint16_t MsgQuitQuestion = 0;                // leave the wizard?
constexpr uint16_t MsgStepOutOfTurn = 1;               // a step other than the current one was chosen
constexpr uint16_t MsgDriveListBuiltAlready = 3;       // drive discovery asked again
constexpr uint16_t MsgDrivesDiscovered = 5;            // drive discovery finished
constexpr uint16_t MsgStep1Failed = 9;                 // nothing to repair, or STEP 1 could not finish
constexpr uint16_t MsgFatRebuildRunning = 10;          // stays open while the FAT rebuild runs
constexpr uint16_t MsgVerdictChanged = 11;             // the STEP 2 verdict, GOOD or BAD
constexpr uint16_t MsgSectorWriteFailed = 18;          // a boot sector or partition sector write failed
constexpr uint16_t MsgRestart = 19;                    // the last box before the restart
constexpr uint16_t MsgStepCompleted = 20;              // a step was completed on the chosen volume
constexpr uint16_t MsgFatNotWritten = 21;              // writing the rebuilt FAT failed
constexpr uint16_t MsgReportOutOfMemory = 22;          // the error report box got no memory
constexpr uint16_t MsgLowMemoryAllocation = 23;        // a conventional allocation failed
constexpr uint16_t MsgPartitionTypeQuestion = 24;      // FAT 32 (0Bh) or FAT16 (06h) for a rebuilt entry?
constexpr uint16_t MsgNoClusterSize = 25;              // no cluster size fits the volume; the program ends
constexpr uint16_t MsgRunToLastCylinderQuestion = 26;  // the rebuilt partition runs to the disk's end?
constexpr uint16_t MsgEndScanQuestion = 27;            // end the partition before the sector found?
constexpr uint16_t MsgDiskScanRunning = 28;            // stays open while the disk is scanned
constexpr uint16_t MsgDiagnosticLayoutQuestion = 30;   // rebuild with a diagnostic partition?
constexpr uint16_t MsgDiagnosticLayoutGivenUp = 31;    // the single-partition layout follows
constexpr uint16_t MsgDiagnosticSizeQuestion = 32;     // size the diagnostic partition from the command line?
constexpr uint16_t MsgBootCodeVariantQuestion = 33;    // boot code variant A for drive C?
constexpr uint16_t MsgXmsFailure = 34;                 // an extended-memory operation failed (the trace text)
constexpr uint16_t MsgCorrectedFatSizeQuestion = 35;   // the corrected FAT32 FAT size?
constexpr uint16_t MsgWriteRefused = 44;               // a write refused: its layout contradicts the disk
constexpr uint16_t MsgNothingToWrite = 45;             // a step with nothing to write
constexpr uint16_t MsgHeldWriteFailed = 46;            // a held directory cluster could not be written
constexpr uint16_t MsgStep1CouldNotFinish = 47;        // STEP 1 met a failure and could not finish
constexpr uint16_t MsgCylinderLimit = 52;              // a disk past cylinder 1023 without disk extensions
constexpr uint16_t MsgGptPartitionWithoutVolume = 53;  // a GPT partition of a FAT type that shows no FAT volume
constexpr uint16_t MsgVolumesFound = 56;               // the volumes found on a disk whose table was lost
constexpr uint16_t MsgExtendedSectorRebuilt = 57;      // a damaged extended partition sector rebuilt from its volume
constexpr uint16_t MsgExtendedSectorLeftAlone = 58;    // a damaged extended partition sector the disk does not confirm
