// The program's entry as DOS starts it, and the wizard it runs.
#pragma once

#include <cstdint>

#include "app/step1.h"
#include "app/step2.h"
#include "core/context.h"

struct LogicalDrive;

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
[[noreturn]] void FinalStep();

int ExitApplication();
void ReleaseDriveLists(AppContext* ctx);
void InstallCriticalErrorHandler(int install);
