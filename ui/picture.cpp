// The picture store: TORVAXMS.GRP copied picture by picture into one block of
// extended memory, each picture a ready PlanarImage that DisplayBMP fetches
// back into a conventional buffer and puts on the screen.  The saving and
// restoring of screen areas uses the same image format.
#include "ui/picture.h"

#include "core/context.h"
#include "mem/memory.h"
#include "mem/report.h"
#include "mem/xms.h"
#include "platform/bytes.h"
#include "platform/crt.h"
#include "ui/draw.h"
#include "ui/message.h"
#include "ui/video.h"
#include "ui/window.h"

namespace {
constexpr const char* loadFunctionId = "LoadAllGraphics";
constexpr uint16_t headerSize = 4;

// Closes what a failed or finished load still holds open.
void EndLoad(crt::File& file, WindowRecord* progress) {
    crt::Close(file);
    CloseProgress(progress);
}
}  // namespace

int LoadAllGraphics(AppContext* ctx) {
    ListFreeAll(ctx->pictureList);
    ctx->pictureList = nullptr;

    // The file is only read, so it is opened read-only: a write-protected
    // data directory does not stop the program.
    crt::File file;
    if (!crt::Open(file, PictureFileName, "rb")) {
        ShowErrorReport(loadFunctionId, 1, "Could not open %s.", {PictureFileName});
        return -1;
    }
    const int32_t fileSize = crt::Seek(file, 0, 2);
    if (fileSize < 0 || crt::Seek(file, 0, 0) != 0) {
        crt::Close(file);
        ShowErrorReport(loadFunctionId, 1, "Could not open %s.", {PictureFileName});
        return -1;
    }
    const auto size = static_cast<uint32_t>(fileSize);
    const auto kilobytes = static_cast<uint16_t>(size / 1024 + 1);
    TraceAllocation(loadFunctionId, size, kilobytes);
    const int32_t handle = AllocateXMSMemory(ctx, kilobytes, traceText);
    if (handle < 0) {
        crt::Close(file);
        return -1;
    }
    ctx->pictureStoreHandle = static_cast<XmsHandle>(handle);

    // Without its saved background the progress window is not drawn at all;
    // the null group makes every progress call a no-op.
    WindowRecord* progress = OpenProgress(PictureLoadingProgress) == 0 ? PictureLoadingProgress : nullptr;

    uint32_t loaded = 0;
    uint32_t offset = 0;
    for (uint16_t n = 0;; ++n) {
        uint8_t header[headerSize];
        if (crt::Read(file, header, headerSize) != headerSize) {
            ShowErrorReport(loadFunctionId, 2, "Could not read %s header for ID %d.", {PictureFileName, n});
            EndLoad(file, progress);
            return -1;
        }
        const uint16_t width = LoadU16(header, 0);
        const uint16_t height = LoadU16(header, 2);
        if (width == 0) {
            EndLoad(file, progress);
            return 0;
        }
        // Sizes are held in 16 bits: a record that does not fit is refused
        // before anything of it is read.
        const uint32_t dataSize = ((width - 1u) / 8u + 1u) * height * 4u;
        const uint32_t blockSize = dataSize + headerSize;
        if (blockSize > MaxPictureRecordSize) {
            ShowErrorReport(loadFunctionId, 2, "Could not read %s header for ID %d.", {PictureFileName, n});
            EndLoad(file, progress);
            return -1;
        }
        uint8_t* block = nullptr;
        if (AllocateBlocks(Slot(block, static_cast<uint16_t>(blockSize))) != 0) {
            EndLoad(file, progress);
            return -1;
        }
        loaded += blockSize;
        UpdateProgress(progress, loaded, size);

        if (crt::Read(file, block + headerSize, dataSize) != dataSize) {
            ShowErrorReport(loadFunctionId, 3, "Could not read %s header for file size of %d.",
                            {PictureFileName, static_cast<int>(blockSize)});
            FreeBlocks({block});
            EndLoad(file, progress);
            return -1;
        }
        StoreU16(block, 0, width);
        StoreU16(block, 2, height);
        PictureEntry* entry = nullptr;
        if (AllocateBlocks(Slot(entry, sizeof(PictureEntry))) != 0) {
            FreeBlocks({block});
            EndLoad(file, progress);
            return -1;
        }

        TraceTransfer("LoadAllGraphics:", offset, blockSize, XmsToExtended);
        if (MoveXMSMemory(ctx, block, ctx->pictureStoreHandle, blockSize, offset, XmsToExtended, traceText) != 0) {
            // The store is incomplete: it goes back to the driver, and with
            // it the list that describes it.
            TraceHandle("LoadAllGraphics:", ctx->pictureStoreHandle);
            FreeXMSMemory(ctx, &ctx->pictureStoreHandle, traceText);
            ListFreeAll(ctx->pictureList);
            ctx->pictureList = nullptr;
            FreeBlocks({entry, block});
            EndLoad(file, progress);
            return -1;
        }

        entry->number = n;
        entry->size = static_cast<uint16_t>(blockSize);
        entry->offset = offset;
        if (ListAppend(&ctx->pictureList, entry) != 0) {
            FreeBlocks({entry, block});
            EndLoad(file, progress);
            return -1;
        }
        FreeBlocks({block});
        offset += blockSize;
    }
}

