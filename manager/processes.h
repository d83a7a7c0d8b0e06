// Process supervision: starting, stopping and reaping app processes, the one liveness test, and
// the rules around the record fields that the SIGCHLD reaper writes.
#pragma once
#include <signal.h>
#include <stddef.h>
#include <sys/types.h>

struct app;

// SIGCHLD held blocked for the life of the object. Every section that changes the pids the
// reaper clears holds it, and so does every fork whose status we wait for ourselves: the
// reaper would otherwise collect that child first.
class sigchld_hold {
public:
    typedef int (*mask_fn)(int how, const sigset_t *set, sigset_t *old);
    // block is the call that blocks the signal (tests hand in one that fails); the mask is
    // always restored with the real call.
    explicit sigchld_hold(mask_fn block = sigprocmask);
    ~sigchld_hold();
    sigchld_hold(const sigchld_hold &) = delete;
    sigchld_hold &operator=(const sigchld_hold &) = delete;

    // 0 when blocking failed: nothing is held and nothing will be restored.
    bool held() const { return held_; }
    // The mask from before the hold, for a forked child to put back.
    const sigset_t *saved() const { return &saved_; }

private:
    sigset_t saved_;
    bool held_;
};

// The reaper's fields of one record, read once. own is read before pid: the reaper clears
// both when it collects a child, so a child collected between the two reads shows as pid 0,
// never as an adopted process that has gone.
struct proc_seen {
    pid_t pid;
    int own;
};
proc_seen app_proc(const app *a);

// 1 when pid runs the run copy of the named app (its command line says so).
int app_pid_is_app(const char *name, pid_t pid);
// 1 when the record's process runs; an adopted process found gone is cleared and logged.
int app_alive(app *a);

// Monotonic milliseconds, for back-off and crash series that wall-clock steps must not move.
long long mono_ms(void);
// 1 when a live process of group pgid runs the run copy of the named app.
int app_group_runs(const char *name, pid_t pgid);
// "SIGSEGV" and the like; an unnamed signal is formatted into buf.
const char *signal_name(int sig, char *buf, size_t len);
// Run at every wake-up of the loop: notices ended runs (own children collected by the reaper,
// adopted processes found gone), logs them, and runs restarts whose back-off has passed.
void apps_supervise(void);

// Null when the app was started, else the refusal text.
const char *api_start(const char *name, const char *args);
// Null when the process was signalled, else "no such app" or "not running".
const char *api_stop(const char *name);
// SIGCHLD handler: collects every ended child and clears the records that held it.
void on_sigchld(int sig);
// Every byte outside letters, digits and " -_=./:,+" becomes "_"; the length stays.
void sanitize_arg_chars(char *s);
// Splits s in place at runs of blanks into at most max tokens (the rest dropped), each
// sanitised; returns the number of tokens stored in tok.
int split_args(char *s, char **tok, int max);
