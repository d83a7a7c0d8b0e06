#include "processes.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "apps.h"
#include "config.h"
#include "goggles.h"
#include "log_cap.h"
#include "manager_log.h"
#include "svk_osd.h"
#include "text.h"

static char env_path[] = "PATH=/bin:/sbin:/usr/bin:/usr/sbin:/local/usr/bin";
static char env_home[] = "HOME=/tmp";
static char env_ld[] = "LD_LIBRARY_PATH=/local/usr/lib";

#ifdef SVK_DEV_GOGGLES
// On a development machine the goggles are a preloaded substitute: an app must see the same
// one as the manager, or its mode gate finds no device. The manager's own entries are passed
// on as they are, and so are the sanitizer's options, which an instrumented app needs beside
// a preloaded library.
static void dev_goggles_env(char **out, int room) {
    static const char *const NAMES[] = {"SVK_RI2C_SIM=", "LD_PRELOAD=", "ASAN_OPTIONS="};
    int n = 0;
    for (const char *name : NAMES)
        for (char **e = environ; *e && n < room; e++)
            if (strncmp(*e, name, strlen(name)) == 0) {
                out[n++] = *e;
                break;
            }
}
#endif

static char why[128];

void sanitize_arg_chars(char *s) {
    for (; *s; s++) {
        char c = *s;
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  (c && strchr(" -_=./:,+", c));
        if (!ok) *s = '_';
    }
}

int split_args(char *s, char **tok, int max) {
    int n = 0;
    char *p = s;
    while (*p && n < max) {
        while (*p == ' ') p++;
        if (!*p) break;
        tok[n++] = p;
        while (*p && *p != ' ') p++;
        if (*p) *p++ = 0;
    }
    for (int i = 0; i < n; i++) sanitize_arg_chars(tok[i]);
    return n;
}

void on_sigchld(int sig) {
    (void)sig;
    int saved = errno;
    pid_t p;
    int st;
    // Only waitpid, integer stores and unlink of paths built before the signal: how the run
    // ended is looked at by the loop, which may log and restart.
    while ((p = waitpid(-1, &st, WNOHANG)) > 0) {
        for (int i = 0; i < napps; i++) {
            if (apps[i].pid == p) {
                apps[i].pid = 0;
                apps[i].own = 0;
                unlink(app_pidfile[i]);
            }
            if (apps[i].run.leader == p) {
                apps[i].run.leader_status = st;
                apps[i].run.leader_reaped = 1;
            }
        }
    }
    errno = saved;
}

sigchld_hold::sigchld_hold(mask_fn block) {
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGCHLD);
    held_ = block(SIG_BLOCK, &s, &saved_) == 0;
}

sigchld_hold::~sigchld_hold() {
    if (held_) sigprocmask(SIG_SETMASK, &saved_, nullptr);
}

proc_seen app_proc(const app *a) {
    proc_seen seen;
    seen.own = *(const volatile int *)&a->own;
    seen.pid = *(const volatile pid_t *)&a->pid;
    return seen;
}

