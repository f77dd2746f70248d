/*
 * Copies the directory tree of a FAT volume into two XMS blocks, one of directory elements and one
 * of file elements, and holds the entry helpers and the entry validator that go with it. The tree
 * is walked twice: a counting pass finds the totals, the blocks are allocated at that size, and a
 * storing pass fills them. Both passes recurse with one cursor per directory level and share a
 * TreeBuild, whose claim bitmap keeps looping or shared chains from being walked without end. The
 * files of a directory are stored as one group before its own element, which records where the
 * group starts and how many files it has.
 */
#include "rebuild/tree.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "core/context.h"
#include "disk/bios.h"
#include "disk/drives.h"
#include "mem/memory.h"
#include "mem/report.h"
#include "mem/xms.h"
#include "platform/bytes.h"
#include "rebuild/claims.h"
#include "rebuild/held_clusters.h"
#include "ui/message.h"
#include "ui/text.h"
#include "volume/boot.h"
#include "volume/fat_image.h"

// The order of the bytes is free except for 0xFF, which must stay last: the loop that builds
// illegalNameTable stops there, and a byte added behind it would be ignored.
constexpr uint8_t IllegalNameChars[] = {
    0x00, 0x01, 0x02, 0x03, 0x04, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11,
    0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F, 0x22, 0x2A, 0x2B,
    0x2C, 0x2F, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F, 0x5B, 0x5C, 0x5D, 0x7C, 0x7F, 0x2E, 0xFF,
};

const uint8_t ThirtyDayMonths[4] = {4, 6, 9, 11};

