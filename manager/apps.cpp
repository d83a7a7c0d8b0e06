#include "apps.h"

#include <stdio.h>
#include <string.h>

#include "config.h"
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
        } else if (!strncmp(line, "restart=", 8)) {
            char r[16];
            take_value(r, sizeof r, line + 8);
            int v = restart_parse(r);
            a->restart = v < 0 ? RESTART_NO : v;
        }
    }
    fclose(f);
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
