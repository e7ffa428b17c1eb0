/*
 * Adds the ending signals to the thread's blocked set and later restores the saved mask whole.
 */
#include "tools/EndingSignals.h"

#include <pthread.h>

HeldEndingSignals::HeldEndingSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : kEndingSignals) sigaddset(&set, signal);
    pthread_sigmask(SIG_BLOCK, &set, &saved_);
}

HeldEndingSignals::~HeldEndingSignals() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
