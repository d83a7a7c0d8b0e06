#include "apps.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "autorun.h"
#include "config.h"
#include "service_loop.h"
#include "svk_durable.h"
#include "svk_osd.h"

app apps[SVK_MAX_APPS];
int napps;
char app_pidfile[SVK_MAX_APPS][64];

// Process state of the previous table, held for the length of one rebuild.
static pid_t scan_old_pid[SVK_MAX_APPS];
static char scan_old_name[SVK_MAX_APPS][48];
static unsigned char scan_old_own[SVK_MAX_APPS];

sigchld_hold::sigchld_hold() {
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGCHLD);
    sigprocmask(SIG_BLOCK, &s, &saved_);
}

sigchld_hold::~sigchld_hold() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }

int valid_name(const char *n) {
    if (!n) return 0;
    size_t i = 0;
    for (; n[i]; i++) {
        if (i >= 47) return 0;
        char c = n[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '-';
        if (!ok) return 0;
    }
    return i > 0;
}

void strip_control(char *s) {
    char *w = s;
    for (const char *r = s; *r; r++) {
        unsigned char c = (unsigned char)*r;
        if (c < 0x20 && c != '\t') continue;
        *w++ = *r;
    }
    *w = 0;
}

void path_of(char *out, size_t len, const char *name, const char *what) {
    if (!strcmp(what, "dir")) svk_fmt(out, len, "%s/%s", g_apps_dir, name);
    else if (!strcmp(what, "app")) svk_fmt(out, len, "%s/%s/app", g_apps_dir, name);
    else if (!strcmp(what, "man")) svk_fmt(out, len, "%s/%s/manifest", g_apps_dir, name);
    else if (!strcmp(what, "run")) svk_fmt(out, len, SVK_RUN_DIR "/%s", name);
    else if (!strcmp(what, "rapp")) svk_fmt(out, len, SVK_RUN_DIR "/%s/app", name);
    else if (!strcmp(what, "log")) svk_fmt(out, len, SVK_RUN_DIR "/%s.log", name);
    else if (!strcmp(what, "pid")) svk_fmt(out, len, SVK_RUN_DIR "/%s.pid", name);
}

// The value after "key=", line end included, cut to size-1 bytes, then cleaned of control
// bytes (which drops the line end).
static void take_value(char *dst, size_t size, const char *value) {
    svk_copy(dst, size, value);
    strip_control(dst);
}

void manifest_read(const char *name, app *a) {
    char p[SVK_PATH_LEN];
    path_of(p, sizeof p, name, "man");
    FILE *f = fopen(p, "re");
    if (!f) return;
    // A line longer than the buffer is read in pieces, each examined as a line of its own.
    char line[512];
    while (fgets(line, sizeof line, f)) {
        if (!strncmp(line, "desc=", 5)) {
            take_value(a->desc, sizeof a->desc, line + 5);
        } else if (!strncmp(line, "version=", 8)) {
            take_value(a->version, sizeof a->version, line + 8);
        } else if (!strncmp(line, "args=", 5)) {
            take_value(a->args, sizeof a->args, line + 5);
        } else if (!strncmp(line, "modes=", 6)) {
            char m[64];
            take_value(m, sizeof m, line + 6);
            a->modes = svk_modes_parse(m);
        } else if (!strncmp(line, "background=", 11)) {
            char b[16];
            take_value(b, sizeof b, line + 11);
            a->background = !strcmp(b, "1");
        }
    }
    fclose(f);
}

app *find_app(const char *n) {
    if (!n) return nullptr;
    for (int i = 0; i < napps; i++)
        if (!strcmp(apps[i].name, n)) return &apps[i];
    return nullptr;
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
    pid_t pid = *(volatile pid_t *)&a->pid;
    if (pid <= 0) return 0;
    if (*(volatile int *)&a->own) return 1;
    if (app_pid_is_app(a->name, pid)) return 1;
    qlog("app %s pid %d is gone (adopted) - no longer running", a->name, (int)pid);
    a->pid = 0;
    return 0;
}

// Takes over a process that an earlier manager run started, when its pid file names a process
// that still runs this app's run copy; otherwise the pid file is stale and goes.
static void adopt_or_clear(app *a, const char *pidfile) {
    FILE *f = fopen(pidfile, "re");
    if (!f) return;
    int v = 0;
    int got = fscanf(f, "%d", &v);
    fclose(f);
    if (got == 1 && v > 1 && app_pid_is_app(a->name, (pid_t)v)) {
        a->pid = (pid_t)v;
        a->own = 0;
        qlog("adopted running app %s pid %d", a->name, v);
        return;
    }
    unlink(pidfile);
}

void scan_apps(void) {
    // The reaper must not see the table half-built: a child collected while the records are
    // cleared would otherwise come back as a running own child with a dead pid.
    sigchld_hold hold;

    int old_n = napps;
    for (int i = 0; i < old_n; i++) {
        scan_old_pid[i] = apps[i].pid;
        scan_old_own[i] = (unsigned char)apps[i].own;
        memcpy(scan_old_name[i], apps[i].name, sizeof scan_old_name[i]);
    }
    napps = 0;
    memset(apps, 0, sizeof apps);
    memset(app_pidfile, 0, sizeof app_pidfile);

    DIR *d = opendir(g_apps_dir);
    if (!d) return;
    struct dirent *e;
    while (napps < SVK_MAX_APPS && (e = readdir(d))) {
        const char *n = e->d_name;
        if (!n[0] || n[0] == '.') continue;
        if (!valid_name(n)) continue;
        char p[SVK_PATH_LEN];
        svk_fmt(p, sizeof p, "%s/%s/app", g_apps_dir, n);
        struct stat st;
        if (q_stat(p, &st) != 0 || !(st.st_mode & 0100)) continue;
        app *a = &apps[napps];
        svk_copy(a->name, sizeof a->name, n);
        a->modes = 1;
        manifest_read(a->name, a);
        for (int i = 0; i < old_n; i++) {
            if (scan_old_pid[i] > 0 && !strcmp(scan_old_name[i], a->name)) {
                a->pid = scan_old_pid[i];
                a->own = scan_old_own[i];
            }
        }
        path_of(app_pidfile[napps], sizeof app_pidfile[napps], a->name, "pid");
        napps++;
    }
    closedir(d);

    autorun_load();

    for (int i = 0; i < napps; i++) {
        if (app_alive(&apps[i])) continue;
        adopt_or_clear(&apps[i], app_pidfile[i]);
    }
}
