#include "app_scan.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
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

// ---------------------------------------------------------------------------------------------
// Change tracking. The panel lists every two seconds; reading every manifest, every asset
// directory and a pid file per app each time cost thousands of system calls for a full card.
// inotify rather than modification times: it reports a manifest edited in place (which leaves
// its directory's time alone), changes in asset subdirectories, and two changes within one tick
// of the file system's clock (two seconds on a FAT card), and it works alike on FAT, exFAT and
// ext4 because the kernel reports changes above the file system. A card taken out and put back
// ends the watches (the kernel says so), and a directory replaced under its path is caught by
// comparing its identity each rebuild; both lead to a full rebuild.

// The watched directories: the apps directory, the run-time directory (pid files), the data
// directory (autorun file), and every directory of every app's tree, each mapped to its app's
// key. A directory two keys share (an app directory linked to another) maps to KEY_SHARED.
enum { KEY_ROOT = -1, KEY_RUN = -2, KEY_DATA = -3, KEY_SHARED = -4 };
#define WATCH_MAX 4096

struct watch_entry {
    int wd;
    short key;
    unsigned char top;  // the app's own directory, where the manifest and executable live
};

struct file_key {
    char name[48];
    unsigned gen;
    unsigned char used, dirty, seen;
};

struct watched_dir {
    int wd;
    dev_t dev;
    ino_t ino;
};

static int ifd = -1;
static bool ifd_failed;
static watch_entry wmap[WATCH_MAX];
static int nwmap;
static file_key keys[SCAN_FILE_KEYS];
static unsigned gen_counter;
static watched_dir root_w = {-1, 0, 0}, run_w = {-1, 0, 0}, data_w = {-1, 0, 0};

// What the next rebuild has to read again.
static bool need_full = true, need_pids = true, need_autorun = true;
// Per record: its key (-1 none), and whether its pid file is known to exist.
static short rec_key[SVK_MAX_APPS];
static unsigned char rec_pidfile[SVK_MAX_APPS];

#define MASK_APP                                                                             \
    (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_MODIFY |          \
     IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR)
#define MASK_ROOT                                                                            \
    (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF |      \
     IN_MOVE_SELF | IN_ONLYDIR)
#define MASK_FILES (MASK_ROOT | IN_MODIFY | IN_CLOSE_WRITE)

static unsigned next_gen(void) {
    if (++gen_counter == 0) gen_counter = 1;
    return gen_counter;
}

static watch_entry *entry_of(int wd) {
    for (int i = 0; i < nwmap; i++)
        if (wmap[i].wd == wd) return &wmap[i];
    return nullptr;
}

static void entry_drop(int wd) {
    for (int i = 0; i < nwmap; i++)
        if (wmap[i].wd == wd) {
            wmap[i] = wmap[--nwmap];
            return;
        }
}

static int key_of_name(const char *name) {
    for (int k = 0; k < SCAN_FILE_KEYS; k++)
        if (keys[k].used && !strcmp(keys[k].name, name)) return k;
    return -1;
}

static void key_touch(int k) {
    keys[k].gen = next_gen();
    keys[k].dirty = 1;
}

static void touch_all(void) {
    for (int k = 0; k < SCAN_FILE_KEYS; k++)
        if (keys[k].used) key_touch(k);
}

static void key_free(int k) {
    for (int i = 0; i < nwmap;) {
        if (wmap[i].key == k) {
            inotify_rm_watch(ifd, wmap[i].wd);
            wmap[i] = wmap[--nwmap];
        } else {
            i++;
        }
    }
    memset(&keys[k], 0, sizeof keys[k]);
}

// Records wd as a directory of key k's tree; 0, or -1 when it cannot be told apart.
static int entry_add(int wd, short k, int top) {
    watch_entry *e = entry_of(wd);
    if (e) {
        if (e->key != k && e->key != KEY_SHARED) {
            // One directory in two apps' trees (a link): a change there touches every app.
            e->key = KEY_SHARED;
            need_full = true;
            touch_all();
        }
        if (top) e->top = 1;
        return 0;
    }
    if (nwmap >= WATCH_MAX) {
        inotify_rm_watch(ifd, wd);
        return -1;
    }
    wmap[nwmap++] = {wd, k, (unsigned char)(top ? 1 : 0)};
    return 0;
}

