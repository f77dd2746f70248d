// The directory clusters a walk has entered: one bit per cluster in a block
// of extended memory, so that a directory chain that loops, or an entry
// that leads back into a directory already walked, is walked once.  The
// tree builder and the FAT rebuild each keep one for a walk.
#pragma once

#include <cstdint>

#include "mem/xms.h"

struct AppContext;

// The bitmap of one walk.  Without it (its allocation failed) the FAT
// rebuild goes at most `UnguardedDepthLimit` levels deep and follows a
// directory chain for at most cluster-count clusters.
struct DirectoryClaims {
    XmsHandle map = 0;  // one bit per cluster; 0: no bitmap
    uint32_t lastCluster = 0;
    uint16_t depth = 0;  // directory levels entered so far
};

// A zero bitmap for clusters 0 to `lastCluster`, allocated under `label`;
// `map` stays 0 when the allocation failed (reported by the XMS manager).
[[nodiscard]] DirectoryClaims OpenClaims(AppContext* ctx, uint32_t lastCluster, const char* label);
// Gives the bitmap back; nothing without one.
void CloseClaims(AppContext* ctx, DirectoryClaims* claims, const char* label);
// True when the cluster was claimed, or when the bitmap cannot be read: the
// walk stops rather than risk going round.  False without a bitmap.
[[nodiscard]] bool IsClaimed(AppContext* ctx, const DirectoryClaims* claims, uint32_t cluster);
// 1 when the cluster was claimed, 0 when not, -1 when the bitmap cannot be
// read (reported by the XMS manager) or there is none.
[[nodiscard]] int ClaimState(AppContext* ctx, const DirectoryClaims* claims, uint32_t cluster);
// A window over the bitmap, for a loop that asks after many clusters in
// ascending order; it only reads.
[[nodiscard]] XmsWindow ClaimsWindow(const DirectoryClaims* claims);
// ClaimState through the window: one move for many clusters; where the
// window cannot be had, the word of the cluster alone, as ClaimState.
[[nodiscard]] int ClaimStateThrough(AppContext* ctx, const DirectoryClaims* claims, XmsWindow* window,
                                    uint32_t cluster);
// Claims the cluster: true when it was not claimed before; false when it
// was, when the bitmap cannot be read or written, or without a bitmap.
bool ClaimCluster(AppContext* ctx, const DirectoryClaims* claims, uint32_t cluster);
