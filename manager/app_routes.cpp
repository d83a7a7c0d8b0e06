/*
 * HTTP handlers for the app panel. Each route_ function reads the app name through query_name,
 * plus any other query or body values, then either calls an api_ function or reads state itself,
 * and answers with JSON or text. Each api_ function returns null on success or an error text that
 * the route passes to send_err. File writes go through write_file_durable_mode and mkdir_persist,
 * where -1 means the write failed and -2 means it was written but its flush is unconfirmed; each
 * gets its own text. Upload and manifest changes call scan_apps afterwards, and list and autorun
 * call it before reading the table.
 */
#include "app_routes.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "apps.h"
#include "autorun.h"
#include "config.h"
#include "goggles.h"
#include "http_response.h"
#include "processes.h"
#include "service_loop.h"
#include "svk_durable.h"
#include "svk_osd.h"

// ---------------------------------------------------------------------------------------
// Request values

// The app name of the query. A value longer than a record's 47 bytes is refused instead of
// being cut, since the cut name could be another app.
static int query_name(const httpreq *rq, char out[48]) {
    char buf[49];
    if (!get_query(rq, "name", buf, sizeof buf)) return 0;
    if (strlen(buf) > 47 || !valid_name(buf)) return 0;
    svk_copy(out, 48, buf);
    return 1;
}

// A missing body becomes an empty string so the api_ functions always get a pointer; rq->blen
// still gives the length.
static const char *body_or_empty(const httpreq *rq) { return rq->body ? rq->body : ""; }

// ---------------------------------------------------------------------------------------
// Status, list, log

void route_status(httpreq *rq, session *) {
    struct stat st;
    // The "sd" field reports only whether this path can be stat'ed.
    int sd = q_stat("/record/sarvik", &st) == 0;
    svk_mode_t m = goggles_mode();
    char dir[6 * 256];
    json_escape(dir, sizeof dir, g_apps_dir);
    char out[2048];
    svk_fmt(out, sizeof out,
            "{\"version\":\"%s\",\"apps_dir\":\"%s\",\"apps\":%d,\"uptime_s\":%lld,\"sd\":%s,"
            "\"port\":%d,\"goggles_mode\":\"%s\"}",
            SVK_VERSION, dir, napps, (long long)(svk_now() - g_start), sd ? "true" : "false",
            g_port, mode_str(m));
    send_json(rq->fd, 200, out);
}

#define LIST_CEILING (16u * 1024u * 1024u)
#define LIST_MAX_FILES 64
#define LIST_MAX_DEPTH 4

// Doubles cap until need bytes fit after used or the 16 MiB ceiling is reached. It returns 1 with
// room, or 0 when the ceiling or realloc refuses, leaving *pbuf and *pcap unchanged. Example: cap
// 65536, used 40000, need 32768 leaves 25536 free, so cap doubles to 131072 (91072 free) and is
// reallocated.
int list_buf_grow(char **pbuf, size_t *pcap, size_t used, size_t need) {
    size_t cap = *pcap;
    if (cap - used >= need) return 1;
    while (cap < LIST_CEILING && cap - used < need) cap *= 2;
    if (cap > LIST_CEILING) cap = LIST_CEILING;
    // Checked again after the clamp, because doubling may overshoot the ceiling and the clamped
    // size can still be too small.
    if (cap < used || cap - used < need) return 0;
    char *nb = (char *)realloc(*pbuf, cap);
    if (!nb) return 0;
    *pbuf = nb;
    *pcap = cap;
    return 1;
}

