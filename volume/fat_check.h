// The FAT checks of STEP 1: the fixed first entries of both copies, the
// comparison of the copies sector by sector, and the walk of every file's
// chain through each copy.  The result becomes the volume's fatStatus.  A
// one-FAT volume (FatCopies) has its one copy checked alone: its first
// entries, its sectors for unreadable ones (no comparison of copies), and
// one walk of the chains through it (the primary link pass only).
#pragma once

#include <cstdint>

#include "core/status_bits.h"
#include "mem/xms.h"

struct AppContext;
struct LogicalDrive;
struct DirectoryTree;

// The word of a volume whose FAT image cannot be loaded.
constexpr uint32_t FatNotLoadable = 0xFFFFFFFFu;

// Link pass numbers (the FAT area each one follows).
constexpr uint16_t PrimaryLinkPass = 1;
constexpr uint16_t SecondaryLinkPass = 2;

// The checks of a volume: kind 48 (and any kind other than 16 and 32) /
// kinds 16 and 32.  Load the image, run every check, release it.
uint32_t CheckFAT32(LogicalDrive* drive);
uint32_t CheckFAT95(LogicalDrive* drive);

// Each ORs its bits into *fault.
void CheckFAT32XStaticData(LogicalDrive* drive, uint32_t* fault);
void CheckFAT95StaticData(LogicalDrive* drive, uint32_t* fault);
void CheckFAT32XMirrorAndSize(LogicalDrive* drive, uint32_t* fault);
void CheckFAT95MirrorAndSize(LogicalDrive* drive, uint32_t* fault);
void CheckFileLinks32(LogicalDrive* drive, uint32_t* fault);
void CheckFileLinks95(LogicalDrive* drive, uint32_t* fault);

// One link pass: the fault bits it found (10, 12, 14 for the primary pass,
// 11, 13, 15 for the secondary one).
uint32_t CheckFAT32FileLinks(AppContext* ctx, LogicalDrive* drive, DirectoryTree* tree, uint16_t which,
                             const char* title);
uint32_t CheckFAT95FileLinks(AppContext* ctx, LogicalDrive* drive, DirectoryTree* tree, uint16_t which,
                             const char* title);

// Claims `cluster` in a link map: 0, or -1 when it was claimed before or a
// map transfer failed.  Cluster 0 is never marked.
[[nodiscard]] int ValidateFAT32XLinkFile(AppContext* ctx, XmsHandle map, uint32_t cluster);
[[nodiscard]] int ValidateFAT95XLinkFile(AppContext* ctx, XmsHandle map, uint16_t cluster);
