// The app registry: the table of apps on the SD card, the name rule, every per-app path,
// manifests, and the one liveness test.
#pragma once
#include <signal.h>
#include <stddef.h>
#include <sys/types.h>

#define SVK_MAX_APPS 256
#define SVK_PATH_LEN 300

struct app {
    char name[48];
    char desc[96];
    char version[16];
    char args[160];
    unsigned int modes;  // allowed-modes mask: 1 normal, 2 av, 4 hdmi
    int background;
    int autorun;
    pid_t pid;  // 0 when no process is known; written by the SIGCHLD reaper too
    int own;    // 1 when pid is our own child
};

extern app apps[SVK_MAX_APPS];
extern int napps;
// Pid-file path of each record, built when the table is rebuilt, so the SIGCHLD reaper can
// delete a pid file without formatting anything inside the handler.
extern char app_pidfile[SVK_MAX_APPS][64];

int valid_name(const char *n);
void strip_control(char *s);
// Kinds: "dir", "app", "man", "run", "rapp", "log", "pid". An unknown kind leaves out as is.
void path_of(char *out, size_t len, const char *name, const char *what);
void manifest_read(const char *name, app *a);
app *find_app(const char *n);
// Rebuilds the table from the apps directory, carrying the process state of known apps over
// and adopting apps that an earlier manager run left running. SIGCHLD is held meanwhile.
void scan_apps(void);
int app_pid_is_app(const char *name, pid_t pid);
int app_alive(app *a);

// SIGCHLD held blocked over a section that changes pids in the table (the reaper's target).
struct sigchld_hold {
    sigchld_hold();
    ~sigchld_hold();
    sigchld_hold(const sigchld_hold &) = delete;
    sigchld_hold &operator=(const sigchld_hold &) = delete;

private:
    sigset_t saved_;
};
