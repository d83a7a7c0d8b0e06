// The app registry: the table of apps on the SD card, the name rule, every per-app path and
// the manifest reader. Rebuilding the table is app_scan's; the process fields are written
// under processes' rules.
#pragma once
#include <stddef.h>
#include <sys/types.h>

#define SVK_MAX_APPS 256
#define SVK_PATH_LEN 300
// The longest apps directory every per-app path still fits with: the manifest path
// "<dir>/<47-byte name>/manifest" in SVK_PATH_LEN bytes is the longest the manager builds.
#define SVK_APPS_DIR_MAX (SVK_PATH_LEN - 1 - (1 + 47 + sizeof "/manifest" - 1))
// The refusal of a path with a link where the target must lie inside an app directory, the
// apps directory or the run-time directory.
#define SVK_LINK_REFUSED "link in path (refused)"

enum { RESTART_NO = 0, RESTART_ON_FAILURE = 1, RESTART_ALWAYS = 2 };

// How the latest run of an app ended.
enum {
    END_NONE = 0,     // never ended while this manager watched (or still runs)
    END_EXIT = 1,     // exited by itself; end_code holds the exit code
    END_SIGNAL = 2,   // killed by a signal it did not ask for; end_code holds the signal
    END_STOPPED = 3,  // stopped by the pilot or by the manager itself
    END_GONE = 4,     // an adopted process ended; not our child, so its status is unknown
};

// Supervision of one app. The reaper writes only leader_status and leader_reaped (integer
// stores); everything else belongs to the loop.
struct app_run {
    pid_t leader;            // the process a start made; its pid is the group's id
    int leader_status;       // wait status of the leader, stored by the reaper
    int leader_reaped;       // 1 when the reaper collected the leader and nobody looked yet
    int stopping;            // 1 while a stop the manager asked for is under way
    int end_how;             // END_*
    int end_code;            // exit code or signal number
    long long stopped_at;    // wall clock of the latest end, seconds; 0 when none
    long long restart_due;   // monotonic ms at which a pending restart runs; 0 when none
    int backoff_s;           // the delay of the next restart
    int crash_loop;          // 1 after too many ends in a short time: no restarts
    long long ends_ms[5];    // monotonic ms of the latest ends, newest first
    long long started_ms;    // monotonic ms of the latest start
    pid_t member;            // a process of the group seen alive after its leader ended
    char args[160];          // the argument string of the latest start, for restarts
};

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
    int restart;  // restart policy from the manifest: RESTART_NO, RESTART_ON_FAILURE, RESTART_ALWAYS
    app_run run;  // supervision state, carried over table rebuilds by name
};

extern app apps[SVK_MAX_APPS];
extern int napps;
// Pid-file path of each record, built when the table is rebuilt, so the SIGCHLD reaper can
// delete a pid file without formatting anything inside the handler.
extern char app_pidfile[SVK_MAX_APPS][64];

int valid_name(const char *n);
void strip_control(char *s);
// Kinds: "dir", "app", "man", "run", "rapp", "log", "pid". 1 when the path fitted; 0 for a
// path that does not fit (out is then empty: a cut path would name another app's file) or an
// unknown kind (out untouched).
int path_of(char *out, size_t len, const char *name, const char *what);
// 0 when the manifest was read or does not exist (fields it does not name are left alone); -1
// when it could not be read, and then nothing is changed.
int manifest_read(const char *name, app *a);
app *find_app(const char *n);
// The restart policy named by a manifest value ("no", "on-failure", "always"); -1 for any
// other text, which the reader takes as "no".
int restart_parse(const char *v);
const char *restart_str(int policy);
