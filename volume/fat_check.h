// The FAT checks of STEP 1: the fixed first entries of both copies, the
// comparison of the copies sector by sector, and the walk of every file's
// chain through each copy.  The result becomes the volume's fatStatus.
#pragma once

#include <cstdint>

#include "mem/xms.h"

struct AppContext;
struct LogicalDrive;
struct DirectoryTree;

// Fault bits of fatStatus.
constexpr uint32_t FatFaultTransfer = 1u << 0;         // a transfer from the image failed, or a FAT sector was unreadable
constexpr uint32_t FatFaultMedia1 = 1u << 1;           // FAT16/FAT12: entry 0 of copy 1
constexpr uint32_t FatFaultMedia2 = 1u << 2;           // entry 0 of copy 2
constexpr uint32_t FatFaultEnd1 = 1u << 3;             // FAT16/FAT12: entry 1 of copy 1
constexpr uint32_t FatFaultEnd2 = 1u << 4;             // entry 1 of copy 2
constexpr uint32_t FatFaultFirstByte1 = 1u << 5;       // first byte of copy 1 not F8h
constexpr uint32_t FatFaultFirstByte2 = 1u << 6;       // first byte of copy 2 not F8h
constexpr uint32_t FatFaultFirstBytesDiffer = 1u << 7;
constexpr uint32_t FatFaultCopy2Start = 1u << 8;       // copies equal, but copy 2 does not begin with F8h
constexpr uint32_t FatFaultMirror = 1u << 9;           // a sector of copy 1 differs from copy 2
constexpr uint32_t FatFaultCrossLink1 = 1u << 10;
constexpr uint32_t FatFaultCrossLink2 = 1u << 11;
constexpr uint32_t FatFaultRange1 = 1u << 12;
constexpr uint32_t FatFaultRange2 = 1u << 13;
constexpr uint32_t FatFaultLength1 = 1u << 14;
constexpr uint32_t FatFaultLength2 = 1u << 15;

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
