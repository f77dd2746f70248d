// The preview of the work volume's root directory on the STEP 2 screen:
// the first eight files, drawn as lines of name, size, date and time.
#include <cstdio>
#include <cstring>

#include "core/context.h"
#include "disk/bios.h"
#include "disk/drives.h"
#include "mem/memory.h"
#include "platform/bytes.h"
#include "rebuild/held_clusters.h"
#include "rebuild/preview.h"
#include "rebuild/tree.h"
#include "ui/text.h"
#include "volume/boot.h"
#include "volume/fat_image.h"
#include "volume/kind.h"

namespace {

// The baseline of line k lies at 135 + 15 * k, so the eight lines run from 135 to 240.
constexpr int16_t previewX = 145;
constexpr int16_t previewFirstBaseline = 135;
constexpr int16_t previewLineStep = 15;
constexpr int16_t previewWidth = 350;

// Sector numbers come from the boot record and from the FAT: a read that
// would reach past the volume's end is not made.
bool ReadPart(const LogicalDrive* drive, uint32_t sector, uint32_t count, uint8_t* buffer) {
    return ReadDirectorySectors(drive, sector, static_cast<uint16_t>(count), buffer);
}

}  // namespace

// Unpacks the two 16-bit stamps of a FAT directory entry. Time 0x6D2F splits into 13, 41 and 15
// and prints as 13:41:30, because the low five bits count steps of two seconds. Date 0x2EF9 splits
// into year 23, month 7 and day 25 and prints as 07-25-03. The values are printed as stored,
// without a range check.
void FormatEntryDateTime(uint16_t time, uint16_t date, char* timeText, char* dateText) {
    // The masks keep each number at two digits (at most 31, 63 and 62), so eight characters and
    // the terminator just fill the nine bytes the caller must supply.
    std::snprintf(timeText, 9, "%02d:%02d:%02d", (time >> 11) & 0x1F, (time >> 5) & 0x3F, 2 * (time & 0x1F));
    const int year = 1980 + ((date >> 9) & 0x7F);
    std::snprintf(dateText, 9, "%02d-%02d-%02d", (date >> 5) & 0x0F, date & 0x1F, year % 100);
}

// The longest line is 45 characters, with a size of ten digits instead of the nine the format
// reserves, so it fits in PreviewLineSize. The size column then pushes the date one place to the
// right.
void FormatPreviewLine(const uint8_t* entry, char* line) {
    // The zeroed extra byte ends the text: the fields on disk are padded and carry no terminator.
    char name[9] = {};
    char extension[4] = {};
    std::memcpy(name, entry, 8);
    std::memcpy(extension, entry + 8, 3);
    char timeText[9] = {};
    char dateText[9] = {};
    FormatEntryDateTime(LoadU16(entry, EntryTime), LoadU16(entry, EntryDate), timeText, dateText);
    // A FAT size is unsigned 32-bit: files of 2 GB to 4 GB - 1 are shown as such.
    std::snprintf(line, PreviewLineSize, "%-8s  %-3s %9lu    %s %s", name, extension,
                  static_cast<unsigned long>(LoadU32(entry, EntrySize)), dateText, timeText);
}

int ReadFAT32RootPreview(AppContext* ctx, char** lines) {
    LogicalDrive* drive = ctx->selectedDrive;
    const uint32_t sectorsPerCluster = drive->bootRecord[Bpb::sectorsPerCluster];
    // The chain is followed through clusters of the volume only, and at
    // most as many as the volume has, so a link past the last cluster or a
    // looping root chain ends the preview.
    const uint32_t clusterCount = ClusterCount32(drive);
    // Data clusters are numbered from 2, so a volume with 1000 of them ends at cluster 1001.
    const uint32_t lastCluster = clusterCount + 1;
    uint32_t current = RootCluster32(drive);
    if (sectorsPerCluster == 0 || current < 2 || current > lastCluster) {
        return -1;  // no root cluster to read
    }
    // A cluster is read in parts. The first request gives the size of the buffer and the step of
    // the loop below; the rest is asked for again at each step, so a last part can be shorter.
    const uint32_t part = DirectoryReadPart(sectorsPerCluster);
    uint8_t* buffer = nullptr;
    uint8_t* element = nullptr;
    if (AllocateBlocks(Slot(buffer, static_cast<uint16_t>(part * SectorBytes)), Slot(element, TreeElementSize)) != 0) {
        FreeBlocks({buffer, element});
        return -1;
    }
    int filled = 0;
    int result = 0;
    bool done = false;
    for (uint32_t steps = 0; steps <= clusterCount && !done; ++steps) {
        const uint32_t first = ClusterToSector32(drive, current);
        for (uint32_t at = 0; at < sectorsPerCluster && !done; at += part) {
            const uint32_t count = DirectoryReadPart(sectorsPerCluster - at);
            // A failed read ends the preview with -1, but the lines filled before it stay and are
            // still drawn by ShowRootPreview.
            if (!ReadPart(drive, first + at, count, buffer)) {
                result = -1;
                done = true;
                break;
            }
            for (uint32_t i = 0; i < count * EntriesPerSector && !done; ++i) {
                // The element is larger than an entry: clearing it first keeps the bytes behind
                // the entry at zero.
                std::memset(element, 0, TreeElementSize);
                std::memcpy(element, buffer + i * EntryBytes, EntryBytes);
                if (element[0] == EntryDeleted || !IsShortNameEntry(element)) {
                    continue;
                }
                // An end mark ends the whole preview, not just this cluster: the chain is not
                // followed any further.
                if (element[0] == EntryEnd) {
                    done = true;
                    break;
                }
                if (element[0] == EntryDot || (element[EntryAttributes] & AttrDirectory)) {
                    continue;
                }
                FormatPreviewLine(element, lines[filled++]);
                // This stops all three loops at the eighth file, so `filled` cannot run past the
                // buffers of the caller.
                done = filled == PreviewLinesShown;
            }
        }
        if (done) {
            break;
        }
        current = ReadFAT32VAlue(ctx, drive, current, FatAreaFirst);
        const auto next = static_cast<int32_t>(current);
        // The link is compared as a signed number, so a value with bit 31 set is negative and ends
        // the chain just as 0 and 1 do.
        if (next < 2 || next > static_cast<int32_t>(Fat32Values.rangeLimit) || current > lastCluster) {
            break;
        }
    }
    FreeBlocks({buffer, element});
    return result;
}