static void unwatch(watched_dir *w) {
    if (w->wd >= 0) {
        inotify_rm_watch(ifd, w->wd);
        entry_drop(w->wd);
    }
    w->wd = -1;
}

// Keeps w on the directory that path names now. 1 when it was (re)armed, so what the directory
// holds must be read again; 0 when unchanged or it cannot be watched (w->wd < 0 then).
static int keep_watch(watched_dir *w, const char *path, uint32_t mask, short key) {
    struct stat st;
    if (stat(path, &st) != 0) {
        if (w->wd < 0) return 0;
        unwatch(w);
        return 1;
    }
    if (w->wd >= 0 && st.st_dev == w->dev && st.st_ino == w->ino) return 0;
    unwatch(w);
    int wd = inotify_add_watch(ifd, path, mask);
    struct stat again;
    // A directory swapped between the look and the watch would be watched under the wrong
    // identity: try again at the next rebuild.
    if (wd < 0 || stat(path, &again) != 0 || again.st_dev != st.st_dev ||
        again.st_ino != st.st_ino || entry_add(wd, key, 0) != 0) {
        if (wd >= 0) inotify_rm_watch(ifd, wd);
        return 1;
    }
    w->wd = wd;
    w->dev = st.st_dev;
    w->ino = st.st_ino;
    return 1;
}

static bool ends_with(const char *s, const char *tail) {
    size_t n = strlen(s), t = strlen(tail);
    return n > t && !strcmp(s + n - t, tail);
}

static void on_event(const struct inotify_event *ev) {
    if (ev->mask & IN_Q_OVERFLOW) {
        need_full = need_pids = need_autorun = true;
        touch_all();
        return;
    }
    watch_entry *e = entry_of(ev->wd);
    if (!e) return;  // a watch already dropped
    const char *name = ev->len ? ev->name : "";
    bool self = ev->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT);
    switch (e->key) {
    case KEY_ROOT:
        need_full = true;
        if (self) {
            // The apps directory went away or moved: nothing known of it holds any more.
            unwatch(&root_w);
            touch_all();
        } else if (name[0]) {
            int k = key_of_name(name);
            // A folder renamed or deleted takes its watches along: a renamed one is watched
            // afresh under its new name, rather than reporting to the old one.
            if (k >= 0 && (ev->mask & (IN_MOVED_FROM | IN_DELETE))) key_free(k);
            else if (k >= 0) key_touch(k);
        }
        return;
    case KEY_RUN:
        if (self) unwatch(&run_w);
        if (self || ends_with(name, ".pid")) need_pids = true;
        return;
    case KEY_DATA:
        if (self) unwatch(&data_w);
        if (self || !strcmp(name, "autorun")) need_autorun = true;
        return;
    case KEY_SHARED:
        need_full = true;
        touch_all();
        if (ev->mask & IN_IGNORED) entry_drop(ev->wd);
        return;
    default:
        break;
    }
    int k = e->key;
    if (ev->mask & IN_IGNORED) {
        entry_drop(ev->wd);
    } else if ((ev->mask & (IN_MODIFY | IN_CLOSE_WRITE)) && !(e->top && !strcmp(name, "manifest"))) {
        // File contents matter only for the manifest; an app writing its own data files in
        // its directory changes no listing.
        return;
    }
    key_touch(k);
}

static void drain_events(void) {
    alignas(struct inotify_event) char buf[4096];
    for (;;) {
        ssize_t n = read(ifd, buf, sizeof buf);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return;
        }
        for (char *p = buf; p < buf + n;) {
            const struct inotify_event *ev = (const struct inotify_event *)p;
            on_event(ev);
            p += sizeof *ev + ev->len;
        }
    }
}

