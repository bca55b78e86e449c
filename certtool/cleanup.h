// SPDX-License-Identifier: BSD-2-Clause
/*
 * What every way out of a run cleans up: the normal exit, every fatal
 * path (the _exit ones too) and every signal whose default action ends
 * the process, but SIGKILL, which nothing can catch. The one clean-up is
 * the removal of an import's named temporary, so that a certificate
 * directory holds <common name>.pem or nothing new.
 */
#ifndef CERTTOOL_CLEANUP_H
#define CERTTOOL_CLEANUP_H

#ifdef __cplusplus
extern "C" {
#endif

/* Room for a name to remove, its NUL included. */
#define CERT_CLEANUP_NAME_MAX 32

/*
 * From now on every way out removes name (copied; shorter than
 * CERT_CLEANUP_NAME_MAX) from the directory open on dirfd, until
 * cert_cleanup_clear. The first call catches the signals that end a
 * process: each removes the file, then ends the process by its default
 * action, so that the status still tells the signal; a signal that the
 * parent left ignored stays ignored. Call it with signals held
 * (cert_signals_hold), right after the file is created.
 */
void cert_cleanup_set(int dirfd, const char *name);

/* Nothing is to be removed any more: the run removed the file itself, or
   gave it its final name. With signals held, like the removal before it. */
void cert_cleanup_clear(void);

/* What every way out does; async-signal-safe. A fatal path that ends with
   _exit calls it first; exit and the signals run it by themselves. */
void cert_cleanup_run(void);

/* Hold back, and let through again, every signal that can be caught: a
   step between creating or removing the file and telling this module so
   is never cut by one. */
void cert_signals_hold(void);
void cert_signals_release(void);

#ifdef __cplusplus
}
#endif

#endif /* CERTTOOL_CLEANUP_H */
