/*
 * Reads and rewrites the pin lines of run.sh, each a fixed prefix followed by exactly 64 lowercase
 * hex digits. find_line locates a prefix in the raw bytes and checks the line's length and digits.
 * hook_read_pins copies the pins out, while hook_update_pins patches them in place, stages the
 * result with run.sh's mode, checks it with "sh -n" and renames it over run.sh. sigprocmask, fork,
 * waitpid and the shell path go through replaceable hooks so tests can substitute them.
 */
#include "boot_hook.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "config.h"
#include "processes.h"
#include "svk_durable.h"

enum { PIN_HEX = 64 };

static const char *shell_path = "/bin/sh";

static const hook_proc_calls real_calls = {sigprocmask, fork, waitpid};
// Passing null to the test setter restores the real calls.
static hook_proc_calls calls = real_calls;

void hook_set_shell_for_test(const char *path) { shell_path = path ? path : "/bin/sh"; }
void hook_set_proc_calls_for_test(const hook_proc_calls *c) { calls = c ? *c : real_calls; }

static int is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

static const char *find_line(const char *script, long len, const char *prefix, long *digits_at) {
    // The script may hold any bytes; search by length, not up to a NUL.
    const size_t plen = strlen(prefix);
    // Only the first occurrence of the prefix is examined. If it is malformed, a later well-formed
    // line is not looked for.
    const char *at = len > 0 ? (const char *)memmem(script, (size_t)len, prefix, plen) : nullptr;
    if (!at) return "hook pin line missing from run.sh";
    const char *end = script + len;
    const char *nl = (const char *)memchr(at, '\n', (size_t)(end - at));
    // The length excludes the newline. A last line without one ends at the buffer end.
    long line = (nl ? nl : end) - at;
    // The length must be exact: the prefix plus 64 digits, with no trailing spaces. For example, a
    // CRLF line measures plen+65 and is refused.
    if (line != (long)(plen + PIN_HEX)) return "hook pin line has unexpected length";
    for (size_t i = 0; i < PIN_HEX; i++)
        if (!is_lower_hex(at[plen + i])) return "hook pin is not a sha256 hex";
    *digits_at = (long)(at - script) + (long)plen;
    return nullptr;
}

const char *hook_find_pin(const char *script, long len, long *digits_at) {
    return find_line(script, len, HOOK_PIN_PREFIX, digits_at);
}

int hook_read_pins(char want[65], char back[65]) {
    want[0] = back[0] = 0;
    struct stat st;
    // A missing run.sh returns 1 with both pins empty; any other stat failure returns -1.
    if (q_stat(g_run_sh, &st) != 0) return errno == ENOENT ? 1 : -1;
    long len = 0;
    char *buf = read_whole(g_run_sh, &len);
    if (!buf) return -1;
    long at = 0;
    int r = -1;
    // This returns -1 when the want line is absent or malformed. back stays empty when its line is
    // absent.
    if (!find_line(buf, len, HOOK_PIN_PREFIX, &at)) {
        memcpy(want, buf + at, PIN_HEX);
        want[PIN_HEX] = 0;
        // A malformed "back" line reads as none, as the hook itself reads it.
        if (!find_line(buf, len, HOOK_BACK_PREFIX, &at)) {
            memcpy(back, buf + at, PIN_HEX);
            back[PIN_HEX] = 0;
        }
        r = 0;
    }
    free(buf);
    return r;
}