// Writes the regular files below dir as comma-separated JSON strings, naming each by its path
// relative to the app directory (rel is the prefix so far). It returns the bytes written. *count
// is shared by every level of the recursion, so the 64-file limit covers the whole tree, and a
// nonzero count before a name means a comma is needed.
static size_t list_level(const char *dir, const char *rel, int depth, char *out, size_t cap,
                         int *count) {
    DIR *d = opendir(dir);
    if (!d) return 0;
    size_t w = 0;
    struct dirent *e;
    // The limit is checked before each entry, so the deeper levels also stop once 64 files have
    // been listed.
    while (*count < LIST_MAX_FILES && (e = readdir(d))) {
        const char *n = e->d_name;
        if (n[0] == '.') continue;
        // Leftovers of an interrupted durable write are ours, not the app's.
        if (is_temp_name(n)) continue;
        char full[460], r[160];
        svk_fmt(full, sizeof full, "%s/%s", dir, n);
        if (rel[0]) svk_fmt(r, sizeof r, "%s/%s", rel, n);
        else svk_copy(r, sizeof r, n);

        bool is_dir;
        // d_type spares a stat per entry. Other types, such as unknown or a link, fall back to
        // lstat and then stat.
        if (e->d_type == DT_REG) {
            is_dir = false;
        } else if (e->d_type == DT_DIR) {
            is_dir = true;
        } else {
            struct stat st;
            if (lstat(full, &st) != 0) continue;
            bool link = S_ISLNK(st.st_mode);
            // A link to a file is listed like the file itself; a dangling link is skipped.
            if (link && stat(full, &st) != 0) continue;
            is_dir = S_ISDIR(st.st_mode);
            // A link to a directory could loop back on itself; its files are not the app's.
            if (link && is_dir) continue;
        }
        if (is_dir) {
            // Asset paths have at most four levels; nothing deeper is an asset.
            if (depth + 1 < LIST_MAX_DEPTH)
                w += list_level(full, r, depth + 1, out + w, cap - w, count);
            continue;
        }
        // The executable and the manifest at the top level are the app itself, not assets. These
        // are also the names valid_relpath reserves.
        if (!rel[0] && (!strcmp(n, "app") || !strcmp(n, "manifest"))) continue;
        char esc[320];
        json_escape(esc, sizeof esc, r);
        // Two quotes and the terminating NUL, plus a comma after the first name. The check below
        // wants more than that, so a name that would only just fit is left out and listing ends.
        size_t need = strlen(esc) + 3 + (*count > 0 ? 1 : 0);
        if (cap - w <= need) break;
        int k = snprintf(out + w, cap - w, "%s\"%s\"", *count > 0 ? "," : "", esc);
        w += (size_t)k;
        // Counted before the room check, so whatever the caller appends next is preceded by
        // a comma.
        (*count)++;
        // Listing stops once fewer than 256 bytes remain.
        if (cap - w < 256) break;
    }
    closedir(d);
    return w;
}

// The starting depth is the component count of rel: "a/b" gives 1 + 1 = 2, so fewer levels remain
// below it.
size_t list_files_json(const char *dir, const char *rel, char *out, size_t cap, int *count) {
    int depth = 0;
    if (rel && rel[0]) {
        depth = 1;
        for (const char *p = rel; *p; p++) depth += *p == '/';
    }
    return list_level(dir, rel ? rel : "", depth, out, cap, count);
}

// Copies s, cut to fit, keeping one byte spare; it writes no NUL. used must be below cap, or cap -
// used - 1 wraps around.
static size_t append(char *buf, size_t cap, size_t used, const char *s) {
    size_t n = strlen(s);
    if (used + n >= cap) n = cap - used - 1;
    memcpy(buf + used, s, n);
    return used + n;
}

void route_list(httpreq *rq, session *) {
    // Rebuilt first so the list matches the directory as it is now.
    scan_apps();
    size_t cap = 65536, used = 0;
    char *buf = (char *)malloc(cap);
    if (!buf) {
        send_json(rq->fd, 500, "{\"error\":\"oom\"}");
        return;
    }
    used = append(buf, cap, used, "[");
    for (int i = 0; i < napps; i++) {
        // Each app's record is written only after 32768 free bytes are guaranteed. At the ceiling
        // the list ends with the apps so far and is still closed with "]".
        if (!list_buf_grow(&buf, &cap, used, 32768)) {
            qlog("list truncated at app %d of %d (buffer ceiling)", i, napps);
            break;
        }
        app *a = &apps[i];
        char name[256], desc[256], version[128], args[320], modes[48], emodes[96];
        json_escape(name, sizeof name, a->name);
        json_escape(desc, sizeof desc, a->desc);
        json_escape(version, sizeof version, a->version);
        json_escape(args, sizeof args, a->args);
        svk_modes_str(a->modes, modes, sizeof modes);
        json_escape(emodes, sizeof emodes, modes);
        // The pid shown is the one the liveness test saw, even if the reaper clears it now.
        pid_t pid = *(volatile pid_t *)&a->pid;
        int running = app_alive(a);
        int k = snprintf(buf + used, cap - used,
                         "%s{\"name\":\"%s\",\"desc\":\"%s\",\"version\":\"%s\",\"args\":\"%s\","
                         "\"running\":%s,\"pid\":%d,\"autorun\":%s,\"modes\":\"%s\","
                         "\"background\":%s,\"files\":[",
                         i ? "," : "", name, desc, version, args, running ? "true" : "false",
                         running ? (int)pid : 0, a->autorun ? "true" : "false", emodes,
                         a->background ? "true" : "false");
        // snprintf's count is added without a check; the room reserved above is what bounds it.
        used += (size_t)k;
        char dir[SVK_PATH_LEN];
        path_of(dir, sizeof dir, a->name, "dir");
        int count = 0;
        // count starts at 0 for each app, so each files array has its own 64-file limit and no
        // leading comma.
        used += list_files_json(dir, "", buf + used, cap - used, &count);
        used = append(buf, cap, used, "]}");
    }
    if (list_buf_grow(&buf, &cap, used, 2)) used = append(buf, cap, used, "]");
    // Sent by length, so the buffer needs no NUL.
    send_resp(rq->fd, 200, "application/json", buf, (long)used);
    free(buf);
}