namespace {

// Where the counters of the directory-tree status window are drawn.
constexpr int16_t counterX = 399;
constexpr int16_t directoryCounterY = 263;
constexpr int16_t fileCounterY = 283;
constexpr int16_t counterWidth32 = 70;
constexpr int16_t counterWidth95 = 65;

// What the examination of one entry asks of its walk.
enum class Step {
    Next,         // on with the next entry
    End,          // the walk of this directory ends
    // Unlike End, this still follows the chain, so entries in later clusters of the directory are
    // examined.
    NextCluster,  // the rest of this cluster is passed over
    Stop,         // the walk ends with a failure
};

// How a walk ended.
enum class WalkEnd { Done, ReadFailed, Stopped };

constexpr uint32_t counterStep = 50;

// A number of the status window: the value last shown, and whether it has
// been drawn yet.
struct Counter {
    int16_t y;
    uint32_t value;
    bool drawn;
};

// One builder run over one volume.
struct TreeBuild {
    AppContext* ctx;
    LogicalDrive* drive;
    DirectoryTree* tree;
    bool fat32;
    uint16_t sectorsPerCluster;
    uint32_t lastCluster;  // 0: no cluster can be walked
    uint32_t rangeLimit;   // the highest next value a directory chain follows
    // Chosen once in StartBuild, so that the counting and the storing pass follow the same chains.
    uint16_t chainArea;    // the FAT copy whose directory chains are followed
    int16_t counterWidth;
    const char* mapLabel;
    // Opened anew for each pass: the claims of the counting pass would otherwise bar the storing
    // pass from the same directories.
    DirectoryClaims claims;
    // The recursive counting functions return nothing, so a cursor or claim map that could not be
    // allocated is noted here and tested once the pass is over.
    bool allocationFailed;
    // The storing pass's own counters.
    uint32_t directoryCounter;
    uint32_t fileCounter;
    Counter directoryShown;
    Counter fileShown;
};

void DrawCounter(const TreeBuild& b, Counter& counter) {
    DrawFormattedText(counterX, counter.y, SystemFont, 0, b.counterWidth, TextFixedWidth, "%ld",
                      {static_cast<long>(counter.value)});
    counter.drawn = true;
}

// A counter is drawn at every 50th value, and its last value when the pass
// ends (FlushCounters): drawing every value would cost more than the walk
// itself, and the numbers the window is left with are the same.
void ShowCounter(const TreeBuild& b, Counter& counter, uint32_t value) {
    // A pass that ends at 123 draws 50 and 100 here, and FlushCounters draws 123.
    counter.value = value;
    counter.drawn = false;
    if (value % counterStep == 0) {
        DrawCounter(b, counter);
    }
}

void ShowDirectoryCounter(TreeBuild& b, uint32_t value) { ShowCounter(b, b.directoryShown, value); }
void ShowFileCounter(TreeBuild& b, uint32_t value) { ShowCounter(b, b.fileShown, value); }

// Run at the end of a pass. A counter that the pass did not touch still has `drawn` set from
// StartBuild and is left off the screen.
void FlushCounters(TreeBuild& b) {
    for (Counter* counter : {&b.directoryShown, &b.fileShown}) {
        if (!counter->drawn) {
            DrawCounter(b, *counter);
        }
    }
}

bool IsDirectory(const uint8_t* entry) { return (entry[EntryAttributes] & AttrDirectory) != 0; }
bool IsVolumeLabel(const uint8_t* entry) { return (entry[EntryAttributes] & AttrVolumeLabel) != 0; }

uint32_t NextInChain(const TreeBuild& b, uint32_t cluster) {
    if (b.fat32) {
        return ReadFAT32VAlue(b.ctx, b.drive, cluster, b.chainArea);
    }
    // Clusters of FAT12 and FAT16 fit in 16 bits, so the cast loses nothing for a cluster that
    // passed the range check.
    return ReadFAT95Value(b.ctx, b.drive, static_cast<uint16_t>(cluster), b.chainArea);
}

// A directory chain goes on to `value` while it is at least 2 and at most
// the range limit (FAT 32: a signed comparison, so values with bit 31 end
// it); 0 from a failed read ends it too.
bool ChainGoesOn(const TreeBuild& b, uint32_t value) {
    // For example, 0x80000005 becomes negative and fails the lower bound, although as an unsigned
    // number it would have to be caught by the upper one.
    if (b.fat32) {
        const auto v = static_cast<int32_t>(value);
        return v >= 2 && v <= static_cast<int32_t>(b.rangeLimit);
    }
    return value >= 2 && value <= b.rangeLimit;
}

// Reads sectors of the volume for a walk; never past the volume's end.
bool ReadWalkSectors(const TreeBuild& b, uint32_t sector, uint16_t count, uint8_t* buffer) {
    return ReadDirectorySectors(b.drive, sector, count, buffer);
}

// The claim bitmap of one pass (see CreateFAT32FileTree).
bool OpenClaimMap(TreeBuild& b) {
    // A map handle of 0 means there is no bitmap. The pass must not start then, since the budgets
    // of its walks come from the claims.
    b.claims = OpenClaims(b.ctx, b.lastCluster, b.mapLabel);
    if (b.claims.map == 0) {
        b.allocationFailed = true;
        return false;
    }
    return true;
}

void CloseClaimMap(TreeBuild& b) { CloseClaims(b.ctx, &b.claims, b.mapLabel); }

// Claims the chain of a directory from its first cluster and gives the
// number of clusters its walks may visit.
uint32_t ClaimDirectoryChain(const TreeBuild& b, uint32_t first) {
    // Tested before the loop claims anything: a first cluster that is already taken means a second
    // entry leads to this directory, or a directory leads back to one above it. The loop then
    // stops at once, the budget is 0 and the directory is not walked again.
    if (first >= 2 && first <= b.lastCluster && b.claims.map != 0 && IsClaimed(b.ctx, &b.claims, first)) {
        b.tree->directoryEnteredTwice = true;
    }
    uint32_t clusters = 0;
    uint32_t c = first;
    // Counts up to the first cluster that is out of range or refused by ClaimCluster. In a chain
    // 5, 9, 12, 9 the second 9 is refused, so the budget is 3 and WalkChain stops after cluster 12
    // instead of circling.
    while (c >= 2 && c <= b.lastCluster && ClaimCluster(b.ctx, &b.claims, c)) {
        ++clusters;
        const uint32_t next = NextInChain(b, c);
        if (!ChainGoesOn(b, next)) {
            break;
        }
        c = next;
    }
    return clusters;
}

// A cursor for a directory level of this build.
DirWalkCursor* OpenCursor(TreeBuild& b, uint32_t cluster, uint16_t bufferSectors) {
    // The cursor belongs to the caller, who closes it with CloseDirWalkCursor. The flag matters to
    // the counting pass, which goes on without this directory and is judged at its end.
    DirWalkCursor* cursor = OpenDirWalkCursor(b.drive, bufferSectors);
    if (cursor == nullptr) {
        b.allocationFailed = true;
        return nullptr;
    }
    cursor->cluster = cluster;
    cursor->tree = b.tree;
    return cursor;
}

DirWalkCursor* OpenDirectoryCursor(TreeBuild& b, uint32_t cluster) {
    return OpenCursor(b, cluster, DirectoryReadPart(b.sectorsPerCluster));
}

// Examines the `count` entries now in the buffer.  True when the walk of
// this cluster goes on; `end` tells why it did not.
template <class Examine>
bool ExamineEntries(DirWalkCursor* cursor, uint16_t count, Examine& examine, Step& step) {
    // The index runs on over the parts of a cluster, since the walks reset it and this loop does
    // not. When `examine` ends the walk, the index still names the entry that ended it.
    for (uint16_t e = 0; e < count; ++e, ++cursor->entryIndex) {
        cursor->entryPointer = cursor->clusterBuffer + e * EntryBytes;
        // The element is a private copy with zeroed bytes behind the entry. Examiners may
        // therefore write tree fields into it without changing the sector buffer, and nothing is
        // left over from the entry before.
        std::memset(cursor->element, 0, TreeElementSize);
        std::memcpy(cursor->element, cursor->entryPointer, EntryBytes);
        step = examine(cursor);
        if (step != Step::Next) {
            return false;
        }
    }
    return true;
}

// Walks a directory's chain over at most `budget` clusters, from the
// cursor's cluster.
template <class Examine>
WalkEnd WalkChain(const TreeBuild& b, DirWalkCursor* cursor, uint32_t budget, Examine examine) {
    // Kept because the loop moves cursor->cluster along the chain. Every way out puts it back,
    // which the storing pass relies on: it walks the same cursor once for files and once for
    // subdirectories.
    const uint32_t first = cursor->cluster;
    const uint16_t part = DirectoryReadPart(b.sectorsPerCluster);
    for (uint32_t k = 0; k < budget; ++k) {
        cursor->clusterSector = b.fat32 ? ClusterToSector32(b.drive, cursor->cluster)
                                        : ClusterToSector95(b.drive, static_cast<uint16_t>(cursor->cluster));
        cursor->entryIndex = 0;
        Step step = Step::Next;
        // The last part may be shorter: 64 sectors in parts of 24 would be read as 24, 24 and 16.
        for (uint16_t done = 0; done < b.sectorsPerCluster; done = static_cast<uint16_t>(done + part)) {
            const auto count =
                static_cast<uint16_t>(b.sectorsPerCluster - done < part ? b.sectorsPerCluster - done : part);
            if (!ReadWalkSectors(b, cursor->clusterSector + done, count, cursor->clusterBuffer)) {
                cursor->cluster = first;
                return WalkEnd::ReadFailed;
            }
            // Any step but Next leaves the loop over the parts. End and Stop are sorted out below;
            // NextCluster falls through to the chain link.
            if (!ExamineEntries(cursor, static_cast<uint16_t>(count * EntriesPerSector), examine, step)) {
                break;
            }
        }
        if (step == Step::End || step == Step::Stop) {
            cursor->cluster = first;
            return step == Step::End ? WalkEnd::Done : WalkEnd::Stopped;
        }
        // The link is read after the entries were examined, recursion included. That is harmless,
        // as deeper levels use cursors of their own. After the last cluster of the budget the link
        // is read but no longer visited.
        const uint32_t next = NextInChain(b, cursor->cluster);
        if (!ChainGoesOn(b, next)) {
            break;
        }
        cursor->cluster = next;
    }
    // Back to the start, so that a second walk of the directory can follow.
    cursor->cluster = first;
    return WalkEnd::Done;
}

// Walks the fixed root area of a FAT12/FAT16 volume: root entry count / 16
// sectors from Fat95RootSector.
template <class Examine>
WalkEnd WalkRootArea(const TreeBuild& b, DirWalkCursor* cursor, Examine examine) {
    // The root area lies outside the clusters, so neither claims nor a budget are needed: its
    // length alone ends the walk.
    const uint32_t start = Fat95RootSector(b.drive);
    const auto sectors = static_cast<uint16_t>(RootEntries95(b.drive) / EntriesPerSector);
    cursor->entryIndex = 0;
    for (uint16_t done = 0; done < sectors; done = static_cast<uint16_t>(done + LargestDirectoryRead)) {
        const auto count = DirectoryReadPart(sectors - done);
        if (!ReadWalkSectors(b, start + done, count, cursor->clusterBuffer)) {
            return WalkEnd::ReadFailed;
        }
        Step step = Step::Next;
        // The examiners used on the root area answer with Next, End or Stop. NextCluster would
        // have no meaning here and would merely go on with the next part.
        if (!ExamineEntries(cursor, static_cast<uint16_t>(count * EntriesPerSector), examine, step)) {
            if (step == Step::Stop) {
                return WalkEnd::Stopped;
            }
            if (step == Step::End) {
                return WalkEnd::Done;
            }
        }
    }
    return WalkEnd::Done;
}

// Cluster 0 stands for "no cluster", as WalkRootArea finds its sectors without one. A buffer size
// of 0 is raised to one sector by OpenDirWalkCursor.
DirWalkCursor* OpenRootCursor(TreeBuild& b) {
    const auto sectors = static_cast<uint16_t>(RootEntries95(b.drive) / EntriesPerSector);
    return OpenCursor(b, 0, DirectoryReadPart(sectors));
}

// Room for one more element in a block allocated for `total` elements.
bool HasRoom(uint32_t offset, uint32_t total) {
    // Offsets are in bytes. With a total of 3, an offset of two elements still has room and an
    // offset of three has none. The 64-bit arithmetic keeps a large total from wrapping and
    // passing the test by mistake.
    return uint64_t{offset} + TreeElementSize <= uint64_t{total} * TreeElementSize;
}

// Allocates the FLE and DIR blocks at the sizes the counting pass found.
bool AllocateTreeBlocks(TreeBuild& b, const char* fileLabel, const char* directoryLabel) {
    // Each handle is put into the tree as soon as it exists. When the second allocation fails, the
    // first block therefore stays reachable and ClearTreeXMSMemory can free it.
    DirectoryTree* tree = b.tree;
    const struct {
        const char* label;
        uint32_t count;
        XmsHandle* handle;
    } blocks[] = {{fileLabel, tree->fileTotal, &tree->fleHandle}, {directoryLabel, tree->dirTotal, &tree->dirHandle}};
    for (const auto& block : blocks) {
        const uint64_t bytes = uint64_t{block.count} * TreeElementSize;
        const int32_t handle = AllocateTracedXMSBlock(b.ctx, bytes, block.label);
        if (handle < 0) {
            return false;
        }
        *block.handle = static_cast<XmsHandle>(handle);
    }
    return true;
}

// Stores a directory's element after the file elements its walk stores
// first (`storeFiles`, their number or -1): the offset and count of that
// file group go into the element, then the element into the DIR block.
// False when the element's move failed.
template <class StoreFiles>
bool StoreDirectoryElement(TreeBuild& b, uint8_t* element, StoreFiles storeFiles) {
    DirectoryTree* tree = b.tree;
    // The offset must be taken before storeFiles runs, since each stored file moves
    // fileBlockOffset on. If the group begins at the eleventh element and has 3 files, the
    // directory records the offset of ten elements and the count 3.
    StoreU32(element, ElementFileGroupOffset, tree->fileBlockOffset);
    const int32_t files = storeFiles();
    // A failed walk is marked with the count 0xFFFF, and the directory element is stored all the
    // same.
    StoreU16(element, ElementFileGroupCount, files < 0 ? 0xFFFF : static_cast<uint16_t>(files));
    if (LoadXMSFE(b.ctx, element, tree) != 0) {
        return false;
    }
    // Moved on after a successful move only, so the DIR block has no gaps and the next HasRoom
    // test counts stored elements.
    tree->dirBlockOffset += TreeElementSize;
    return true;
}

// Moves a kept file element into the FLE block; false when the move failed.
// An element for which the counting pass left no room is passed over.
bool StoreFileElement(TreeBuild& b, uint8_t* element) {
    DirectoryTree* tree = b.tree;
    // The volume is read again in this pass and may give more files than were counted. The test
    // keeps the move inside the block, and true lets the walk continue.
    if (!HasRoom(tree->fileBlockOffset, tree->fileTotal)) {
        return true;
    }
    // File elements have no group and no depth, so their tree fields are stored as 0.
    ResetTreeElement(element, 0);
    if (LoadXMSFE(b.ctx, element, tree) != 0) {
        return false;
    }
    tree->fileBlockOffset += TreeElementSize;
    ShowFileCounter(b, b.fileCounter);
    ++b.fileCounter;
    return true;
}

// Gathers what differs between the two kinds of volume, such as limits, labels and widths, so that
// the walking functions need few tests of `fat32`.
TreeBuild StartBuild(AppContext* ctx, LogicalDrive* drive, DirectoryTree* tree, bool fat32) {
    TreeBuild b{};
    b.ctx = ctx;
    b.drive = drive;
    b.tree = tree;
    b.fat32 = fat32;
    b.sectorsPerCluster = drive->bootRecord[Bpb::sectorsPerCluster];
    b.chainArea = LeadingFatArea(ctx, drive);
    if (fat32) {
        b.lastCluster = LastFatCluster32(drive);
        b.rangeLimit = Fat32Values.rangeLimit;
        b.counterWidth = counterWidth32;
        b.mapLabel = "CreateFAT32FileTree MAP:";
    } else {
        b.lastCluster = LastFatCluster95(drive);
        b.rangeLimit = Fat95Values(drive).rangeLimit;
        b.counterWidth = counterWidth95;
        b.mapLabel = "Create95FileTree MAP:";
    }
    if (b.sectorsPerCluster == 0) {
        // With 0 here no cluster passes the range check in ClaimDirectoryChain, so each budget is
        // 0 and WalkChain does not enter its loop.
        b.lastCluster = 0;  // clusters without sectors: nothing to walk
    }
    b.directoryCounter = 1;
    b.fileCounter = 0;
    // Nothing to draw until a pass shows a number.
    b.directoryShown = Counter{directoryCounterY, 0, true};
    b.fileShown = Counter{fileCounterY, 0, true};
    return b;
}

// ---- FAT 32 ----

// Counting pass: every directory of the subtree whose entry is given.
void CountFAT32Tree(TreeBuild& b, const uint8_t* directoryEntry) {
    // Each level has its own cursor, so the entry handed down stays valid in the parent's element
    // while the subtree is counted. The depth of the recursion is limited by the claims, because a
    // directory already entered gets a budget of 0.
    DirWalkCursor* cursor = OpenDirectoryCursor(b, GetEntryCluster(directoryEntry));
    if (cursor == nullptr) {
        return;
    }
    // A directory that was entered before is still counted by its parent as an entry, but its
    // contents are not counted a second time.
    const uint32_t budget = ClaimDirectoryChain(b, cursor->cluster);
    DirectoryTree* tree = b.tree;
    (void)WalkChain(b, cursor, budget, [&](DirWalkCursor* c) {
        const uint8_t* e = c->element;
        if (e[0] == EntryDeleted || !IsShortNameEntry(e)) {
            return Step::Next;
        }
        // The counting goes on in the next cluster after an end mark, while the FAT 32 storing
        // walks end there. The totals can therefore be larger than what is stored, which leaves
        // unused room in the blocks.
        if (e[0] == EntryEnd) {
            return Step::NextCluster;
        }
        if (IsVolumeLabel(e) || e[0] == EntryDot) {
            return Step::Next;
        }
        if (IsDirectory(e)) {
            // Counted before its subtree, so dirTotal includes directories whose own clusters turn
            // out to be unreadable.
            ++tree->dirTotal;
            ShowDirectoryCounter(b, tree->dirTotal);
            CountFAT32Tree(b, e);  // an unreadable subtree is simply not counted
        } else {
            ++tree->fileTotal;
            ShowFileCounter(b, tree->fileTotal);
        }
        return Step::Next;
    });
    CloseDirWalkCursor(cursor);
}

// The file elements of a directory; their number, or -1 when a read failed.
int32_t StoreFAT32Files(TreeBuild& b, DirWalkCursor* cursor, uint32_t budget) {
    int32_t count = 0;
    const WalkEnd end = WalkChain(b, cursor, budget, [&](DirWalkCursor* c) {
        uint8_t* e = c->element;
        if (e[0] == EntryDeleted || !IsShortNameEntry(e)) {
            return Step::Next;
        }
        if (e[0] == EntryEnd) {
            return Step::End;
        }
        if (e[0] == EntryDot || IsVolumeLabel(e) || IsDirectory(e)) {
            return Step::Next;
        }
        if (!StoreFileElement(b, e)) {
            return Step::End;  // a failed move ends the walk with the count so far
        }
        ++count;
        return Step::Next;
    });
    // Only an unreadable cluster gives -1 and so the 0xFFFF mark; a failed move keeps the count
    // reached.
    return end == WalkEnd::ReadFailed ? -1 : count;
}

// Storing pass: the directory whose entry is in the parent cursor's element,
// then its subdirectories.
int StoreFAT32Directory(TreeBuild& b, DirWalkCursor* parent, uint16_t depth) {
    DirectoryTree* tree = b.tree;
    // This is the parent's working copy. It can be changed freely, since ExamineEntries fills it
    // anew for the parent's next entry.
    uint8_t* element = parent->element;
    // The 0 counts as success: the parent goes on with its remaining entries, and nothing is
    // written past the DIR block.
    if (!HasRoom(tree->dirBlockOffset, tree->dirTotal)) {
        return 0;  // more directories than the counting pass found
    }
    DirWalkCursor* cursor = OpenDirectoryCursor(b, GetEntryCluster(element));
    if (cursor == nullptr) {
        return -1;
    }
    // One claim serves both walks below. Claiming again for the second walk would find the
    // directory's own clusters taken and give a budget of 0.
    const uint32_t budget = ClaimDirectoryChain(b, cursor->cluster);
    // Must come before StoreDirectoryElement, which fills in the group offset and count that this
    // call clears.
    ResetTreeElement(element, depth);
    // The element is stored before the subdirectories are walked, so the DIR block lists each
    // parent ahead of its children. A root with A, A\B and C gives the depths 0, 1, 2, 1 in that
    // order.
    if (!StoreDirectoryElement(b, element, [&] { return StoreFAT32Files(b, cursor, budget); })) {
        CloseDirWalkCursor(cursor);
        return -1;
    }

    const WalkEnd end = WalkChain(b, cursor, budget, [&](DirWalkCursor* c) {
        const uint8_t* e = c->element;
        if (e[0] == EntryDeleted || !IsShortNameEntry(e)) {
            return Step::Next;
        }
        if (e[0] == EntryEnd) {
            return Step::End;
        }
        if (e[0] == EntryDot || !IsDirectory(e)) {
            return Step::Next;
        }
        ShowDirectoryCounter(b, b.directoryCounter);
        ++b.directoryCounter;
        // A -1 from below becomes Stop here, then -1 for the level above, and so ends the storing
        // at all levels. A read failure in a subdirectory has the same effect as a failed move.
        return StoreFAT32Directory(b, c, static_cast<uint16_t>(depth + 1)) == -1 ? Step::Stop : Step::Next;
    });
    CloseDirWalkCursor(cursor);
    return end == WalkEnd::Done ? 0 : -1;
}

// ---- FAT12 / FAT16 ----

bool FailsValidation(const uint8_t* entry) {
    // A single flag of any kind is enough to reject the entry.
    uint32_t flags = 0;
    ValidateDirEntry95(entry, &flags);
    return flags != 0;
}

// The filters every FAT12/FAT16 subdirectory walk begins with; Next when the
// entry is passed over.
Step SubdirectoryFilter(const uint8_t* e, Step atEnd, bool& keep) {
    // The answer comes in two parts: `keep` tells whether the caller should look at the entry, and
    // the step applies when it should not. `atEnd` lets the caller choose what an end mark does,
    // either ending the directory or moving on to its next cluster. Unlike the FAT 32 walks,
    // entries that fail validation are dropped here, in the counting as well as in the storing
    // pass.
    keep = false;
    if (e[0] == EntryEnd) {
        return atEnd;
    }
    if (!IsShortNameEntry(e) || e[0] == EntryDot || e[0] == EntryDeleted || FailsValidation(e)) {
        return Step::Next;
    }
    keep = true;
    return Step::Next;
}

void CountFAT95Directory(TreeBuild& b, const uint8_t* directoryEntry) {
    // The first cluster is the low word alone; the high word of the entry plays no part on FAT12
    // and FAT16.
    DirWalkCursor* cursor = OpenDirectoryCursor(b, LoadU16(directoryEntry, EntryClusterLow));
    if (cursor == nullptr) {
        return;
    }
    const uint32_t budget = ClaimDirectoryChain(b, cursor->cluster);
    DirectoryTree* tree = b.tree;
    (void)WalkChain(b, cursor, budget, [&](DirWalkCursor* c) {
        const uint8_t* e = c->element;
        bool keep = false;
        // The same choice as in the subdirectory walk of StoreFAT95Directory, so that directories
        // listed after an end mark in a later cluster are counted too.
        const Step step = SubdirectoryFilter(e, Step::NextCluster, keep);
        if (!keep) {
            return step;
        }
        if (IsDirectory(e)) {
            ++tree->dirTotal;
            ShowDirectoryCounter(b, tree->dirTotal);
            CountFAT95Directory(b, e);
        } else {
            ShowFileCounter(b, tree->fileTotal);
            ++tree->fileTotal;
        }
        return Step::Next;
    });
    CloseDirWalkCursor(cursor);
}

// Counting pass over the root area; -1 when it cannot be read.
int CountFAT95Root(TreeBuild& b) {
    DirectoryTree* tree = b.tree;
    // Starts at 1 for the root itself, which has no entry that a walk could count.
    tree->dirTotal = 1;
    tree->fileTotal = 0;
    DirWalkCursor* cursor = OpenRootCursor(b);
    if (cursor == nullptr) {
        return -1;
    }
    const WalkEnd end = WalkRootArea(b, cursor, [&](DirWalkCursor* c) {
        const uint8_t* e = c->element;
        if (e[0] == EntryEnd) {
            return Step::End;
        }
        if (!IsShortNameEntry(e) || IsVolumeLabel(e) || e[0] == EntryDeleted) {
            return Step::Next;
        }
        if (IsDirectory(e)) {
            ++tree->dirTotal;
            ShowDirectoryCounter(b, tree->dirTotal);
            CountFAT95Directory(b, e);
        } else {
            ++tree->fileTotal;
            ShowFileCounter(b, tree->fileTotal);
        }
        return Step::Next;
    });
    CloseDirWalkCursor(cursor);
    // An unreadable root area fails the whole build, whereas an unreadable subdirectory just
    // leaves its contents uncounted.
    return end == WalkEnd::Done ? 0 : -1;
}

// The file elements of a subdirectory; their number, or -1 when a read or a
// move failed.
int32_t StoreFAT95Files(TreeBuild& b, DirWalkCursor* cursor, uint32_t budget) {
    int32_t count = 0;
    const WalkEnd end = WalkChain(b, cursor, budget, [&](DirWalkCursor* c) {
        uint8_t* e = c->element;
        bool keep = false;
        // File walks end at the first end mark, while the search for subdirectories below passes
        // on to the next cluster.
        const Step step = SubdirectoryFilter(e, Step::End, keep);
        if (!keep || IsDirectory(e)) {
            return step;
        }
        // Stop turns the result into -1, so the group is marked 0xFFFF. The FAT 32 counterpart
        // keeps its partial count in this case.
        if (!StoreFileElement(b, e)) {
            return Step::Stop;
        }
        ++count;
        return Step::Next;
    });
    return end == WalkEnd::Done ? count : -1;
}

// Storing pass: the subdirectory whose entry (and depth) the element holds,
// then its subdirectories.
int StoreFAT95Directory(TreeBuild& b, uint8_t* element) {
    DirectoryTree* tree = b.tree;
    // As with FAT 32, a full DIR block is no failure: the directory is left out and the walk of
    // its parent continues.
    if (!HasRoom(tree->dirBlockOffset, tree->dirTotal)) {
        return 0;
    }
    DirWalkCursor* cursor = OpenDirectoryCursor(b, LoadU16(element, EntryClusterLow));
    if (cursor == nullptr) {
        return -1;
    }
    // Taken once for the file walk and the subdirectory walk, which both start from the cursor's
    // first cluster.
    const uint32_t budget = ClaimDirectoryChain(b, cursor->cluster);
    if (!StoreDirectoryElement(b, element, [&] { return StoreFAT95Files(b, cursor, budget); })) {
        CloseDirWalkCursor(cursor);
        return -1;
    }

    // The caller must have set the depth with ResetTreeElement. It is read from the element
    // because this function has no depth parameter.
    const auto depth = LoadU16(element, ElementDepth);
    const WalkEnd end = WalkChain(b, cursor, budget, [&](DirWalkCursor* c) {
        uint8_t* e = c->element;
        bool keep = false;
        const Step step = SubdirectoryFilter(e, Step::NextCluster, keep);
        if (!keep || !IsDirectory(e)) {
            return step;
        }
        ShowDirectoryCounter(b, b.directoryCounter);
        ++b.directoryCounter;
        // Sets the depth the recursive call reads back, and clears the group fields it is about to
        // fill.
        ResetTreeElement(e, static_cast<uint16_t>(depth + 1));
        return StoreFAT95Directory(b, e) == -1 ? Step::Stop : Step::Next;
    });
    CloseDirWalkCursor(cursor);
    return end == WalkEnd::Done ? 0 : -1;
}

// The file elements of the root area; their number, or -1 when a move
// failed; `readFailed` tells an unreadable root area.
int32_t StoreFAT95RootFiles(TreeBuild& b, DirWalkCursor* cursor, bool& readFailed) {
    int32_t count = 0;
    const WalkEnd end = WalkRootArea(b, cursor, [&](DirWalkCursor* c) {
        uint8_t* e = c->element;
        if (e[0] == EntryEnd) {
            return Step::End;
        }
        if (!IsShortNameEntry(e) || IsVolumeLabel(e) || e[0] == EntryDeleted || IsDirectory(e)) {
            return Step::Next;
        }
        if (!StoreFileElement(b, e)) {
            return Step::Stop;
        }
        ++count;
        return Step::Next;
    });
    // Kept apart from the -1 because the caller treats the two differently: it gives up on an
    // unreadable root area, but after a failed move it still stores the root with the count
    // 0xFFFF.
    readFailed = end == WalkEnd::ReadFailed;
    return end == WalkEnd::Done ? count : -1;
}

}  // namespace

