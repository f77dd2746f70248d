// STEP 2: the screen where the user rebuilds the selected volume's FAT,
// looks at its root directory and gives the verdict.
#pragma once

#include <cstdint>

struct AppContext;
struct HitRegion;

// The screen and its loop until Esc, the right button or the back button;
// the verdict is left in `verdict`.  0 when the user left the screen, -1
// when it could not be opened (the failure was shown).
int RunStep2Screen(AppContext* ctx);
// Button 0 rebuilds the FAT and shows the preview again, 1 toggles the
// verdict (message 11), 2 leaves the screen.
void Step2Action(AppContext* ctx, uint16_t action);
// Draws the STEP 2 screen and fills the hit table (4 rows) with its buttons;
// 0, or -1 when the screen could not be opened (the failure was shown).
int SetUpStep2Screen(AppContext* ctx, HitRegion* hitTable);
// Removes the STEP 2 screen and releases the hit table.
void TearDownStep2Screen(HitRegion* hitTable);
