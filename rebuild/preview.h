// The STEP 2 screen: its window group and buttons, and the preview of the
// work volume's root directory.
#pragma once

struct AppContext;
struct HitRegion;

// Draws the STEP 2 screen and fills the hit table (4 rows) with its buttons.
void SetUpStep2Screen(AppContext* ctx, HitRegion* hitTable);
// Removes the STEP 2 screen and releases the hit table.
void TearDownStep2Screen(HitRegion* hitTable);
