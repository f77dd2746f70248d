/*
 * Turns a cluster number into a word offset and a bit mask, and moves that one word between
 * extended and conventional memory to test or set the bit. Opening sizes the block from the
 * highest cluster; queries and claims then share the same word read, and a claim also writes the
 * word back. A `map` of 0 stands for no bitmap and is tested before a word is moved.
 */
#include "rebuild/claims.h"

#include "mem/report.h"
#include "platform/bytes.h"

namespace {

// The bitmap is read and written a 16-bit word at a time.
uint32_t ClaimOffset(uint32_t cluster) { return cluster / 16 * 2; }
// Cluster 37 lies in the word at byte offset 4 (37 / 16 * 2) and has bit 5, mask 0020h.
uint16_t ClaimBit(uint32_t cluster) { return static_cast<uint16_t>(1u << (cluster % 16)); }
// Bytes of a bitmap whose last bit is `lastCluster`'s.
uint32_t ClaimBytes(uint32_t lastCluster) { return (lastCluster / 16 + 1) * 2; }

// The word of the bitmap that holds the cluster's bit; false when it cannot
// be read.
bool ReadClaimWord(AppContext* ctx, const DirectoryClaims* claims, uint32_t cluster, uint16_t* word) {
    uint8_t bytes[2] = {};
    const uint32_t offset = ClaimOffset(cluster);
    TraceTransfer("ClaimDirectoryCluster A:", offset, 2, XmsToConventional);
    if (MoveXMSMemory(ctx, bytes, claims->map, 2, offset, XmsToConventional, traceText) != 0) {
        return false;
    }
    *word = LoadU16(bytes, 0);
    return true;
}

}  // namespace

DirectoryClaims OpenClaims(AppContext* ctx, uint32_t lastCluster, const char* label) {
    DirectoryClaims claims;
    claims.lastCluster = lastCluster;
    const uint32_t bytes = ClaimBytes(lastCluster);
    const int32_t handle = AllocateTracedXMSBlock(ctx, bytes, label);
    // Only a positive result is a handle; otherwise `map` keeps its 0, which the other functions
    // take as no bitmap.
    if (handle > 0) {
        claims.map = static_cast<XmsHandle>(handle);
    }
    return claims;
}

void CloseClaims(AppContext* ctx, DirectoryClaims* claims, const char* label) {
    if (claims->map != 0) {
        TraceHandle(label, claims->map);
        FreeXMSMemory(ctx, &claims->map, traceText);
    }
}

int ClaimState(AppContext* ctx, const DirectoryClaims* claims, uint32_t cluster) {
    uint16_t word = 0;
    if (claims == nullptr || claims->map == 0 || !ReadClaimWord(ctx, claims, cluster, &word)) {
        return -1;
    }
    return (word & ClaimBit(cluster)) != 0 ? 1 : 0;
}

XmsWindow ClaimsWindow(const DirectoryClaims* claims) {
    XmsWindow window;
    window.handle = claims->map;
    // The limit covers whole words, so the two bytes held for `lastCluster` still fit: with 37 it
    // is 6.
    window.limit = ClaimBytes(claims->lastCluster);
    return window;
}

int ClaimStateThrough(AppContext* ctx, const DirectoryClaims* claims, XmsWindow* window, uint32_t cluster) {
    const uint8_t* word = claims->map == 0 || cluster > claims->lastCluster
                              ? nullptr
                              : HoldXmsWindow(ctx, window, ClaimOffset(cluster), 2);
    if (word == nullptr) {
        return ClaimState(ctx, claims, cluster);
    }
    return (LoadU16(word, 0) & ClaimBit(cluster)) != 0 ? 1 : 0;
}

bool IsClaimed(AppContext* ctx, const DirectoryClaims* claims, uint32_t cluster) {
    // ClaimState gives -1 both without a bitmap and after a failed read; testing `map` first lets
    // only the failed read count as claimed.
    return claims != nullptr && claims->map != 0 && ClaimState(ctx, claims, cluster) != 0;
}

bool ClaimCluster(AppContext* ctx, const DirectoryClaims* claims, uint32_t cluster) {
    uint16_t word = 0;
    if (claims->map == 0 || !ReadClaimWord(ctx, claims, cluster, &word) || (word & ClaimBit(cluster)) != 0) {
        return false;
    }
    uint8_t bytes[2];
    // The whole word goes back, so the other 15 clusters' bits must be kept: 0001h with cluster 37
    // becomes 0021h.
    StoreU16(bytes, 0, static_cast<uint16_t>(word | ClaimBit(cluster)));
    const uint32_t offset = ClaimOffset(cluster);
    TraceTransfer("ClaimDirectoryCluster B:", offset, 2, XmsToExtended);
    return MoveXMSMemory(ctx, bytes, claims->map, 2, offset, XmsToExtended, traceText) == 0;
}
