#include "app_scan.h"

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "apps.h"
#include "autorun.h"
#include "config.h"
#include "manager_log.h"
#include "processes.h"
#include "svk_durable.h"
#include "text.h"

// Process state of the previous table, held for the length of one rebuild.
static pid_t scan_old_pid[SVK_MAX_APPS];
static char scan_old_name[SVK_MAX_APPS][48];
static unsigned char scan_old_own[SVK_MAX_APPS];
static app_run scan_old_run[SVK_MAX_APPS];

// Takes over a process that an earlier manager run started, when its pid file names a process
// that still runs this app's run copy; otherwise the pid file is stale and goes.
static void adopt_or_clear(app *a, const char *pidfile) {
    FILE *f = fopen(pidfile, "re");
    if (!f) return;
    int v = 0;
    int got = fscanf(f, "%d", &v);
    fclose(f);
    // The file names the group's first process, which may have ended while the rest of its
    // group carries on.
    if (got == 1 && v > 1 &&
        (app_pid_is_app(a->name, (pid_t)v) || app_group_runs(a->name, (pid_t)v))) {
        a->pid = (pid_t)v;
        a->own = 0;
        qlog("adopted running app %s pid %d", a->name, v);
        return;
    }
    unlink(pidfile);
}

int scan_apps(void) {
    // The reaper must not see the table half-built: a child collected while the records are
    // cleared would otherwise come back as a running own child with a dead pid.
    sigchld_hold hold;

    int old_n = napps;
    for (int i = 0; i < old_n; i++) {
        scan_old_pid[i] = apps[i].pid;
        scan_old_own[i] = (unsigned char)apps[i].own;
        memcpy(scan_old_name[i], apps[i].name, sizeof scan_old_name[i]);
        scan_old_run[i] = apps[i].run;
    }
    napps = 0;
    memset(apps, 0, sizeof apps);
    memset(app_pidfile, 0, sizeof app_pidfile);

    int unread = 0;
    DIR *d = opendir(g_apps_dir);
    if (!d) return errno == ENOENT ? 0 : SCAN_APPS_UNREAD;
    struct dirent *e;
    for (;;) {
        if (napps >= SVK_MAX_APPS) break;
        errno = 0;
        if (!(e = readdir(d))) {
            if (errno) unread |= SCAN_APPS_UNREAD;
            break;
        }
        const char *n = e->d_name;
        if (!n[0] || n[0] == '.') continue;
        if (!valid_name(n)) continue;
        char p[SVK_PATH_LEN];
        if (!path_of(p, sizeof p, n, "app")) continue;
        struct stat st;
        if (q_stat(p, &st) != 0) {
            // Not an app: nothing there. An app that could not be looked at is still one.
            if (errno != ENOENT && errno != ENOTDIR) unread |= SCAN_APPS_UNREAD;
            continue;
        }
        if (!(st.st_mode & 0100)) continue;
        app *a = &apps[napps];
        svk_copy(a->name, sizeof a->name, n);
        a->modes = 1;
        manifest_read(a->name, a);
        for (int i = 0; i < old_n; i++) {
            if (strcmp(scan_old_name[i], a->name)) continue;
            // How the app last ended and its pending restart outlive the rebuild too.
            a->run = scan_old_run[i];
            if (scan_old_pid[i] > 0) {
                a->pid = scan_old_pid[i];
                a->own = scan_old_own[i];
            }
        }
        path_of(app_pidfile[napps], sizeof app_pidfile[napps], a->name, "pid");
        napps++;
    }
    closedir(d);

    if (autorun_load() != 0) unread |= SCAN_AUTORUN_UNREAD;

    for (int i = 0; i < napps; i++) {
        if (app_alive(&apps[i])) continue;
        adopt_or_clear(&apps[i], app_pidfile[i]);
    }
    return unread;
}
