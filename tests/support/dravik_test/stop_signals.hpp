// The stand-in programs end on SIGINT or SIGTERM, read with sigwait.
#pragma once

#include <signal.h>

namespace dravik::test {

// Blocks SIGINT and SIGTERM in the calling thread and answers the set. Threads
// started afterwards inherit the mask, so only the thread that waits on the set
// (sigwait, sigtimedwait) ever sees the signals. Call it before starting any.
inline sigset_t block_stop_signals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    return signals;
}

}  // namespace dravik::test