void route_log(httpreq *rq, session *) {
    char name[48];
    if (!query_name(rq, name)) {
        send_text(rq->fd, 400, "bad name\n");
        return;
    }
    char p[SVK_PATH_LEN];
    path_of(p, sizeof p, name, "log");
    int fd = open(p, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        send_text(rq->fd, 200, "(no log yet)\n");
        return;
    }
    // Static, so one 8 KiB buffer serves every call and stays off the stack.
    static char tail[8192];
    off_t size = lseek(fd, 0, SEEK_END);
    // Starts at the last 8192 bytes: a 20000-byte log is read from offset 11808, and a smaller one
    // from the start.
    lseek(fd, size > (off_t)sizeof tail ? size - (off_t)sizeof tail : 0, SEEK_SET);
    ssize_t n = read(fd, tail, sizeof tail);
    close(fd);
    // A failed read still answers 200, with an empty body.
    if (n < 0) n = 0;
    send_resp(rq->fd, 200, "text/plain; charset=utf-8", tail, (long)n);
}

// ---------------------------------------------------------------------------------------
// Upload and asset files

static int is_path_byte(char c) {
    // Slashes are not path bytes; valid_relpath splits at them before checking each component.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

// Walks the components between slashes. Each must be 1 to 63 allowed bytes and neither "." nor
// "..", and there may be at most four. "img/a.png" passes, "a//b" fails on its empty component,
// and "a/b/c/d/e" fails as too deep. The reserved names are refused only as the whole path, so
// "app/x" is allowed.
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
        // Reached only after the fifth component has itself passed the checks above.
        if (idx == 5) return "too deep";
        // A "/" at the very end closes the path without a further, empty component.
        if (!slash || !slash[1]) return nullptr;
        c = slash + 1;
    }
}

// The apps directory and the app's own directory, created when missing and flushed.
static const char *ensure_app_dir(const char *name) {
    // Return values other than -1 and -2 count as success.
    int r = mkdir_persist(g_apps_dir);
    if (r == -1) return "cannot create apps dir";
    if (r == -2) return "apps dir present but durability unconfirmed";
    char dir[SVK_PATH_LEN];
    path_of(dir, sizeof dir, name, "dir");
    r = mkdir_persist(dir);
    if (r == -1) return "cannot create app dir";
    if (r == -2) return "app dir present but durability unconfirmed";
    return nullptr;
}

