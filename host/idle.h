// How long the host lets the program's input polling rest.  The program
// polls without pause; after `busyPolls` polls in a row that brought
// nothing, each poll waits a little for the host's next event, so that a
// waiting wizard costs almost no processor time.
#pragma once

namespace host {

class IdlePacer {
public:
    static constexpr unsigned busyPolls = 100;
    static constexpr int idleWaitMs = 10;

    // Milliseconds the coming poll may wait for the next host event.
    int WaitMs() const { return idlePolls_ >= busyPolls ? idleWaitMs : 0; }
    // The poll brought input (true) or nothing (false).
    void Polled(bool gotInput) { idlePolls_ = gotInput ? 0 : idlePolls_ + 1; }
    void Reset() { idlePolls_ = 0; }

private:
    unsigned idlePolls_ = 0;
};

}  // namespace host