// Both conditions must hold: the whole attribute byte equals AttrLongName and the low cluster word
// is 0. An entry with that attribute byte but a nonzero low word is treated as a short-name entry.
// Walks that test this before the end mark pass over such long-name entries whatever their first
// byte is.
bool IsShortNameEntry(const uint8_t* entry) {
    return !(entry[EntryAttributes] == AttrLongName && LoadU16(entry, EntryClusterLow) == 0);
}

// High word 0x0001 and low word 0x0002 give 0x00010002, cluster 65538. All 32 bits are kept, so
// callers have to check the range.
uint32_t GetEntryCluster(const uint8_t* entry) {
    return (static_cast<uint32_t>(LoadU16(entry, EntryClusterHigh)) << 16) | LoadU16(entry, EntryClusterLow);
}

void SetEntryCluster(uint8_t* entry, uint32_t cluster) {
    StoreU16(entry, EntryClusterHigh, static_cast<uint16_t>(cluster >> 16));
    StoreU16(entry, EntryClusterLow, static_cast<uint16_t>(cluster & 0xFFFF));
}

// Clears the group fields, so it has to run before they are filled in, never after.
void ResetTreeElement(uint8_t* element, uint16_t depth) {
    StoreU32(element, ElementFileGroupOffset, 0);
    StoreU32(element, ElementReserved48, 0);
    StoreU16(element, ElementFileGroupCount, 0);
    StoreU16(element, ElementDepth, depth);
}