// The root of a FAT12 or FAT16 volume is one run of sectors, so no chain is followed here. With
// 512 root entries, 512 / 16 gives 32 sectors to read.
int ReadFAT95RootPreview(AppContext* ctx, char** lines) {
    LogicalDrive* drive = ctx->selectedDrive;
    const uint32_t sectors = RootEntries95(drive) / EntriesPerSector;
    if (sectors == 0) {
        return -1;  // no root area to read
    }
    const uint32_t part = DirectoryReadPart(sectors);
    uint8_t* buffer = nullptr;
    uint8_t* element = nullptr;
    if (AllocateBlocks(Slot(buffer, static_cast<uint16_t>(part * SectorBytes)), Slot(element, TreeElementSize)) != 0) {
        FreeBlocks({buffer, element});
        return -1;
    }
    const uint32_t first = Fat95RootSector(drive);
    int filled = 0;
    int result = 0;
    bool done = false;
    for (uint32_t at = 0; at < sectors && !done; at += part) {
        const uint32_t count = DirectoryReadPart(sectors - at);
        if (!ReadPart(drive, first + at, count, buffer)) {
            result = -1;
            break;
        }
        for (uint32_t i = 0; i < count * EntriesPerSector && !done; ++i) {
            std::memset(element, 0, TreeElementSize);
            std::memcpy(element, buffer + i * EntryBytes, EntryBytes);
            if (element[0] == EntryEnd) {
                done = true;
                break;
            }
            const uint8_t attributes = element[EntryAttributes];
            if (!IsShortNameEntry(element) || (attributes & AttrVolumeLabel) || element[0] == EntryDeleted ||
                (attributes & AttrDirectory)) {
                continue;
            }
            FormatPreviewLine(element, lines[filled++]);
            done = filled == PreviewLinesShown;
        }
    }
    FreeBlocks({buffer, element});
    return result;
}

void ShowRootPreview(AppContext* ctx) {
    char** lines = nullptr;
    if (AllocateBlocks(Slot(lines, static_cast<uint16_t>(PreviewLineCount * sizeof(char*)))) != 0) {
        return;
    }
    bool allocated = true;
    // The preview needs the full set of buffers: the first failure ends the loop and nothing is
    // drawn.
    for (int k = 0; k < PreviewLineCount && allocated; ++k) {
        allocated = AllocateBlocks(Slot(lines[k], PreviewLineSize)) == 0;
    }
    if (allocated) {
        // The results of the readers are not looked at, so a root directory that is only partly
        // readable still shows the files found.
        if (ctx->selectedDrive->kind == KindFat32) {
            ReadFAT32RootPreview(ctx, lines);
        } else {
            ReadFAT95RootPreview(ctx, lines);
        }
        for (int k = 0; k < PreviewLinesShown; ++k) {
            DrawFormattedText(previewX, static_cast<int16_t>(previewFirstBaseline + previewLineStep * k), SystemFont, 0,
                              previewWidth, TextFixedWidth, "%s", {lines[k]});
        }
    }
    // The line buffers go first, because their addresses are kept in the array freed last.
    for (int k = 0; k < PreviewLineCount; ++k) {
        FreeBlocks({lines[k]});
    }
    FreeBlocks({lines});
}
