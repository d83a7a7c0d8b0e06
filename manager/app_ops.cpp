#include "app_ops.h"

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app_scan.h"
#include "apps.h"
#include "config.h"
#include "manager_log.h"
#include "processes.h"
#include "svk_durable.h"
#include "svk_osd.h"
#include "text.h"

static int is_path_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

const char *valid_relpath(const char *p) {
    if (!p || !p[0]) return "empty path";
    if (strlen(p) >= 160) return "path too long";
    if (p[0] == '/' || strchr(p, '\\')) return "absolute path or backslash";
    if (!strcmp(p, "app") || !strcmp(p, "manifest")) return "reserved name";
    const char *c = p;
    for (int idx = 1;; idx++) {
        const char *slash = strchr(c, '/');
        size_t n = slash ? (size_t)(slash - c) : strlen(c);
        if (n == 0 || n > 63) return "bad path component";
        if ((n == 1 && c[0] == '.') || (n == 2 && c[0] == '.' && c[1] == '.'))
            return "dot component";
        for (size_t i = 0; i < n; i++)
            if (!is_path_byte(c[i])) return "bad character in path";
        if (idx == 5) return "too deep";
        // A "/" at the very end closes the path without a further, empty component.
        if (!slash || !slash[1]) return nullptr;
        c = slash + 1;
    }
}

// The apps directory and the app's own directory, created when missing and flushed.
static const char *ensure_app_dir(const char *name) {
    dur_outcome r = mkdir_persist(g_apps_dir);
    if (r == DUR_FAILED) return "cannot create apps dir";
    if (r == DUR_UNCONFIRMED) return "apps dir present but durability unconfirmed";
    char dir[SVK_PATH_LEN];
    path_of(dir, sizeof dir, name, "dir");
    r = mkdir_persist(dir);
    if (r == DUR_FAILED) return "cannot create app dir";
    if (r == DUR_UNCONFIRMED) return "app dir present but durability unconfirmed";
    return nullptr;
}

const char *api_upload(const char *name, const char *body, long blen) {
    if (!valid_name(name)) return "invalid name";
    if (blen < 1) return "empty file";
    const char *err = ensure_app_dir(name);
    if (err) return err;
    char p[SVK_PATH_LEN];
    path_of(p, sizeof p, name, "app");
    dur_outcome r = write_file_durable_mode(p, body, blen, 0755);
    if (r == DUR_FAILED) return "app write failed (old file kept)";
    if (r == DUR_UNCONFIRMED) return "app written but durability unconfirmed";
    path_of(p, sizeof p, name, "man");
    struct stat st;
    if (q_stat(p, &st) != 0) {
        static const char skel[] = "desc=\nversion=1\nargs=\n";
        if (write_file_durable_mode(p, skel, (long)sizeof skel - 1, 0644) != DUR_OK)
            return "manifest skeleton write failed";
    }
    qlog("upload name=%s bytes=%ld", name, blen);
    scan_apps();
    return nullptr;
}

const char *api_file(const char *name, const char *path, const char *op, const char *body,
                     long blen) {
    if (!valid_name(name)) return "invalid name";
    const char *err = valid_relpath(path);
    if (err) return err;
    err = ensure_app_dir(name);
    if (err) return err;
    char dir[SVK_PATH_LEN], full[460];
    path_of(dir, sizeof dir, name, "dir");
    svk_fmt(full, sizeof full, "%s/%s", dir, path);

    if (op && !strcmp(op, "delete")) {
        if (unlink(full) != 0) return "delete failed";
        if (sync_parent_of(full) != 0) return "deleted but durability unconfirmed";
        qlog("file-del name=%s path=%s", name, path);
        return nullptr;
    }
    size_t base = strlen(dir) + 1;
    for (char *s = strchr(full + base, '/'); s; s = strchr(s + 1, '/')) {
        *s = 0;
        struct stat st;
        int bad = 0;
        if (q_stat(full, &st) != 0 && mkdir(full, 0755) != 0) err = "mkdir failed", bad = 1;
        else if (sync_dir(full) != 0)
            err = "asset directory present but durability unconfirmed", bad = 1;
        else if (sync_parent_of(full) != 0)
            err = "asset directory entry not confirmed \xe2\x80\x94 retry the upload", bad = 1;
        *s = '/';
        if (bad) return err;
    }
    dur_outcome r = write_file_durable_mode(full, body, blen, 0644);
    if (r == DUR_FAILED) return "asset write failed (old file kept)";
    if (r == DUR_UNCONFIRMED) return "asset written but durability unconfirmed";
    qlog("file name=%s path=%s bytes=%ld", name, path, blen);
    return nullptr;
}

const char *api_manifest_set(const char *name, char *desc, char *version, char *args, char *modes,
                             const char *background, const char *restart) {
    if (!valid_name(name)) return "invalid name";
    if (desc) strip_control(desc);
    if (version) strip_control(version);
    if (modes) strip_control(modes);
    if (args) sanitize_arg_chars(args);
    if (background && strcmp(background, "0") && strcmp(background, "1"))
        return "background must be 0 or 1";
    if (restart && restart_parse(restart) < 0) return "restart must be no, on-failure or always";
    const char *err = ensure_app_dir(name);
    if (err) return err;

    app cur;
    memset(&cur, 0, sizeof cur);
    manifest_read(name, &cur);
    char mlist[64];
    svk_modes_str(cur.modes, mlist, sizeof mlist);
    if (desc) svk_copy(cur.desc, sizeof cur.desc, desc);
    if (version) svk_copy(cur.version, sizeof cur.version, version);
    if (args) svk_copy(cur.args, sizeof cur.args, args);
    if (modes) svk_modes_str(svk_modes_parse(modes), mlist, sizeof mlist);
    if (background) cur.background = background[0] == '1';
    if (restart) cur.restart = restart_parse(restart);

    char text[512];
    int n = snprintf(text, sizeof text, "desc=%s\nversion=%s\nargs=%s\nmodes=%s\nbackground=%d\n",
                     cur.desc, cur.version, cur.args, mlist, cur.background);
    if (n < 0 || n >= (int)sizeof text) return "manifest too long";
    // Only a policy other than the default adds a line, so manifests of apps that never chose
    // one keep their bytes through an edit.
    if (cur.restart != RESTART_NO) {
        int k = snprintf(text + n, sizeof text - (size_t)n, "restart=%s\n", restart_str(cur.restart));
        if (k < 0 || k >= (int)sizeof text - n) return "manifest too long";
        n += k;
    }
    char p[SVK_PATH_LEN];
    path_of(p, sizeof p, name, "man");
    dur_outcome r = write_file_durable_mode(p, text, n, 0644);
    if (r == DUR_FAILED) return "manifest write failed (old manifest kept)";
    if (r == DUR_UNCONFIRMED) return "manifest written but durability unconfirmed";
    qlog("manifest name=%s modes=%s background=%d", name, mlist, cur.background);
    scan_apps();
    return nullptr;
}
