#include "processes.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "apps.h"
#include "config.h"
#include "goggles.h"
#include "manager_log.h"
#include "svk_osd.h"
#include "text.h"

static char env_path[] = "PATH=/bin:/sbin:/usr/bin:/usr/sbin:/local/usr/bin";
static char env_home[] = "HOME=/tmp";
static char env_ld[] = "LD_LIBRARY_PATH=/local/usr/lib";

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
    // Only waitpid, integer stores and unlink of paths built before the signal.
    while ((p = waitpid(-1, nullptr, WNOHANG)) > 0) {
        for (int i = 0; i < napps; i++) {
            if (apps[i].pid == p) {
                apps[i].pid = 0;
                apps[i].own = 0;
                unlink(app_pidfile[i]);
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
    path_of(rapp, sizeof rapp, name, "rapp");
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

int app_alive(app *a) {
    // A false "is gone" line would follow from reading the pid before the own flag.
    proc_seen seen = app_proc(a);
    pid_t pid = seen.pid;
    if (pid <= 0) return 0;
    if (seen.own) return 1;
    if (app_pid_is_app(a->name, pid)) return 1;
    qlog("app %s pid %d is gone (adopted) - no longer running", a->name, (int)pid);
    a->pid = 0;
    return 0;
}

// Copies the SD-card executable to its run copy; null or the refusal text.
static const char *make_run_copy(const char *src, const char *tmp, const char *rapp) {
    int in = open(src, O_RDONLY | O_CLOEXEC);
    if (in < 0) return "app binary missing";
    int out = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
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

const char *api_start(const char *name, const char *args) {
    if (!valid_name(name)) return "invalid name";
    app *a = find_app(name);
    if (!a) return "no such app";
    if (app_alive(a)) return "already running";

    svk_mode_t m = goggles_mode();
    if (m != SVK_MODE_UNKNOWN && !svk_modes_allows(a->modes, m)) {
        char list[32];
        svk_modes_str(a->modes, list, sizeof list);
        svk_fmt(why, sizeof why, "app needs mode '%s' (goggles are '%s')", list, mode_str(m));
        return why;
    }

    char src[SVK_PATH_LEN], run[SVK_PATH_LEN], rapp[SVK_PATH_LEN], logp[SVK_PATH_LEN];
    char pidp[SVK_PATH_LEN], tmp[SVK_PATH_LEN + 8];
    path_of(src, sizeof src, name, "app");
    path_of(run, sizeof run, name, "run");
    path_of(rapp, sizeof rapp, name, "rapp");
    path_of(logp, sizeof logp, name, "log");
    path_of(pidp, sizeof pidp, name, "pid");
    mkdir(SVK_RUN_DIR, 0755);
    mkdir(run, 0755);
    svk_fmt(tmp, sizeof tmp, "%s.tmp", rapp);

    const char *err = make_run_copy(src, tmp, rapp);
    if (err) return err;

    int logfd = open(logp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (logfd < 0) return "log open failed";

    // Request arguments replace the manifest's defaults whole.
    char argstr[160];
    if (args && args[0]) svk_copy(argstr, sizeof argstr, args);
    else svk_copy(argstr, sizeof argstr, a->args);
    char *argv[10];
    argv[0] = rapp;
    int nt = split_args(argstr, argv + 1, 8);
    argv[1 + nt] = nullptr;
    char *envp[] = {env_path, env_home, env_ld, nullptr};

    // The exec result comes back through a close-on-exec pipe: end of file means the exec
    // took place, an errno value means it did not.
    int ep[2];
    if (pipe2(ep, O_CLOEXEC) != 0) {
        close(logfd);
        return "fork failed";
    }

    // Held from before the fork until the record and the pid file are in place, so a child
    // that ends at once is reaped against a record that already names it.
    sigchld_hold hold;
    pid_t pid = fork();
    if (pid < 0) {
        close(logfd);
        close(ep[0]);
        close(ep[1]);
        return "fork failed";
    }
    if (pid == 0) {
        setsid();
        signal(SIGHUP, SIG_IGN);
        signal(SIGCHLD, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        dup2(logfd, 1);
        dup2(logfd, 2);
        for (int fd = 3; fd < 1024; fd++)
            if (fd != ep[1]) close(fd);
        if (chdir(run) != 0) { /* the app then runs wherever the manager was */
        }
        execve(rapp, argv, envp);
        int e = errno;
        (void)!write(ep[1], &e, sizeof e);
        _exit(127);
    }
    close(logfd);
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
    FILE *f = fopen(pidp, "we");
    if (f) {
        fprintf(f, "%d\n", (int)pid);
        fclose(f);
    }
    qlog("start name=%s pid=%d", name, (int)pid);
    return nullptr;
}

const char *api_stop(const char *name) {
    app *a = find_app(name);
    if (!a) return "no such app";
    pid_t pid;
    int own;
    {
        // The reaper may clear the record at any moment: the pid signalled must be the one the
        // liveness test saw, never a 0 read just after (kill(0) would hit our own group).
        sigchld_hold hold;
        if (!app_alive(a)) return "not running";
        pid = a->pid;
        own = a->own;
        kill(pid, SIGTERM);
    }
    // A child that ends on SIGTERM cuts the wait short through SIGCHLD.
    usleep(300000);
    {
        // Held so that an own child still named by the record cannot be collected (and its pid
        // reused) between the check and the kill.
        sigchld_hold hold;
        if (app_proc(a).pid != 0) {
            // An adopted process is not ours to reap: when it has ended, its pid may already
            // name an unrelated process, which must not be killed.
            if (own || app_pid_is_app(a->name, pid)) kill(pid, SIGKILL);
        }
        a->pid = 0;
        a->own = 0;
    }
    qlog("stop name=%s pid=%d", name, (int)pid);
    return nullptr;
}