// Runs "sh -n" on the staged script. The child signal stays blocked from before the fork until
// the wait has returned, so the app reaper cannot take the shell's status from us.
static const char *syntax_check(const char *staged) {
    sigchld_hold hold(calls.sigprocmask);
    if (!hold.held()) return "cannot block SIGCHLD for sh -n";
    pid_t pid = calls.fork();
    if (pid < 0) return "sh -n fork failed";
    if (pid == 0) {
        // The child restores the mask saved before blocking, so the shell does not inherit the
        // blocked SIGCHLD.
        sigprocmask(SIG_SETMASK, hold.saved(), nullptr);
        int dn = open("/dev/null", O_WRONLY);
        if (dn >= 0) {
            dup2(dn, 1);
            dup2(dn, 2);
        }
        // This closes descriptors 3 to 1023, so the shell holds none of the manager's files or
        // sockets.
        for (int fd = 3; fd < 1024; fd++) close(fd);
        char *const argv[] = {(char *)"sh", (char *)"-n", (char *)staged, nullptr};
        // A syntax check needs nothing from the manager's environment.
        char *const envp[] = {nullptr};
        execve(shell_path, argv, envp);
        // If exec fails, the child exits with 127, which the parent reports as a failed check.
        _exit(127);
    }
    int status = 0;
    pid_t got;
    // The wait names this pid only and retries on EINTR, so no other child's status is taken.
    do { got = calls.waitpid(pid, &status, 0); } while (got < 0 && errno == EINTR);
    if (got != pid) return "sh -n wait failed";
    // A death by signal or any non-zero exit refuses the script.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "new run.sh fails sh -n (syntax)";
    return nullptr;
}

const char *hook_update_pin(const char *new_sha, int *renamed_out) {
    // No back pin is given, so the back line is neither checked nor changed.
    return hook_update_pins(new_sha, nullptr, renamed_out);
}

const char *hook_update_pins(const char *new_sha, const char *back_sha, int *renamed_out) {
    if (renamed_out) *renamed_out = 0;
    long len = 0;
    char *buf = read_whole(g_run_sh, &len);
    if (!buf) return "cannot read run.sh";
    // The boot runs the script, so it must stay as runnable (and as private) as its owner made
    // it; the staging mode alone would leave it 0700 under the daemon's umask.
    struct stat st;
    if (q_stat(g_run_sh, &st) != 0) {
        free(buf);
        return "cannot read run.sh";
    }
    long digits = 0;
    const char *bad = hook_find_pin(buf, len, &digits);
    if (bad) {
        free(buf);
        return bad;
    }
    // The overwrite keeps the length, so every other byte of the script stays identical and the
    // offsets still hold.
    memcpy(buf + digits, new_sha, PIN_HEX);
    if (back_sha) {
        // When a back pin is given, its line must also be well formed, or nothing is written.
        bad = find_line(buf, len, HOOK_BACK_PREFIX, &digits);
        if (bad) {
            free(buf);
            return bad;
        }
        memcpy(buf + digits, back_sha, PIN_HEX);
    }

    char staged[560];
    int fd = open_unique_adjacent(g_run_sh, "svk-new", 0775, staged, sizeof staged);
    // From here on every failure unlinks the staged copy, leaving run.sh as it was and no stray
    // file behind.
    if (fd < 0) {
        free(buf);
        return "cannot stage run.sh";
    }
    // Masking with 07777 keeps the permission bits together with the setuid, setgid and sticky
    // bits.
    if (fchmod(fd, st.st_mode & 07777) != 0) {
        close(fd);
        unlink(staged);
        free(buf);
        return "cannot stage run.sh";
    }
    int wr = write_fd_all(fd, buf, len);
    free(buf);
    if (wr != 0) {
        close(fd);
        unlink(staged);
        return "run.sh stage write failed";
    }
    if (fsync_close(fd) != 0) {
        unlink(staged);
        return "run.sh stage write failed";
    }

    // The check runs on the synced staged file, so the script checked is exactly the one renamed.
    const char *syn = syntax_check(staged);
    if (syn) {
        unlink(staged);
        return syn;
    }
    dur_outcome moved = rename_durable(staged, g_run_sh);
    if (moved == DUR_FAILED) {
        unlink(staged);
        return "run.sh rename failed";
    }
    // After an unconfirmed rename the new script may already be in place. renamed_out tells the
    // caller so even though an error string is returned.
    if (moved != DUR_OK) {
        if (renamed_out) *renamed_out = 1;
        return "run.sh pin updated but durability unconfirmed";
    }
    return nullptr;
}
