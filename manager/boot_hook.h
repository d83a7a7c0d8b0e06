// The pin line of the boot hook script: the SHA-256 of the manager program the boot agrees to
// start. Only the manager's self-update rewrites it.
#pragma once
#include <signal.h>
#include <sys/types.h>

// Prefix of the pin line; the 64 lower-case hex digits follow it directly.
#define HOOK_PIN_PREFIX "    want="

// Finds the pin line in a script held in memory. Gives null and the offset of the 64 hex
// digits in *digits_at, or the error text that names what is wrong with the line.
const char *hook_find_pin(const char *script, long len, long *digits_at);

// Rewrites the pin of g_run_sh to new_sha (64 lower-case hex digits), checks the new script
// with "sh -n" and moves it into place durably, keeping the old script's permission bits.
// Gives null on success or an error text. When renamed_out is given it is cleared on entry and
// set to 1 only when the new script is in place but its directory flush failed.
const char *hook_update_pin(const char *new_sha, int *renamed_out);

// Tests only: the shell used for the syntax check (null restores "/bin/sh"), and the process
// calls around it (null restores the real ones), so that their failures can be produced.
struct hook_proc_calls {
    int (*sigprocmask)(int how, const sigset_t *set, sigset_t *old);
    pid_t (*fork)(void);
    pid_t (*waitpid)(pid_t pid, int *status, int options);
};
void hook_set_shell_for_test(const char *path);
void hook_set_proc_calls_for_test(const hook_proc_calls *calls);