DirWalkCursor* OpenDirWalkCursor(LogicalDrive* drive, uint16_t bufferSectors) {
    DirWalkCursor* cursor = nullptr;
    uint8_t* buffer = nullptr;
    uint8_t* element = nullptr;
    // At least one sector is allocated, so entryPointer has a buffer to point into even for a root
    // area without entries.
    const auto bufferBytes = static_cast<uint16_t>((bufferSectors == 0 ? 1 : bufferSectors) * SectorBytes);
    if (AllocateBlocks(Slot(cursor, sizeof(DirWalkCursor)), Slot(buffer, bufferBytes),
                       Slot(element, static_cast<uint16_t>(TreeElementSize))) != 0) {
        FreeBlocks({cursor, buffer, element});
        return nullptr;
    }
    // The cursor owns both blocks from here on. The first cluster and the tree are not set here;
    // OpenCursor adds them for the walks.
    cursor->clusterBuffer = buffer;
    cursor->entryPointer = buffer;
    cursor->element = element;
    cursor->drive = drive;
    cursor->sectorsPerCluster = drive->bootRecord[Bpb::sectorsPerCluster];
    cursor->entriesPerCluster = static_cast<uint16_t>(cursor->sectorsPerCluster * EntriesPerSector);
    return cursor;
}

