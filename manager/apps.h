// The app registry: the table of apps on the SD card, the name rule, every per-app path and
// the manifest reader. Rebuilding the table is app_scan's; the process fields are written
// under processes' rules.
#pragma once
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
