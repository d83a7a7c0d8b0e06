#include "apps.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "config.h"
#include "manager_log.h"
#include "svk_durable.h"
#include "svk_osd.h"
#include "text.h"

app apps[SVK_MAX_APPS];
int napps;
char app_pidfile[SVK_MAX_APPS][64];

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

int path_of(char *out, size_t len, const char *name, const char *what) {
    int fits;
    if (!strcmp(what, "dir")) fits = svk_fmt(out, len, "%s/%s", g_apps_dir, name);
    else if (!strcmp(what, "app")) fits = svk_fmt(out, len, "%s/%s/app", g_apps_dir, name);
    else if (!strcmp(what, "man")) fits = svk_fmt(out, len, "%s/%s/manifest", g_apps_dir, name);
    else if (!strcmp(what, "run")) fits = svk_fmt(out, len, SVK_RUN_DIR "/%s", name);
    else if (!strcmp(what, "rapp")) fits = svk_fmt(out, len, SVK_RUN_DIR "/%s/app", name);
    else if (!strcmp(what, "log")) {
        fits = svk_fmt(out, len, SVK_RUN_DIR "/%s.log", name);
        // An app named like the manager's own log keeps its output apart, so that starting it
        // can never empty the manager log. No app name holds a ".", so this is no other app's.
        if (fits && !strcmp(out, SVK_MANAGER_LOG))
            fits = svk_fmt(out, len, SVK_RUN_DIR "/%s.app.log", name);
    } else if (!strcmp(what, "pid")) fits = svk_fmt(out, len, SVK_RUN_DIR "/%s.pid", name);
    else return 0;
    if (!fits && len > 0) out[0] = 0;
    return fits;
}

// The value after "key=", line end included, cut to size-1 bytes, then cleaned of control
// bytes (which drops the line end).
static void take_value(char *dst, size_t size, const char *value) {
    svk_copy(dst, size, value);
    strip_control(dst);
}

int manifest_read(const char *name, app *a) {
    char p[SVK_PATH_LEN];
    if (!path_of(p, sizeof p, name, "man")) return -1;
    // Only a manifest that does not exist means the defaults: one that could not be read is
    // not an empty one, and an edit made from it would drop the fields it holds.
    errno = 0;
    long len = 0;
    char *text = read_whole(p, &len);
    if (!text) return errno == ENOENT ? 0 : -1;
    // A line longer than the buffer is read in pieces, each examined as a line of its own.
    char line[512];
    long pos = 0;
    while (text_piece(text, len, &pos, line, sizeof line)) {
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
        } else if (!strncmp(line, "restart=", 8)) {
            char r[16];
            take_value(r, sizeof r, line + 8);
            int v = restart_parse(r);
            a->restart = v < 0 ? RESTART_NO : v;
        }
    }
    free(text);
    return 0;
}

int restart_parse(const char *v) {
    if (!strcmp(v, "on-failure")) return RESTART_ON_FAILURE;
    if (!strcmp(v, "always")) return RESTART_ALWAYS;
    if (!strcmp(v, "no")) return RESTART_NO;
    return -1;
}

const char *restart_str(int policy) {
    if (policy == RESTART_ON_FAILURE) return "on-failure";
    if (policy == RESTART_ALWAYS) return "always";
    return "no";
}

app *find_app(const char *n) {
    if (!n) return nullptr;
    for (int i = 0; i < napps; i++)
        if (!strcmp(apps[i].name, n)) return &apps[i];
    return nullptr;
}