int DisplayBMP(AppContext* ctx, uint16_t number, int16_t x, int16_t y) {
    const PictureEntry* entry = nullptr;
    for (const ListNode* node = ctx->pictureList; node != nullptr; node = node->next) {
        const auto* candidate = static_cast<const PictureEntry*>(node->data);
        if (candidate->number == number) {
            entry = candidate;
            break;
        }
    }
    if (entry == nullptr) {
        return -1;
    }
    // Extended-memory moves are made in even lengths.
    const uint32_t length = entry->size + (entry->size & 1u);
    if (length > 0xFFFF) {
        return -1;
    }
    uint8_t* buffer = nullptr;
    if (AllocateBlocks(Slot(buffer, static_cast<uint16_t>(length))) != 0) {
        return -1;
    }
    TraceTransfer("DisplayBMP:", entry->offset, length, XmsToConventional);
    if (MoveXMSMemory(ctx, buffer, ctx->pictureStoreHandle, length, entry->offset, XmsToConventional, traceText) != 0) {
        FreeBlocks({buffer});
        return -1;
    }
    MouseHide();
    PutImage(x, y, buffer, RasterReplace);
    MouseShow();
    FreeBlocks({buffer});
    return 0;
}

uint8_t* SaveScreenArea(int16_t x1, int16_t y1, int16_t x2, int16_t y2) {
    // The image is one pixel narrower than x2 - x1 and exactly y2 - y1 lines
    // high; callers add margins for their frame and shadow.
    const int width = x2 - x1 - 1;
    const int height = y2 - y1;
    if (width < 0 || height < 0) {
        return nullptr;
    }
    const int32_t size = height * ((width - 1) / 8 + 1) * 4 + 4;
    // A block is at most 64 KB; a larger area cannot be saved, and a size
    // wrapped to 16 bits would let GetImage run past the buffer.
    if (size > 0xFFFF) {
        return nullptr;
    }
    uint8_t* image = nullptr;
    if (AllocateBlocks(Slot(image, static_cast<uint16_t>(size))) != 0) {
        return nullptr;
    }
    MouseHide();
    GetImage(x1, y1, static_cast<int16_t>(width), static_cast<int16_t>(height), image);
    MouseShow();
    return image;
}

void RestoreScreenArea(int16_t x, int16_t y, uint8_t* image) {
    if (image == nullptr) {
        return;  // nothing was saved
    }
    MouseHide();
    PutImage(x, y, image, RasterReplace);
    MouseShow();
    FreeBlocks({image});
}

void DrawButton(AppContext* ctx, const ButtonPlacement* table, int id, bool pressed) {
    const ButtonPlacement& b = table[id];
    DisplayBMP(ctx, static_cast<uint16_t>(pressed ? b.pressedPicture : b.normalPicture), b.x, b.y);
}

void ShowButtonRow(AppContext* ctx, const ButtonPlacement* table, int16_t width, int16_t height, HitRegion* hitTable) {
    int i = 0;
    for (const ButtonPlacement* b = table; b->x != -1; ++b, ++i) {
        hitTable[i] = HitRegion{nullptr,
                                b->x,
                                b->y,
                                static_cast<int16_t>(b->x + width),
                                static_cast<int16_t>(b->y + height),
                                static_cast<int16_t>(i)};
        DisplayBMP(ctx, static_cast<uint16_t>(b->normalPicture), b->x, b->y);
    }
    hitTable[i].id = -1;
}