int app_pid_is_app(const char *name, pid_t pid) {
    char rapp[SVK_PATH_LEN];
    if (!path_of(rapp, sizeof rapp, name, "rapp")) return 0;
    char p[64];
    svk_fmt(p, sizeof p, "/proc/%d/cmdline", (int)pid);
    int fd = open(p, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buf[300];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return 0;
    buf[n] = 0;
    return !strcmp(buf, rapp);
}

long long mono_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// The state letter and process group of pid from /proc; 0 when it cannot be read.
static char proc_state(pid_t pid, pid_t *pgrp) {
    char p[64];
    svk_fmt(p, sizeof p, "/proc/%d/stat", (int)pid);
    int fd = open(p, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buf[512];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return 0;
    buf[n] = 0;
    // The command name may hold blanks and parentheses; the fields follow its last ")".
    char *r = strrchr(buf, ')');
    char state = 0;
    int ppid = 0, grp = 0;
    if (!r || sscanf(r + 1, " %c %d %d", &state, &ppid, &grp) != 3) return 0;
    *pgrp = (pid_t)grp;
    return state;
}

// A live process of group pgid that runs the app's run copy, or 0. A group keeps its number
// from being given to a new process while any member lives, and a member running the run copy
// shows the group is still the app's, not a stranger's that got a freed number.
static pid_t group_member(const char *name, pid_t pgid, pid_t hint) {
    if (pgid <= 1) return 0;
    pid_t g = 0;
    char st;
    if (hint > 1 && (st = proc_state(hint, &g)) && st != 'Z' && g == pgid &&
        app_pid_is_app(name, hint))
        return hint;
    DIR *d = opendir("/proc");
    if (!d) return 0;
    pid_t found = 0;
    struct dirent *e;
    while (!found && (e = readdir(d))) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
        pid_t pid = (pid_t)atoi(e->d_name);
        if ((st = proc_state(pid, &g)) && st != 'Z' && g == pgid && app_pid_is_app(name, pid))
            found = pid;
    }
    closedir(d);
    return found;
}

// 1 while any process of group pgid lives (zombies do not count).
static int group_has_live(pid_t pgid) {
    DIR *d = opendir("/proc");
    if (!d) return 0;
    int live = 0;
    struct dirent *e;
    while (!live && (e = readdir(d))) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
        pid_t g = 0;
        char st = proc_state((pid_t)atoi(e->d_name), &g);
        live = st && st != 'Z' && g == pgid;
    }
    closedir(d);
    return live;
}

