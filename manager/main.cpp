// Start-up: options, umask, run-time directory, persisted state, signals, binds, banner, loop.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app_scan.h"
#include "apps.h"
#include "auth.h"
#include "autorun.h"
#include "config.h"
#include "manager_log.h"
#include "processes.h"
#include "selfupdate.h"
#include "service_loop.h"
#include "svk_durable.h"
#include "text.h"

static void install_signals(void) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = on_sigchld;
    sa.sa_flags = SA_RESTART;
    sigaction(SIGCHLD, &sa, nullptr);
    sa.sa_flags = 0;
    sa.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &sa, nullptr);
    install_fatal_handlers();
}

// A power cut or a kill in the middle of a durable write leaves its temporary file behind; an
// interrupted upload would keep its size on the card for ever and show up as an asset.
static void remove_stale_temps_at_start(void) {
    remove_stale_temps(g_apps_dir, 6);
    remove_stale_temps(g_data_dir, 1);
    remove_stale_temps(g_mgr_dir, 1);
    // Beside the boot hook script live files that are not ours: only the script's own temps go.
    char dir[256];
    svk_copy(dir, sizeof dir, g_run_sh);
    char *slash = strrchr(dir, '/');
    if (!slash) remove_stale_temps(".", 1, g_run_sh);
    else if (slash == dir) remove_stale_temps("/", 1, g_run_sh + 1);
    else {
        *slash = 0;
        remove_stale_temps(dir, 1, slash + 1);
    }
}

int main(int argc, char **argv) {
    int st = parse_options(argc, argv, SVK_APPS_DIR_MAX);
    if (st != SVK_OPTS_RUN) return st;

    umask(077);
    mkdir(SVK_RUN_DIR, 0755);
    remove_stale_temps_at_start();
    selfupdate_startup();
    g_start = svk_now();
    auth_load();
    scan_apps();
    install_signals();
    boot_autorun();

    static bind_want want[SVK_MAX_LISTENERS];
    int nwant = build_listeners(want, SVK_MAX_LISTENERS);
    // With the default pair the Wi-Fi address may not exist yet at boot; the loop retries it.
    int now_count = g_bind_explicit[0] ? nwant : (nwant > 0 ? 1 : 0);
    for (int i = 0; i < now_count; i++) {
        want[i].fd = try_bind(want[i].ip);
        if (want[i].fd >= 0) continue;
        fprintf(stderr, "svkmgr: cannot bind %s:%d (%s)\n", want[i].ip, g_port, strerror(errno));
        if (g_bind_explicit[0]) return 1;
    }

    printf("svkmgr %s \xe2\x80\x94 SARVIK app manager\n", SVK_VERSION);
    printf("svkmgr: apps=%s data=%s found %d app(s), auth=%s\n", g_apps_dir, g_data_dir, napps,
           g_auth_damaged ? "DAMAGED (delete the auth file from the SD card to reset the password)"
           : g_have_auth  ? "configured"
                          : "NOT configured (setup required)");
    fflush(stdout);
    service_loop(want, nwant);
}
