// The pin lines of the boot hook script: the SHA-256 of the manager program the boot agrees to
// start, and of the one it may go back to. Only the manager's self-update rewrites them.
#pragma once
#include <signal.h>
#include <sys/types.h>

// Prefix of the pin line; the 64 lower-case hex digits follow it directly.
#define HOOK_PIN_PREFIX "    want="
// Prefix of the second pin line, which names the program to go back to ("svkmgr.prev"); all
// zeros when there is none. Hooks copied to goggles before it existed do not have it.
#define HOOK_BACK_PREFIX "    back="

// Finds the pin line in a script held in memory. Gives null and the offset of the 64 hex
// digits in *digits_at, or the error text that names what is wrong with the line.
const char *hook_find_pin(const char *script, long len, long *digits_at);

// Rewrites the pin of g_run_sh to new_sha (64 lower-case hex digits), checks the new script
// with "sh -n" and moves it into place durably, keeping the old script's permission bits.
// Gives null on success or an error text. When renamed_out is given it is cleared on entry and
// set to 1 only when the new script is in place but its directory flush failed.
const char *hook_update_pin(const char *new_sha, int *renamed_out);

// As hook_update_pin, and when back_sha is given the "back" line too, in the same rename; a
// script without a well-formed "back" line then gives the text that names what is wrong with it.
const char *hook_update_pins(const char *new_sha, const char *back_sha, int *renamed_out);

// Reads the pins of g_run_sh into want and back (64 hex digits and a NUL each; back is empty
// when the script has no well-formed "back" line). Gives 0, 1 when the script does not exist,
// or -1 when it cannot be read or has no well-formed "want" line.
int hook_read_pins(char want[65], char back[65]);

// Tests only: the shell used for the syntax check (null restores "/bin/sh"), and the process
// calls around it (null restores the real ones), so that their failures can be produced.
struct hook_proc_calls {
    int (*sigprocmask)(int how, const sigset_t *set, sigset_t *old);
    pid_t (*fork)(void);
    pid_t (*waitpid)(pid_t pid, int *status, int options);
};
void hook_set_shell_for_test(const char *path);
void hook_set_proc_calls_for_test(const hook_proc_calls *calls);
