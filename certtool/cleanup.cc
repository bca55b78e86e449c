// SPDX-License-Identifier: BSD-2-Clause
// The clean-ups of every way out: see cleanup.h. The signal handler does
// only what is async-signal-safe: unlinkat, then the signal raised again
// with its default action.
#include "cleanup.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <mlk/compat.h>

namespace {

// The file to remove; armed is set last and cleared first, so that the
// handler never sees a half-written name.
int cleanup_dirfd = -1;
char cleanup_name[CERT_CLEANUP_NAME_MAX];
volatile sig_atomic_t armed = 0;

sigset_t held_mask;  // the mask before cert_signals_hold

// Signals whose default action ends the process, but SIGKILL (and SIGSTOP,
// which only stops it).
constexpr int kEndingSignals[] = {
    SIGHUP,  SIGINT,  SIGQUIT, SIGILL,    SIGTRAP,   SIGABRT, SIGBUS,    SIGFPE,
    SIGUSR1, SIGSEGV, SIGUSR2, SIGPIPE,   SIGALRM,   SIGTERM, SIGSTKFLT, SIGXCPU,
    SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,  SIGPWR,    SIGSYS,
};

void end_by_signal(int sig)
{
    cert_cleanup_run();
    // The default action, once this handler returns and the signal is no
    // longer blocked; a fault that recurs meets it at once.
    signal(sig, SIG_DFL);
    raise(sig);
}

void catch_signal(int sig)
{
    struct sigaction act = {};
    act.sa_handler = end_by_signal;
    sigfillset(&act.sa_mask);
    struct sigaction old;
    if (sigaction(sig, &act, &old) == 0 && old.sa_handler == SIG_IGN)
        sigaction(sig, &old, nullptr);
}

void catch_ending_signals()
{
    for (int sig : kEndingSignals)
        catch_signal(sig);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; sig++)
        catch_signal(sig);
}

}  // namespace

extern "C" void cert_cleanup_set(int dirfd, const char *name)
{
    static bool installed = false;
    if (!installed) {
        installed = true;
        atexit(cert_cleanup_run);
        catch_ending_signals();
    }
    cleanup_dirfd = dirfd;
    mlk_strlcpy(cleanup_name, name, sizeof cleanup_name);
    armed = 1;
}

extern "C" void cert_cleanup_clear(void)
{
    armed = 0;
}

extern "C" void cert_cleanup_run(void)
{
    if (!armed)
        return;
    armed = 0;
    (void)unlinkat(cleanup_dirfd, cleanup_name, 0);
}

extern "C" void cert_signals_hold(void)
{
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &held_mask);
}

extern "C" void cert_signals_release(void)
{
    sigprocmask(SIG_SETMASK, &held_mask, nullptr);
}