// Reads what the kernel reported since the previous rebuild. False when nothing is watched, so
// everything must be read.
static bool watch_sync(void) {
    // Start-up reads everything anyway, and most starts of the goggles never see the panel:
    // the watches (kernel memory, a system call per folder) wait for the first rebuild after it.
    static bool started;
    if (!started) {
        started = true;
        return false;
    }
    if (ifd < 0 && !ifd_failed) {
        ifd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (ifd < 0) ifd_failed = true;
    }
    if (ifd < 0) return false;
    drain_events();
    if (keep_watch(&root_w, g_apps_dir, MASK_ROOT, KEY_ROOT)) {
        need_full = true;
        touch_all();
    }
    if (keep_watch(&run_w, SVK_RUN_DIR, MASK_FILES, KEY_RUN)) need_pids = true;
    if (keep_watch(&data_w, g_data_dir, MASK_FILES, KEY_DATA)) need_autorun = true;
    if (run_w.wd < 0) need_pids = true;
    if (data_w.wd < 0) need_autorun = true;
    return root_w.wd >= 0;
}

void scan_invalidate(void) { need_full = need_pids = need_autorun = true; }

int scan_files_key(int i, unsigned *gen) {
    if (i < 0 || i >= napps || root_w.wd < 0 || rec_key[i] < 0) return -1;
    *gen = keys[rec_key[i]].gen;
    return rec_key[i];
}

int scan_watch_dir(int i, const char *path) {
    if (i < 0 || i >= napps || root_w.wd < 0 || rec_key[i] < 0) return -1;
    int wd = inotify_add_watch(ifd, path, MASK_APP);
    if (wd < 0) return -1;
    return entry_add(wd, rec_key[i], 0);
}

// The key of an entry of the apps directory, watched from here on: -1 when it has none (not a
// directory, or no watch could be had).
static short watch_top(const char *name, bool *unwatchable) {
    char dir[SVK_PATH_LEN];
    if (!path_of(dir, sizeof dir, name, "dir")) return -1;
    int wd = inotify_add_watch(ifd, dir, MASK_APP);
    if (wd < 0) {
        if (errno != ENOTDIR && errno != ENOENT) *unwatchable = true;
        return -1;
    }
    int k = key_of_name(name);
    if (k < 0) {
        for (k = 0; k < SCAN_FILE_KEYS && keys[k].used; k++) {
        }
        if (k == SCAN_FILE_KEYS) {
            inotify_rm_watch(ifd, wd);
            *unwatchable = true;
            return -1;
        }
        keys[k].used = 1;
        svk_copy(keys[k].name, sizeof keys[k].name, name);
        keys[k].gen = next_gen();
    }
    if (entry_add(wd, (short)k, 1) != 0) {
        *unwatchable = true;
        return -1;
    }
    keys[k].seen = 1;
    keys[k].dirty = 0;
    return (short)k;
}

// ---------------------------------------------------------------------------------------------