void CloseDirWalkCursor(DirWalkCursor* cursor) {
    // Accepts null, which lets an error path close a cursor that was never opened. The three
    // addresses are collected before FreeBlocks runs, so freeing the cursor along with its own
    // members is sound.
    if (cursor != nullptr) {
        FreeBlocks({cursor->clusterBuffer, cursor->element, cursor});
    }
}

// Returns -1 when memory for a pass or for the blocks is missing. The block offsets in `tree` are
// not reset here, so they must be 0 on entry: the storing pass writes from wherever they stand,
// and HasRoom measures from there.
int CreateFAT32FileTree(AppContext* ctx, LogicalDrive* drive, DirectoryTree* tree) {
    TreeBuild b = StartBuild(ctx, drive, tree, true);
    DirWalkCursor* cursor = nullptr;
    uint8_t* element = nullptr;
    if (AllocateBlocks(Slot(cursor, sizeof(DirWalkCursor)), Slot(element, static_cast<uint16_t>(TreeElementSize))) !=
        0) {
        FreeBlocks({cursor, element});
        return -1;
    }
    // This cursor walks nothing. It merely carries the root's element, because StoreFAT32Directory
    // expects the entry of its directory in a parent cursor.
    cursor->element = element;
    cursor->drive = drive;
    cursor->tree = tree;

    tree->dirTotal = 1;
    tree->fileTotal = 0;
    // The root has no entry on the volume, so one is made up that leads to its first cluster. From
    // then on the recursion treats the root like any other directory.
    SetEntryCluster(element, RootCluster32(drive));

    if (OpenClaimMap(b)) {
        CountFAT32Tree(b, element);
        CloseClaimMap(b);
        FlushCounters(b);
    }
    // The flag also covers a claim map that could not be opened, in which case the totals were
    // never counted and must not be used as sizes.
    if (b.allocationFailed ||
        !AllocateTreeBlocks(b, "CreateFAT32FileTree FLE_HNDL:", "CreateFAT32FileTree DIR_HNDL:")) {
        FreeBlocks({element, cursor});
        return -1;
    }

    // Gives the made-up entry its 11 bytes of name and extension. The directory bit set next is
    // what makes LoadXMSFE choose the DIR block for it.
    std::memcpy(element, "TORVALITE  ", 11);
    element[EntryAttributes] |= AttrDirectory;
    StoreU32(element, ElementReserved48, 0);

    if (!OpenClaimMap(b)) {
        FreeBlocks({element, cursor});
        return -1;
    }
    (void)StoreFAT32Directory(b, cursor, 0);
    // The result of the storing pass is not passed on: after a failure inside it the elements
    // stored so far remain and the function still returns 0.
    CloseClaimMap(b);
    FlushCounters(b);
    FreeBlocks({element, cursor});
    return 0;
}

