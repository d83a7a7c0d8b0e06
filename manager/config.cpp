#include "config.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "text.h"

int g_port = 8080;
char g_apps_dir[256] = "/record/sarvik/apps";
char g_data_dir[256] = "/record/sarvik/data";
char g_mgr_dir[256] = "/record/sarvik/manager";
char g_run_sh[256] = "/local/shell/run.sh";
char g_bind_explicit[128] = "";
int64_t g_start = 0;
#ifdef SVK_DEV_GOGGLES
// Left out of the usage text on purpose: that text is the goggles' manager's, word for word.
bool g_dev_goggles = false;
#endif

static int64_t wall_clock(void) { return (int64_t)time(nullptr); }
static svk_clock_fn clock_fn = wall_clock;

int64_t svk_now(void) { return clock_fn(); }
void svk_set_clock(svk_clock_fn fn) { clock_fn = fn ? fn : wall_clock; }

static const char USAGE[] =
    "usage: svkmgr [--port N] [--apps-dir D] [--data-dir D] [--mgr-dir D] [--runsh F] "
    "[--bind ip[,ip]] [--version]\n";

static int usage(void) {
    (void)!write(2, USAGE, sizeof USAGE - 1);
    return 2;
}

// A port must be a whole decimal number in range: a lenient conversion would turn a typo into
// a different port without a word.
static int parse_port(const char *s, int *out) {
    if (!*s) return 0;
    long v = 0;
    for (const char *p = s; *p; p++) {
        if (*p < '0' || *p > '9') return 0;
        v = v * 10 + (*p - '0');
        if (v > 65535) return 0;
    }
    if (v < 1) return 0;
    *out = (int)v;
    return 1;
}

int parse_options(int argc, char **argv, size_t apps_dir_max) {
    struct {
        const char *opt;
        char *dst;
        size_t size;
        bool whole;
    } dirs[] = {
        {"--apps-dir", g_apps_dir, sizeof g_apps_dir, true},
        {"--data-dir", g_data_dir, sizeof g_data_dir, true},
        {"--mgr-dir", g_mgr_dir, sizeof g_mgr_dir, true},
        {"--runsh", g_run_sh, sizeof g_run_sh, true},
        {"--bind", g_bind_explicit, sizeof g_bind_explicit, false},
    };
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        if (strcmp(a, "--version") == 0) {
            printf("svkmgr %s\n", SVK_VERSION);
            fflush(stdout);
            return 0;
        }
#ifdef SVK_DEV_GOGGLES
        if (strcmp(a, "--dev-goggles") == 0) {
            g_dev_goggles = true;
            continue;
        }
#endif
        if (strcmp(a, "--port") == 0) {
            if (i + 1 >= argc || !parse_port(argv[i + 1], &g_port)) return usage();
            i++;
            continue;
        }
        bool known = false;
        for (auto &d : dirs) {
            if (strcmp(a, d.opt) != 0) continue;
            // A cut directory or file name would point the manager at a different place.
            if (i + 1 >= argc) return usage();
            if (!svk_copy(d.dst, d.size, argv[i + 1]) && d.whole) return usage();
            i++;
            known = true;
            break;
        }
        if (!known) return usage();
    }
    if (strlen(g_apps_dir) > apps_dir_max) {
        fprintf(stderr, "svkmgr: --apps-dir is longer than %zu bytes\n", apps_dir_max);
        return usage();
    }
    return SVK_OPTS_RUN;
}
