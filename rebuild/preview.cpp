// The preview of the work volume's root directory on the STEP 2 screen:
// the first eight files, drawn as lines of name, size, date and time.
#include <cstdio>
#include <cstring>

#include "app/context.h"
#include "disk/bios.h"
#include "disk/drives.h"
#include "mem/memory.h"
#include "platform/bytes.h"
#include "rebuild/preview.h"
#include "rebuild/tree.h"
#include "ui/text.h"
#include "volume/boot.h"
#include "volume/fat_image.h"
#include "volume/kind.h"

namespace {

constexpr int16_t previewX = 145;
constexpr int16_t previewFirstBaseline = 135;
constexpr int16_t previewLineStep = 15;
constexpr int16_t previewWidth = 350;

constexpr uint8_t entryEnd = 0x00;
constexpr uint8_t entryDeleted = 0xE5;
constexpr uint8_t entryDot = 0x2E;
constexpr uint8_t attributeLabel = 0x08;
constexpr uint8_t attributeDirectory = 0x10;
constexpr uint32_t entrySize = 32;

}  // namespace

void FormatEntryDateTime(uint16_t time, uint16_t date, char* timeText, char* dateText) {
    std::snprintf(timeText, 9, "%02d:%02d:%02d", (time >> 11) & 0x1F, (time >> 5) & 0x3F, 2 * (time & 0x1F));
    const int year = 1980 + ((date >> 9) & 0x7F);
    std::snprintf(dateText, 9, "%02d-%02d-%02d", (date >> 5) & 0x0F, date & 0x1F, year % 100);
}

void FormatPreviewLine(const uint8_t* entry, char* line) {
    char name[9] = {};
    char extension[4] = {};
    std::memcpy(name, entry, 8);
    std::memcpy(extension, entry + 8, 3);
    char timeText[9] = {};
    char dateText[9] = {};
    FormatEntryDateTime(LoadU16(entry, 22), LoadU16(entry, 24), timeText, dateText);
    std::snprintf(line, PreviewLineSize, "%-8s  %-3s %9ld    %s %s", name, extension,
                  static_cast<long>(static_cast<int32_t>(LoadU32(entry, 28))), dateText, timeText);
}

int ReadFAT32RootPreview(AppContext* ctx, char** lines) {
    LogicalDrive* drive = ctx->selectedDrive;
    const uint8_t sectorsPerCluster = drive->bootRecord[0x0D];
    const uint16_t bytesPerSector = LoadU16(drive->bootRecord, 0x0B);
    const uint32_t clusterBytes = static_cast<uint32_t>(sectorsPerCluster) * bytesPerSector;
    if (sectorsPerCluster == 0 || clusterBytes > 0xFFFF) {
        return -1;
    }
    uint8_t* cluster = nullptr;
    uint8_t* element = nullptr;
    if (AllocateBlocks(Slot(cluster, static_cast<uint16_t>(clusterBytes)), Slot(element, TreeElementSize)) != 0) {
        FreeBlocks({cluster, element});
        return -1;
    }
    // A chain is followed at most as many clusters as the volume has, so a
    // looping root chain ends the preview instead of running forever.
    const uint32_t clusterCount = ClusterCount32(drive);
    uint32_t current = LoadU32(drive->bootRecord, 0x2C);
    int filled = 0;
    int result = 0;
    for (uint32_t steps = 0; steps <= clusterCount; ++steps) {
        if (ReadVolumeSectors(drive, ClusterToSector32(drive, current), sectorsPerCluster, cluster) != 0) {
            result = -1;
            break;
        }
        bool done = false;
        for (uint32_t i = 0; i < static_cast<uint32_t>(sectorsPerCluster) * 16 && !done; ++i) {
            std::memset(element, 0, TreeElementSize);
            std::memcpy(element, cluster + i * entrySize, entrySize);
            if (element[0] == entryDeleted || !IsShortNameEntry(element)) {
                continue;
            }
            if (element[0] == entryEnd) {
                done = true;
                break;
            }
            if (element[0] == entryDot || (element[11] & attributeDirectory)) {
                continue;
            }
            FormatPreviewLine(element, lines[filled++]);
            done = filled == PreviewLinesShown;
        }
        if (done) {
            break;
        }
        current = ReadFAT32VAlue(ctx, drive, current, 1);
        if (static_cast<int32_t>(current) < 2 || static_cast<int32_t>(current) > 0x0FFFFFF0) {
            break;
        }
    }
    FreeBlocks({cluster, element});
    return result;
}

int ReadFAT95RootPreview(AppContext* ctx, char** lines) {
    LogicalDrive* drive = ctx->selectedDrive;
    const uint16_t rootEntries = LoadU16(drive->bootRecord, 0x11);
    const uint32_t bytes = static_cast<uint32_t>(rootEntries) * entrySize;
    if (bytes == 0 || bytes > 0xFFFF) {
        return -1;
    }
    uint8_t* root = nullptr;
    uint8_t* element = nullptr;
    if (AllocateBlocks(Slot(root, static_cast<uint16_t>(bytes)), Slot(element, TreeElementSize)) != 0) {
        FreeBlocks({root, element});
        return -1;
    }
    // The root area is read in transfers of at most 255 sectors.
    const uint32_t sectors = rootEntries / 16u;
    const uint32_t first = Fat95RootSector(drive);
    for (uint32_t done = 0; done < sectors;) {
        const uint8_t count = static_cast<uint8_t>(sectors - done > 255 ? 255 : sectors - done);
        if (ReadVolumeSectors(drive, first + done, count, root + done * 512) != 0) {
            FreeBlocks({root, element});
            return -1;
        }
        done += count;
    }
    int filled = 0;
    for (uint32_t i = 0; i < rootEntries && filled < PreviewLinesShown; ++i) {
        std::memset(element, 0, TreeElementSize);
        std::memcpy(element, root + i * entrySize, entrySize);
        if (element[0] == entryEnd) {
            break;
        }
        if (!IsShortNameEntry(element) || (element[11] & attributeLabel) || element[0] == entryDeleted ||
            (element[11] & attributeDirectory)) {
            continue;
        }
        FormatPreviewLine(element, lines[filled++]);
    }
    FreeBlocks({root, element});
    return 0;
}

void ShowRootPreview(AppContext* ctx) {
    char** lines = nullptr;
    if (AllocateBlocks(Slot(lines, static_cast<uint16_t>(PreviewLineCount * sizeof(char*)))) != 0) {
        return;
    }
    bool allocated = true;
    for (int k = 0; k < PreviewLineCount && allocated; ++k) {
        allocated = AllocateBlocks(Slot(lines[k], PreviewLineSize)) == 0;
    }
    if (allocated) {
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
    for (int k = 0; k < PreviewLineCount; ++k) {
        FreeBlocks({lines[k]});
    }
    FreeBlocks({lines});
}