// Same two passes as for FAT 32, but the root is handled here rather than by the recursion, since
// it is a fixed area without a first cluster. The block offsets in `tree` must likewise be 0 on
// entry.
int Create95FileTree(AppContext* ctx, LogicalDrive* drive, DirectoryTree* tree) {
    TreeBuild b = StartBuild(ctx, drive, tree, false);
    if (!OpenClaimMap(b)) {
        return -1;
    }
    const int counted = CountFAT95Root(b);
    // Closed before the result is tested, so that the failure path has no map left to release.
    CloseClaimMap(b);
    FlushCounters(b);
    if (counted != 0 || b.allocationFailed) {
        return -1;
    }

    uint8_t* root = nullptr;
    // On failure, blocks already allocated are not freed here; their handles stay in the tree for
    // ClearTreeXMSMemory.
    if (!AllocateTreeBlocks(b, "Create95FileTree FLE_HNDL:", "Create95FileTree DIR_HNDL:") ||
        AllocateBlocks(Slot(root, static_cast<uint16_t>(TreeElementSize))) != 0) {
        return -1;
    }
    std::memcpy(root, "\\          ", 11);
    root[EntryAttributes] = AttrDirectory;
    StoreU32(root, ElementReserved48, 0);

    DirWalkCursor* cursor = OpenRootCursor(b);
    // The map is opened only if the cursor exists, so when this branch is taken there is no open
    // map to close.
    if (cursor == nullptr || !OpenClaimMap(b)) {
        CloseDirWalkCursor(cursor);
        FreeBlocks({root});
        return -1;
    }
    // The steps of StoreDirectoryElement are written out here, because an unreadable root area has
    // to end the build before the root's element is stored.
    StoreU32(root, ElementFileGroupOffset, tree->fileBlockOffset);
    bool readFailed = false;
    const int32_t files = StoreFAT95RootFiles(b, cursor, readFailed);
    if (readFailed) {
        CloseClaimMap(b);
        CloseDirWalkCursor(cursor);
        FreeBlocks({root});
        return -1;
    }
    StoreU16(root, ElementFileGroupCount, files < 0 ? 0xFFFF : static_cast<uint16_t>(files));
    StoreU16(root, ElementDepth, 0);
    if (LoadXMSFE(ctx, root, tree) != 0) {
        CloseClaimMap(b);
        CloseDirWalkCursor(cursor);
        FreeBlocks({root});
        return -1;
    }
    // The root now takes the first place in the DIR block. The second walk adds the subdirectories
    // behind it, each followed by its own subtree.
    tree->dirBlockOffset += TreeElementSize;

    (void)WalkRootArea(b, cursor, [&](DirWalkCursor* c) {
        uint8_t* e = c->element;
        if (e[0] == EntryEnd) {
            return Step::End;
        }
        if (!IsShortNameEntry(e) || IsVolumeLabel(e) || e[0] == EntryDeleted || !IsDirectory(e)) {
            return Step::Next;
        }
        // Entries of the root area are at depth 1. This has to precede StoreFAT95Directory, which
        // takes the depth from the element.
        ResetTreeElement(e, 1);
        ShowDirectoryCounter(b, b.directoryCounter);
        ++b.directoryCounter;
        return StoreFAT95Directory(b, e) == -1 ? Step::Stop : Step::Next;
    });
    CloseClaimMap(b);
    FlushCounters(b);
    CloseDirWalkCursor(cursor);
    FreeBlocks({root});
    return 0;
}