const char *api_upload(const char *name, const char *body, long blen) {
    if (!valid_name(name)) return "invalid name";
    // A zero or negative length is refused before any directory is made.
    if (blen < 1) return "empty file";
    const char *err = ensure_app_dir(name);
    if (err) return err;
    char p[SVK_PATH_LEN];
    path_of(p, sizeof p, name, "app");
    // 0755 sets the owner execute bit, which scan_apps requires before it counts a directory as an
    // app.
    int r = write_file_durable_mode(p, body, blen, 0755);
    if (r == -1) return "app write failed (old file kept)";
    if (r == -2) return "app written but durability unconfirmed";
    path_of(p, sizeof p, name, "man");
    struct stat st;
    // The skeleton is written only when no manifest exists, so an existing one is kept. If the
    // skeleton fails, the new program is already in place despite the error.
    if (q_stat(p, &st) != 0) {
        static const char skel[] = "desc=\nversion=1\nargs=\n";
        if (write_file_durable_mode(p, skel, (long)sizeof skel - 1, 0644) != 0)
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
    // Built from dir plus the at most 159-byte path checked above.
    svk_fmt(full, sizeof full, "%s/%s", dir, path);

    // Any op other than "delete", including an empty one, writes the body.
    if (op && !strcmp(op, "delete")) {
        // Deleting a file that does not exist also gives "delete failed".
        if (unlink(full) != 0) return "delete failed";
        if (sync_parent_of(full) != 0) return "deleted but durability unconfirmed";
        qlog("file-del name=%s path=%s", name, path);
        return nullptr;
    }
    // base skips the app directory and its slash, so only the asset path's own directories are
    // visited. Each '/' briefly ends full at that prefix: for "img/icons/a.png", dir/img and then
    // dir/img/icons are made if missing, and synced.
    size_t base = strlen(dir) + 1;
    for (char *s = strchr(full + base, '/'); s; s = strchr(s + 1, '/')) {
        *s = 0;
        struct stat st;
        int bad = 0;
        // Existing directories are synced as well, along with their entries in the parent.
        if (q_stat(full, &st) != 0 && mkdir(full, 0755) != 0) err = "mkdir failed", bad = 1;
        else if (sync_dir(full) != 0)
            err = "asset directory present but durability unconfirmed", bad = 1;
        else if (sync_parent_of(full) != 0)
            err = "asset directory entry not confirmed \xe2\x80\x94 retry the upload", bad = 1;
        *s = '/';
        // The slash is restored before any return, so full is whole again.
        if (bad) return err;
    }
    int r = write_file_durable_mode(full, body, blen, 0644);
    if (r == -1) return "asset write failed (old file kept)";
    if (r == -2) return "asset written but durability unconfirmed";
    qlog("file name=%s path=%s bytes=%ld", name, path, blen);
    return nullptr;
}

void route_upload(httpreq *rq, session *) {
    char name[48];
    if (!query_name(rq, name)) {
        send_err(rq->fd, "bad name");
        return;
    }
    const char *err = api_upload(name, body_or_empty(rq), rq->blen);
    if (err) send_err(rq->fd, err);
    else send_ok(rq->fd);
}

void route_file(httpreq *rq, session *) {
    // One byte more than a path may have, so an over-long path is refused, not cut.
    char path[161] = "", op[16] = "", name[48];
    // A missing path stays empty and is refused by valid_relpath as "empty path".
    get_query(rq, "path", path, sizeof path);
    get_query(rq, "op", op, sizeof op);
    if (!query_name(rq, name)) {
        send_err(rq->fd, "bad name");
        return;
    }
    const char *err = api_file(name, path, op, body_or_empty(rq), rq->blen);
    if (err) send_err(rq->fd, err);
    else send_ok(rq->fd);
}

// ---------------------------------------------------------------------------------------
// Manifest

const char *api_manifest_set(const char *name, char *desc, char *version, char *args, char *modes,
                             const char *background) {
    if (!valid_name(name)) return "invalid name";
    if (desc) strip_control(desc);
    if (version) strip_control(version);
    if (modes) strip_control(modes);
    // Arguments get their own cleaning, not strip_control.
    if (args) sanitize_arg_chars(args);
    // The other fields are cleaned in place before this check, so a refusal still leaves the
    // caller's buffers changed.
    if (background && strcmp(background, "0") && strcmp(background, "1"))
        return "background must be 0 or 1";
    const char *err = ensure_app_dir(name);
    if (err) return err;

    app cur;
    memset(&cur, 0, sizeof cur);
    // The current manifest is read first, so fields not given keep their values; after the memset,
    // a missing manifest gives empty fields. The return value is not looked at.
    manifest_read(name, &cur);
    char mlist[64];
    // Taken from the current modes and replaced only when modes are given. That value goes through
    // parse and then format, so its text is normalized.
    svk_modes_str(cur.modes, mlist, sizeof mlist);
    if (desc) svk_copy(cur.desc, sizeof cur.desc, desc);
    if (version) svk_copy(cur.version, sizeof cur.version, version);
    if (args) svk_copy(cur.args, sizeof cur.args, args);
    if (modes) svk_modes_str(svk_modes_parse(modes), mlist, sizeof mlist);
    if (background) cur.background = background[0] == '1';

    char text[512];
    // Only these five keys are written; the whole manifest is replaced.
    int n = snprintf(text, sizeof text, "desc=%s\nversion=%s\nargs=%s\nmodes=%s\nbackground=%d\n",
                     cur.desc, cur.version, cur.args, mlist, cur.background);
    // A text that does not fit is refused rather than written cut.
    if (n < 0 || n >= (int)sizeof text) return "manifest too long";
    char p[SVK_PATH_LEN];
    path_of(p, sizeof p, name, "man");
    int r = write_file_durable_mode(p, text, n, 0644);
    if (r == -1) return "manifest write failed (old manifest kept)";
    if (r == -2) return "manifest written but durability unconfirmed";
    qlog("manifest name=%s modes=%s background=%d", name, mlist, cur.background);
    scan_apps();
    return nullptr;
}

void route_manifest(httpreq *rq, session *) {
    char name[48];
    if (!query_name(rq, name)) {
        send_err(rq->fd, "bad name");
        return;
    }
    // An empty body is refused before any value is parsed.
    if (!rq->body || rq->blen <= 0) {
        send_err(rq->fd, "nothing to set");
        return;
    }
    char desc[96], version[16], args[160], modes[64], bg[8];
    int has_desc = get_val(rq->body, "desc", desc, sizeof desc);
    int has_version = get_val(rq->body, "version", version, sizeof version);
    int has_args = get_val(rq->body, "args", args, sizeof args);
    int has_modes = get_val(rq->body, "modes", modes, sizeof modes);
    int has_bg = get_val(rq->body, "background", bg, sizeof bg);
    if (!has_desc && !has_version && !has_args && !has_modes && !has_bg) {
        send_err(rq->fd, "nothing to set");
        return;
    }
    if (has_bg && strcmp(bg, "0") && strcmp(bg, "1")) {
        send_err(rq->fd, "background must be 0 or 1");
        return;
    }
    const char *err = api_manifest_set(name, has_desc ? desc : nullptr,
                                       has_version ? version : nullptr, has_args ? args : nullptr,
                                       has_modes ? modes : nullptr, has_bg ? bg : nullptr);
    if (err) send_err(rq->fd, err);
    else send_ok(rq->fd);
}

// ---------------------------------------------------------------------------------------
// Autorun, start, stop

void route_autorun(httpreq *rq, session *) {
    char on[8] = "";
    int want;
    get_query(rq, "on", on, sizeof on);
    // 1/true and 0/false are accepted; a missing "on" stays empty and is refused.
    if (!strcmp(on, "1") || !strcmp(on, "true")) want = 1;
    else if (!strcmp(on, "0") || !strcmp(on, "false")) want = 0;
    else {
        send_err(rq->fd, "on must be 0 or 1");
        return;
    }
    char name[48];
    if (!query_name(rq, name)) {
        send_err(rq->fd, "bad name");
        return;
    }
    // Rebuilt so that a just-uploaded app is found.
    scan_apps();
    app *a = find_app(name);
    if (!a) {
        send_err(rq->fd, "no such app");
        return;
    }
    // The table is changed before the save.
    a->autorun = want;
    int r = autorun_save();
    if (r != 0) {
        // The rebuild shows what the file holds now: the old choice after a failed write,
        // the new one when only its flush is unconfirmed.
        scan_apps();
        send_json(rq->fd, 500,
                  r == -2 ? "{\"error\":\"autorun written but durability unconfirmed\"}"
                          : "{\"error\":\"autorun write failed (old file kept)\"}");
        return;
    }
    qlog("autorun %s=%d", name, want);
    send_ok(rq->fd);
}

void route_start(httpreq *rq, session *) {
    char args[160] = "";
    get_query(rq, "args", args, sizeof args);
    char name[48];
    if (!query_name(rq, name)) {
        send_err(rq->fd, "bad name");
        return;
    }
    scan_apps();
    // An absent or empty args value is passed as null.
    const char *err = api_start(name, args[0] ? args : nullptr);
    if (err) send_err(rq->fd, err);
    else send_ok(rq->fd);
}

void route_stop(httpreq *rq, session *) {
    char name[48];
    // A bad name and a failed stop give the same answer.
    if (!query_name(rq, name) || api_stop(name)) {
        send_err(rq->fd, "stop failed");
        return;
    }
    send_ok(rq->fd);
}