// Takes over a process that an earlier manager run started, when its pid file names a process
// that still runs this app's run copy; otherwise the pid file is stale and goes.
static void adopt_or_clear(int i) {
    app *a = &apps[i];
    rec_pidfile[i] = 0;
    int fd = open(app_pidfile[i], O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char text[32];
    ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    text[got > 0 ? got : 0] = 0;
    // One decimal number, blanks before it allowed, as the file's writers put it.
    char *end;
    errno = 0;
    long v = strtol(text, &end, 10);
    bool number = end != text && errno == 0 && v > 1 && v <= INT_MAX;
    // The file names the group's first process, which may have ended while the rest of its
    // group carries on.
    if (number && (app_pid_is_app(a->name, (pid_t)v) || app_group_runs(a->name, (pid_t)v))) {
        a->pid = (pid_t)v;
        a->own = 0;
        rec_pidfile[i] = 1;
        qlog("adopted running app %s pid %d", a->name, (int)v);
        return;
    }
    unlink(app_pidfile[i]);
}

// Which records have a pid file, from one read of the run-time directory rather than an open
// per app.
static void find_pidfiles(void) {
    memset(rec_pidfile, 0, sizeof rec_pidfile);
    DIR *d = opendir(SVK_RUN_DIR);
    if (!d) return;
    struct dirent *e;
    while ((e = readdir(d))) {
        char stem[48];
        size_t n = strlen(e->d_name);
        if (n <= 4 || n - 4 >= sizeof stem || strcmp(e->d_name + n - 4, ".pid")) continue;
        memcpy(stem, e->d_name, n - 4);
        stem[n - 4] = 0;
        app *a = find_app(stem);
        if (a) rec_pidfile[a - apps] = 1;
    }
    closedir(d);
}

// Rebuilds the table from the apps directory; false when the directory could not be opened
// (the table is then empty).
static bool rebuild_all(bool watching, int *unread_out) {
    int old_n = napps;
    for (int i = 0; i < old_n; i++) {
        scan_old_pid[i] = apps[i].pid;
        scan_old_own[i] = (unsigned char)apps[i].own;
        memcpy(scan_old_name[i], apps[i].name, sizeof scan_old_name[i]);
        scan_old_run[i] = apps[i].run;
    }
    napps = 0;
    // Records past the count are always zero: clearing only the used ones leaves the same
    // table without writing (and so making resident) the pages of 256 records at every start.
    memset(apps, 0, sizeof apps[0] * (size_t)old_n);
    memset(app_pidfile, 0, sizeof app_pidfile[0] * (size_t)old_n);
    for (int k = 0; k < SCAN_FILE_KEYS; k++) keys[k].seen = 0;

    int unread = 0;
    bool unwatchable = false;
    DIR *d = opendir(g_apps_dir);
    if (!d) {
        *unread_out = errno == ENOENT ? 0 : SCAN_APPS_UNREAD;
        return false;
    }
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
        // Watched before it is read, so a change in between is not lost; also a directory that
        // is no app yet, to see it become one.
        short key = watching ? watch_top(n, &unwatchable) : (short)-1;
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
        rec_key[napps] = key;
        napps++;
    }
    closedir(d);
    if (watching) {
        for (int k = 0; k < SCAN_FILE_KEYS; k++)
            if (keys[k].used && !keys[k].seen) key_free(k);
    }
    // A directory that could not be watched may become an app unseen: look again next time.
    need_full = unwatchable || unread;
    *unread_out = unread;
    return true;
}

// Reads again the manifest and the executable's mode of one record whose directory changed.
// False when it may no longer be an app, which only a full rebuild can settle.
static bool refresh(app *a) {
    char p[SVK_PATH_LEN];
    struct stat st;
    if (!path_of(p, sizeof p, a->name, "app") || q_stat(p, &st) != 0 || !(st.st_mode & 0100))
        return false;
    app fresh;
    memset(&fresh, 0, sizeof fresh);
    fresh.modes = 1;
    manifest_read(a->name, &fresh);
    memcpy(a->desc, fresh.desc, sizeof a->desc);
    memcpy(a->version, fresh.version, sizeof a->version);
    memcpy(a->args, fresh.args, sizeof a->args);
    a->modes = fresh.modes;
    a->background = fresh.background;
    a->restart = fresh.restart;
    return true;
}

int scan_apps(void) {
    // The reaper must not see the table half-built: a child collected while the records are
    // cleared would otherwise come back as a running own child with a dead pid.
    sigchld_hold hold;

    bool watching = watch_sync();
    if (!watching) {
        need_full = need_pids = need_autorun = true;
        memset(rec_key, 0xff, sizeof rec_key);
    }
    if (!need_full) {
        for (int i = 0; i < napps && !need_full; i++) {
            int k = rec_key[i];
            if (k >= 0 && !keys[k].dirty) continue;
            if (!refresh(&apps[i])) need_full = true;
            if (k >= 0) keys[k].dirty = 0;
        }
        // A changed directory that holds no app may have become one.
        for (int k = 0; k < SCAN_FILE_KEYS && !need_full; k++)
            if (keys[k].used && keys[k].dirty) need_full = true;
    }
    int unread = 0;
    if (need_full) {
        need_autorun = need_pids = true;
        // Without an apps directory there is nothing to mark and no pid file to look at.
        if (!rebuild_all(watching, &unread)) return unread;
    }
    if (need_autorun) {
        need_autorun = false;
        if (autorun_load() != 0) {
            unread |= SCAN_AUTORUN_UNREAD;
            need_autorun = true;
        }
    }
    if (need_pids) {
        need_pids = false;
        find_pidfiles();
    }
    // Only an app whose pid file exists and that is not known to run has one to read.
    for (int i = 0; i < napps; i++) {
        if (!rec_pidfile[i] || app_alive(&apps[i])) continue;
        adopt_or_clear(i);
    }
    return unread;
}