// Can be called on a tree that was only partly built, since handles of 0 are skipped. The totals
// and block offsets are not touched.
void ClearTreeXMSMemory(AppContext* ctx, DirectoryTree* tree) {
    const struct {
        const char* label;
        XmsHandle* handle;
    } slots[] = {
        {"ClearTreeXMSMemory LFN:", &tree->lfnHandle},
        {"ClearTreeXMSMemory DIR:", &tree->dirHandle},
        {"ClearTreeXMSMemory FLE:", &tree->fleHandle},
        {"ClearTreeXMSMemory DST:", &tree->dstHandle},
    };
    for (const auto& slot : slots) {
        if (*slot.handle != 0) {
            TraceHandle(slot.label, *slot.handle);
            FreeXMSMemory(ctx, slot.handle, traceText);
        }
    }
}

// ---- the entry validator ----

void DecodeEntryStamp(const uint8_t* entry, EntryStamp* stamp) {
    // Name and extension are copied as raw bytes, blanks included, because the checks that follow
    // look at the padding.
    std::memcpy(stamp->name, entry, 8);
    stamp->name[8] = '\0';
    std::memcpy(stamp->extension, entry + 8, 3);
    stamp->extension[3] = '\0';
    const uint16_t time = LoadU16(entry, EntryTime);
    const uint16_t date = LoadU16(entry, EntryDate);
    // The fields are kept exactly as packed, so impossible values survive for the checks: hours
    // can reach 31, minutes 63 and months 15. The seconds stay in units of two.
    stamp->hours = static_cast<uint16_t>(time >> 11);
    stamp->minutes = static_cast<uint16_t>((time >> 5) & 0x3F);
    stamp->seconds2 = static_cast<uint16_t>(time & 0x1F);
    stamp->day = static_cast<uint16_t>(date & 0x1F);
    stamp->month = static_cast<uint16_t>((date >> 5) & 0x0F);
    stamp->year = static_cast<uint16_t>((date >> 9) + 1980);
}

namespace {
// Every name character of every entry is looked up: a table of all 256
// byte values, made from the list.
constexpr std::array<bool, 256> illegalNameTable = [] {
    std::array<bool, 256> table{};
    // The closing 0xFF is not entered, so its place in the table stays false. CheckEntryName still
    // rejects that byte, through its test for values from 0x80 up.
    for (const uint8_t* p = IllegalNameChars; *p != 0xFF; ++p) {
        table[*p] = true;
    }
    return table;
}();

bool IsIllegalNameChar(uint8_t c) { return illegalNameTable[c]; }

bool IsLowerCase(uint8_t c) { return c >= 'a' && c <= 'z'; }
}  // namespace

