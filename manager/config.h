// Configuration: the globals set from the command line at start-up and fixed afterwards, the
// fixed run-time directory, and the daemon's one clock.
#pragma once
#include <stdint.h>
#include <stddef.h>

#define SVK_VERSION "1.4.7"

// Run-time files (run copies, app logs, pid files, the manager log) live in RAM, not on the
// card: they are rebuilt every boot and must not wear the SD card.
#define SVK_RUN_DIR "/tmp/sarvik"

extern int g_port;
extern char g_apps_dir[256];
extern char g_data_dir[256];
extern char g_mgr_dir[256];
extern char g_run_sh[256];
extern char g_bind_explicit[128];
extern int64_t g_start;
#ifdef SVK_DEV_GOGGLES
// --dev-goggles (development builds only): apps get the manager's substitute goggles too.
extern bool g_dev_goggles;
#endif

// The one clock of the daemon. Tests replace it to move past idle, absolute and lockout limits
// without sleeping.
typedef int64_t (*svk_clock_fn)(void);
int64_t svk_now(void);
void svk_set_clock(svk_clock_fn fn);  // null restores the wall clock

// Result of the command line: run, or end with this status.
enum { SVK_OPTS_RUN = -1 };
// Reads the options into the globals. Returns SVK_OPTS_RUN to go on, or the exit status
// (0 after --version, 2 after a usage error, the usage text already written). An apps
// directory longer than apps_dir_max bytes is a usage error: the paths built from it would
// not fit.
int parse_options(int argc, char **argv, size_t apps_dir_max = sizeof g_apps_dir - 1);