static void write_pidfile(const char *name, pid_t pid) {
    char pidp[SVK_PATH_LEN];
    if (!path_of(pidp, sizeof pidp, name, "pid")) return;
    // Replaced, never written through: a link in its place would have the pid written over
    // some other file.
    unlink(pidp);
    int fd = open(pidp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return;
    dprintf(fd, "%d\n", (int)pid);
    close(fd);
}

int app_group_runs(const char *name, pid_t pgid) { return group_member(name, pgid, 0) > 0; }

static const char *const sig_names[] = {
    nullptr,     "SIGHUP",  "SIGINT",    "SIGQUIT", "SIGILL",   "SIGTRAP", "SIGABRT", "SIGBUS",
    "SIGFPE",    "SIGKILL", "SIGUSR1",   "SIGSEGV", "SIGUSR2",  "SIGPIPE", "SIGALRM", "SIGTERM",
    "SIGSTKFLT", "SIGCHLD", "SIGCONT",   "SIGSTOP", "SIGTSTP",  "SIGTTIN", "SIGTTOU", "SIGURG",
    "SIGXCPU",   "SIGXFSZ", "SIGVTALRM", "SIGPROF", "SIGWINCH", "SIGIO",   "SIGPWR",  "SIGSYS"};

const char *signal_name(int sig, char *buf, size_t len) {
    if (sig > 0 && sig < (int)(sizeof sig_names / sizeof sig_names[0])) return sig_names[sig];
    svk_fmt(buf, len, "SIG%d", sig);
    return buf;
}

// Every end that the pilot or the manager did not ask for passes here once: it is recorded,
// logged, and may schedule a restart.
static void note_end(app *a, int how, int code) {
    app_run *r = &a->run;
    r->end_how = how;
    r->end_code = code;
    r->stopped_at = svk_now();
    r->leader = 0;
    r->member = 0;
    if (how == END_EXIT) qlog("app %s exited with code %d", a->name, code);
    else if (how == END_SIGNAL) {
        char b[16];
        qlog("app %s killed by %s", a->name, signal_name(code, b, sizeof b));
    }
    if (r->crash_loop) return;
    int failed = !(how == END_EXIT && code == 0);
    if (a->restart == RESTART_NO || (a->restart == RESTART_ON_FAILURE && !failed)) return;
    long long now = mono_ms();
    for (int i = 4; i > 0; i--) r->ends_ms[i] = r->ends_ms[i - 1];
    r->ends_ms[0] = now;
    if (r->ends_ms[4] && now - r->ends_ms[4] <= 60000) {
        r->crash_loop = 1;
        r->restart_due = 0;
        qlog("app %s in crash loop (5 ends within a minute) - not restarted", a->name);
        return;
    }
    // A run that held for a minute is a fresh start: its end is not part of a series.
    if (r->backoff_s <= 0 || (r->started_ms && now - r->started_ms >= 60000)) r->backoff_s = 1;
    r->restart_due = now + r->backoff_s * 1000LL;
    qlog("app %s restarts in %d s", a->name, r->backoff_s);
    r->backoff_s = r->backoff_s >= 32 ? 60 : r->backoff_s * 2;
}

int app_alive(app *a) {
    // A false "is gone" line would follow from reading the pid before the own flag.
    proc_seen seen = app_proc(a);
    pid_t pid = seen.pid;
    if (pid <= 0) return 0;
    if (seen.own) return 1;
    if (app_pid_is_app(a->name, pid)) return 1;
    // The first process may have ended while others of its group carry on.
    pid_t m = group_member(a->name, pid, a->run.member);
    if (m > 0) {
        a->run.member = m;
        return 1;
    }
    qlog("app %s pid %d is gone (adopted) - no longer running", a->name, (int)pid);
    a->pid = 0;
    note_end(a, END_GONE, 0);
    return 0;
}

// Copies the SD-card executable to its run copy; null or the refusal text.
static const char *make_run_copy(const char *src, const char *tmp, const char *rapp) {
    int in = open(src, O_RDONLY | O_CLOEXEC);
    if (in < 0) return "app binary missing";
    // A fresh file of our own: whatever stands under the temporary name, a planted link
    // included, goes first and is never written through.
    unlink(tmp);
    int out = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
    if (out < 0) {
        close(in);
        return "tmp write failed";
    }
    char buf[65536];
    for (;;) {
        ssize_t n = read(in, buf, sizeof buf);
        if (n <= 0) break;
        if (write(out, buf, (size_t)n) != n) {
            close(in);
            close(out);
            unlink(tmp);
            return "copy failed";
        }
    }
    close(in);
    close(out);
    if (rename(tmp, rapp) != 0) {
        unlink(tmp);
        return "rename failed";
    }
    return nullptr;
}

// Starts the record's app. A restart comes from the supervision and keeps the record's series
// of ends; a start the pilot asks for begins a new one.
// A forked child's own session, so a stop can signal its whole group, with the manager's
// signal settings undone (a hang-up of the manager's terminal is not the app's concern).
static void child_session(void) {
    setsid();
    signal(SIGHUP, SIG_IGN);
    signal(SIGCHLD, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

static const char *start_app(app *a, const char *args, int restart) {
    const char *name = a->name;
    if (app_alive(a)) return "already running";

    svk_mode_t m = goggles_mode();
    if (m != SVK_MODE_UNKNOWN && !svk_modes_allows(a->modes, m)) {
        char list[32];
        svk_modes_str(a->modes, list, sizeof list);
        svk_fmt(why, sizeof why, "app needs mode '%s' (goggles are '%s')", list, mode_str(m));
        return why;
    }

    char src[SVK_PATH_LEN], run[SVK_PATH_LEN], rapp[SVK_PATH_LEN], logp[SVK_PATH_LEN];
    char pidp[SVK_PATH_LEN], tmp[SVK_PATH_LEN + 8], older[SVK_PATH_LEN + 8];
    if (!path_of(src, sizeof src, name, "app") || !path_of(run, sizeof run, name, "run") ||
        !path_of(rapp, sizeof rapp, name, "rapp") || !path_of(logp, sizeof logp, name, "log") ||
        !path_of(pidp, sizeof pidp, name, "pid") || !svk_fmt(tmp, sizeof tmp, "%s.tmp", rapp))
        return "app binary missing";
    mkdir(SVK_RUN_DIR, 0755);
    mkdir(run, 0755);
    // The run directory and the log are the manager's own: a link planted in their place (by an
    // app running as our user) would have the start write or empty a file somewhere else.
    struct stat st;
    if (lstat(run, &st) == 0 && S_ISLNK(st.st_mode)) return SVK_LINK_REFUSED;

    const char *err = make_run_copy(src, tmp, rapp);
    if (err) return err;

    int logfd = open(logp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (logfd < 0) return errno == ELOOP ? SVK_LINK_REFUSED : "log open failed";
    // The log holds this run only.
    log_older_path(older, sizeof older, logp);
    unlink(older);

    // Request arguments replace the manifest's defaults whole.
    char argstr[160];
    if (args && args[0]) svk_copy(argstr, sizeof argstr, args);
    else svk_copy(argstr, sizeof argstr, a->args);
    char kept[160];
    svk_copy(kept, sizeof kept, args ? args : "");
    char *argv[10];
    argv[0] = rapp;
    int nt = split_args(argstr, argv + 1, 8);
    argv[1 + nt] = nullptr;
    char *envp[] = {env_path, env_home, env_ld, nullptr, nullptr, nullptr, nullptr};
#ifdef SVK_DEV_GOGGLES
    if (g_dev_goggles) dev_goggles_env(envp + 3, 3);
#endif

    // The app's output goes through a pipe to a log writer of its own, which keeps the log
    // under its cap: a file descriptor on the log itself would let the app fill the memory
    // the run-time directory lives in.
    int lp[2];
    if (pipe2(lp, O_CLOEXEC) != 0) {
        close(logfd);
        return "fork failed";
    }
    pid_t writer = fork();
    if (writer < 0) {
        close(logfd);
        close(lp[0]);
        close(lp[1]);
        return "fork failed";
    }
    if (writer == 0) {
        // A session of its own: a stop signals the app's group, and the writer must outlive
        // it to take the app's last lines.
        child_session();
        signal(SIGINT, SIG_IGN);
        signal(SIGTERM, SIG_DFL);
        for (int fd = 0; fd < 1024; fd++)
            if (fd != lp[0] && fd != logfd) close(fd);
        log_drain(lp[0], logfd, logp);
    }
    close(lp[0]);
    close(logfd);

    // The exec result comes back through a close-on-exec pipe: end of file means the exec
    // took place, an errno value means it did not.
    int ep[2];
    if (pipe2(ep, O_CLOEXEC) != 0) {
        close(lp[1]);
        return "fork failed";
    }

    // Held from before the fork until the record and the pid file are in place, so a child
    // that ends at once is reaped against a record that already names it.
    sigchld_hold hold;
    pid_t pid = fork();
    if (pid < 0) {
        close(lp[1]);
        close(ep[0]);
        close(ep[1]);
        return "fork failed";
    }
    if (pid == 0) {
        // Its own session and process group: a stop signals the whole group, so children
        // and daemonized processes end with the app.
        child_session();
        dup2(lp[1], 1);
        dup2(lp[1], 2);
        for (int fd = 3; fd < 1024; fd++)
            if (fd != ep[1]) close(fd);
        if (chdir(run) != 0) { /* the app then runs wherever the manager was */
        }
        execve(rapp, argv, envp);
        int e = errno;
        (void)!write(ep[1], &e, sizeof e);
        _exit(127);
    }
    close(lp[1]);
    close(ep[1]);
    int child_err = 0;
    ssize_t r;
    do { r = read(ep[0], &child_err, sizeof child_err); } while (r < 0 && errno == EINTR);
    close(ep[0]);
    if (r == (ssize_t)sizeof child_err) {
        // The reaper is held off, so collect the child here; nothing may show it as running.
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
        unlink(pidp);
        return "app cannot be executed (exec failed)";
    }

    a->pid = pid;
    a->own = 1;
    app_run *rn = &a->run;
    rn->leader = pid;
    rn->leader_reaped = 0;
    rn->member = 0;
    rn->restart_due = 0;
    rn->started_ms = mono_ms();
    if (!restart) {
        svk_copy(rn->args, sizeof rn->args, kept);
        rn->crash_loop = 0;
        rn->backoff_s = 1;
        memset(rn->ends_ms, 0, sizeof rn->ends_ms);
        rn->end_how = END_NONE;
        rn->end_code = 0;
        rn->stopped_at = 0;
    }
    write_pidfile(name, pid);
    qlog("start name=%s pid=%d", name, (int)pid);
    return nullptr;
}

const char *api_start(const char *name, const char *args) {
    if (!valid_name(name)) return "invalid name";
    app *a = find_app(name);
    if (!a) return "no such app";
    return start_app(a, args, 0);
}

const char *api_stop(const char *name) {
    app *a = find_app(name);
    if (!a) return "no such app";
    app_run *rn = &a->run;
    if (!app_alive(a)) {
        // A restart waiting for its back-off is the app still meant to run: stopping it
        // cancels the restart.
        if (!rn->restart_due) return "not running";
        rn->restart_due = 0;
        rn->end_how = END_STOPPED;
        rn->stopped_at = svk_now();
        qlog("stop name=%s pid=%d", name, 0);
        return nullptr;
    }
    pid_t pid;
    {
        // Held through the whole stop: an own leader that ends stays uncollected, so the
        // group's number cannot pass to another process before the escalation has run.
        sigchld_hold hold;
        pid = a->pid;
        int own = a->own;
        // Only a group that is still the app's is signalled: an own leader not yet collected
        // holds the number; otherwise a member must run the app's run copy.
        int ours = own || app_pid_is_app(name, pid) || group_member(name, pid, rn->member) > 0;
        if (ours) {
            kill(-pid, SIGTERM);
            for (int waited = 0; waited < 300 && group_has_live(pid); waited += 20) usleep(20000);
            if (group_has_live(pid) &&
                (own || app_pid_is_app(name, pid) || group_member(name, pid, 0) > 0))
                kill(-pid, SIGKILL);
        }
        a->pid = 0;
        a->own = 0;
        rn->leader = 0;
        rn->leader_reaped = 0;
        rn->member = 0;
        rn->restart_due = 0;
        rn->end_how = END_STOPPED;
        rn->end_code = 0;
        rn->stopped_at = svk_now();
    }
    // The reaper no longer matches the record, so the pid file goes here.
    char pidp[SVK_PATH_LEN];
    path_of(pidp, sizeof pidp, name, "pid");
    unlink(pidp);
    qlog("stop name=%s pid=%d", name, (int)pid);
    return nullptr;
}

void apps_supervise(void) {
    long long now = mono_ms();
    // What the reaper left, taken for the whole table under one hold: this runs after every
    // wake of the loop, and a hold per record cost two system calls per app per request.
    static unsigned char reaped_seen[SVK_MAX_APPS];
    static int status_seen[SVK_MAX_APPS];
    int n = napps > 0 ? napps : 0;
    // A look without the hold first: mostly nothing ended, and a flag the reaper sets just after
    // the look is taken at the next wake, which its own signal causes.
    bool any = false;
    for (int i = 0; i < n && !any; i++) any = *(const volatile int *)&apps[i].run.leader_reaped;
    memset(reaped_seen, 0, (size_t)n);
    if (any) {
        sigchld_hold hold;
        for (int i = 0; i < n; i++) {
            app_run *rn = &apps[i].run;
            reaped_seen[i] = (unsigned char)(rn->leader_reaped != 0);
            status_seen[i] = rn->leader_status;
            rn->leader_reaped = 0;
        }
    }
    for (int i = 0; i < n; i++) {
        app *a = &apps[i];
        app_run *rn = &a->run;
        int reaped = reaped_seen[i], status = status_seen[i];
        if (reaped && rn->leader > 0) {
            pid_t m = group_member(a->name, rn->leader, 0);
            if (m > 0) {
                // The first process left, the rest of its group goes on: still the app.
                {
                    sigchld_hold hold;
                    a->pid = rn->leader;
                    a->own = 0;
                }
                rn->member = m;
                write_pidfile(a->name, rn->leader);
            } else if (WIFSIGNALED(status)) {
                note_end(a, END_SIGNAL, WTERMSIG(status));
            } else {
                note_end(a, END_EXIT, WEXITSTATUS(status));
            }
        } else if (app_proc(a).pid > 0 && !app_proc(a).own) {
            app_alive(a);  // an adopted app's end is only seen by looking
        }
        if (rn->restart_due && now >= rn->restart_due) {
            rn->restart_due = 0;
            const char *err = start_app(a, rn->args, 1);
            if (err) qlog("app %s not restarted: %s", a->name, err);
        }
    }
}