// Stops at the first fault, so one call adds at most one flag. A name beginning "Ab*" is reported
// as lower case, and the illegal asterisk behind it is not reached.
void CheckEntryName(const EntryStamp* stamp, uint32_t* flags) {
    // Read as unsigned bytes: plain char may be signed, and then no character would compare as
    // 0x80 or higher.
    const auto* name = reinterpret_cast<const uint8_t*>(stamp->name);
    const auto* extension = reinterpret_cast<const uint8_t*>(stamp->extension);
    if (name[0] == ' ') {
        *flags |= EntryFlagBadName;
        return;
    }
    for (int i = 0; i < 8; ++i) {
        const uint8_t c = name[i];
        if (IsIllegalNameChar(c)) {
            *flags |= EntryFlagBadName;
            return;
        }
        if (IsLowerCase(c)) {
            *flags |= EntryFlagLowerCase;
            return;
        }
        // The byte value of EntryDeleted is let through at each of the eight places of the name.
        // The extension has no such exception.
        if (c >= 0x80 && c != EntryDeleted) {
            *flags |= EntryFlagBadName;
            return;
        }
    }
    for (int i = 0; i < 3; ++i) {
        const uint8_t c = extension[i];
        if (IsIllegalNameChar(c) || c >= 0x80) {
            *flags |= EntryFlagBadName;
            return;
        }
        if (IsLowerCase(c)) {
            *flags |= EntryFlagLowerCase;
            return;
        }
    }
}

void CheckEntryBlanks(const EntryStamp* stamp, uint32_t* flags) {
    // A blank may only be followed by blanks (padding).
    const auto blankThenText = [](const char* text, int from, int to) {
        // Becomes true at the first blank; any other character after that is a gap. "ABC     "
        // passes, while "AB C    " is flagged.
        bool blank = false;
        for (int i = from; i < to; ++i) {
            if (text[i] == ' ') {
                blank = true;
            } else if (blank) {
                return true;
            }
        }
        return false;
    };
    if (blankThenText(stamp->name, 1, 8) || blankThenText(stamp->extension, 1, 3)) {
        *flags |= EntryFlagBadName;
    }
}

// A date word of 0 gives day 0 and month 0 and sets both of those flags. The early return then
// skips the remaining tests, the year included.
void CheckEntryDate(const EntryStamp* stamp, uint32_t* flags) {
    if (stamp->day == 0) {
        *flags |= EntryFlagDayZero;
    }
    if (stamp->month == 0) {
        *flags |= EntryFlagMonthZero;
        return;
    }
    if (stamp->month > 12) {
        *flags |= EntryFlagMonthHigh;
    }
    bool thirtyDays = false;
    for (uint8_t m : ThirtyDayMonths) {
        thirtyDays = thirtyDays || stamp->month == m;
    }
    // The day field has five bits and cannot exceed 31, so months of 31 days need no test. 31
    // April is flagged, while 29 February is accepted in every year.
    if ((thirtyDays && stamp->day > 30) || (stamp->month == 2 && stamp->day > 29)) {
        *flags |= EntryFlagDayHigh;
    }
    if (stamp->year > LatestEntryYear) {
        *flags |= EntryFlagYearHigh;
    }
}

void CheckEntryTime(const EntryStamp* stamp, uint32_t* flags) {
    if (stamp->seconds2 > 30) {
        *flags |= EntryFlagSecondsHigh;
    }
    if (stamp->minutes >= 60) {
        *flags |= EntryFlagMinutesHigh;
    }
    if (stamp->hours > 23) {
        *flags |= EntryFlagHoursHigh;
    }
}

namespace {
// Flags are only added, so the caller must start from 0. Long-name entries return with nothing
// added, since their bytes hold no stamp to check. The two wrappers decide `clusterMissing`, the
// one point where the FAT kinds differ.
void ValidateDirEntry(const uint8_t* entry, bool clusterMissing, uint32_t* flags) {
    if (!IsShortNameEntry(entry)) {
        return;
    }
    EntryStamp stamp{};
    DecodeEntryStamp(entry, &stamp);
    CheckEntryName(&stamp, flags);
    // Volume labels may contain blanks between words, such as "MY DISK", so the padding rule is
    // not applied to them.
    if (!IsVolumeLabel(entry)) {
        CheckEntryBlanks(&stamp, flags);
    }
    CheckEntryDate(&stamp, flags);
    CheckEntryTime(&stamp, flags);
    const uint32_t size = LoadU32(entry, EntrySize);
    // An empty file rightly has no cluster; a first cluster below 2 is a fault only when the entry
    // claims to have data.
    if (clusterMissing && size != 0 && !IsVolumeLabel(entry)) {
        *flags |= EntryFlagNoCluster;
    }
    // Directories and volume labels carry size 0 in a FAT entry.
    if ((IsVolumeLabel(entry) || IsDirectory(entry)) && size != 0) {
        *flags |= EntryFlagSizedNonFile;
    }
    // Bit 31 is set from 2 GB upwards, so a size of 0x80000000 is flagged and 0x7FFFFFFF is not.
    if ((size & 0x80000000u) != 0) {
        *flags |= EntryFlagHugeSize;
    }
}
}  // namespace

void ValidateDirEntry32(const uint8_t* entry, uint32_t* flags) {
    // The signed comparison makes a cluster number with bit 31 set count as missing, along with 0
    // and 1.
    ValidateDirEntry(entry, static_cast<int32_t>(GetEntryCluster(entry)) < 2, flags);
}

void ValidateDirEntry95(const uint8_t* entry, uint32_t* flags) {
    ValidateDirEntry(entry, LoadU16(entry, EntryClusterLow) < 2, flags);
}

// The directory bit of the element selects both the block and the offset. The offset is left for
// the caller to move on after a success, so a failed move does not use up a place.
int LoadXMSFE(AppContext* ctx, const uint8_t* element, DirectoryTree* tree) {
    const bool directory = (element[EntryAttributes] & AttrDirectory) != 0;
    const XmsHandle handle = directory ? tree->dirHandle : tree->fleHandle;
    const uint32_t offset = directory ? tree->dirBlockOffset : tree->fileBlockOffset;
    TraceTransfer("LoadXMSFE:", offset, TreeElementSize, XmsToExtended);
    return MoveXMSMemory(ctx, element, handle, TreeElementSize, offset, XmsToExtended, traceText);
}

// The offset is in bytes, so element i of a block is at i * TreeElementSize, and the buffer must
// have room for a whole element, not just for a 32-byte entry.
int GetXMSFE(AppContext* ctx, uint8_t* buffer, XmsHandle handle, uint32_t offset) {
    TraceTransfer("GetXMSFE:", offset, TreeElementSize, XmsToConventional);
    return MoveXMSMemory(ctx, buffer, handle, TreeElementSize, offset, XmsToConventional, traceText);
}
