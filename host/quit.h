// Quit requests from outside the program: SIGINT, SIGTERM and SIGHUP (the
// terminal closed).  They are blocked for the length of a run and taken
// only when the host looks for them at the program's waits, so that nothing
// interrupts a step while it writes; the program is then asked to quit
// through its own quit question.  SIGPIPE is ignored meanwhile: an output
// whose reader went away (the log on a pipe, standard error into `head`)
// fails its writes, which the run tells at its end, instead of ending the
// process in the middle of a step.
#pragma once

#include <signal.h>

namespace host {

class QuitSignals {
public:
    // Blocks the quit signals in this thread and in the threads it starts
    // after this (the window's), and ignores SIGPIPE.
    QuitSignals();
    // Takes the signals that came and were not looked for, then restores
    // the signal mask and SIGPIPE's handling as they were.
    ~QuitSignals();
    QuitSignals(const QuitSignals&) = delete;
    QuitSignals& operator=(const QuitSignals&) = delete;

    // True once a quit signal has come.
    bool Arrived();

private:
    sigset_t previous_;
    struct sigaction previousPipe_ {};
    bool arrived_ = false;
};

}  // namespace host
