// The program's entry as DOS starts it, and the wizard it runs.
#pragma once

#include <cstdint>

struct AppContext;
struct LogicalDrive;

// The exit status of a start that failed (no VGA, no XMS driver, Windows
// running, data files that cannot be loaded).
constexpr int StartFailedStatus = 1;

namespace dos {
// The program's main: argument 0 is the program name.
int main(int argc, char* argv[]);
}  // namespace dos

[[nodiscard]] int ParseCommandLine(int argc, char* argv[]);
int FindOption(const char* argument);
void ShowUsage();
[[nodiscard]] int InitizeApplication();
[[nodiscard]] int CheckWindowsRunning();

void RunWizard();
struct HitRegion;
void DrawWizardScreen(AppContext* ctx, HitRegion* hitTable);
int RunStep(AppContext* ctx, uint16_t step);
// 0 when a volume that needs work was chosen and its FAT loaded;
// Step1NothingToRepair when every volume is sound (or there is none); -1
// after a failure that was shown.
constexpr int Step1NothingToRepair = 1;
int RunStep1(AppContext* ctx);
// True when the volume has damage to its partition entry, its boot
// record's layout or its FAT, or a boot record sector to mend.
bool NeedsRepair(const LogicalDrive* drive);
// The work drive: the first volume that needs repair.  A volume whose only
// faults move nothing is never chosen, so it is never rewritten for them.
LogicalDrive* FindFirstDriveNeedingWork(AppContext* ctx);
int RunStep2Screen(AppContext* ctx);
void Step2Action(AppContext* ctx, uint16_t action);
[[noreturn]] void FinalStep();

int ExitApplication();
void ReleaseDriveLists(AppContext* ctx);
void InstallCriticalErrorHandler(int install);
