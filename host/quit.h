// Quit requests from outside the program: SIGINT and SIGTERM.  They are
// blocked for the length of a run and taken only when the host looks for
// them at the program's waits, so that nothing interrupts a step while it
// writes; the program is then asked to quit through its own quit question.
#pragma once

#include <signal.h>

namespace host {

class QuitSignals {
public:
    // Blocks SIGINT and SIGTERM in this thread and in the threads it
    // starts after this (the window's).
    QuitSignals();
    // Takes the signals that came and were not looked for, then restores
    // the signal mask as it was.
    ~QuitSignals();
    QuitSignals(const QuitSignals&) = delete;
    QuitSignals& operator=(const QuitSignals&) = delete;

    // True once SIGINT or SIGTERM has come.
    bool Arrived();

private:
    sigset_t previous_;
    bool arrived_ = false;
};

}  // namespace host
