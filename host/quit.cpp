#include "host/quit.h"

#include <ctime>

namespace host {

namespace {
sigset_t QuitSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}
}  // namespace

QuitSignals::QuitSignals() {
    const sigset_t set = QuitSet();
    pthread_sigmask(SIG_BLOCK, &set, &previous_);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, &previousPipe_);
}

QuitSignals::~QuitSignals() {
    // A signal still pending when the mask is restored would end the
    // process with it, after the run it asked to end has ended.
    (void)Arrived();
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    sigaction(SIGPIPE, &previousPipe_, nullptr);
}

bool QuitSignals::Arrived() {
    const sigset_t set = QuitSet();
    const timespec now{0, 0};
    while (sigtimedwait(&set, nullptr, &now) > 0) {
        arrived_ = true;
    }
    return arrived_;
}

}  // namespace host
