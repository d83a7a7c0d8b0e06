#include "route_apps.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "app_list.h"
#include "app_ops.h"
#include "app_scan.h"
#include "apps.h"
#include "autorun.h"
#include "config.h"
#include "goggles.h"
#include "http_response.h"
#include "manager_log.h"
#include "processes.h"
#include "selfupdate.h"
#include "svk_durable.h"
#include "svk_osd.h"
#include "text.h"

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

static const char *body_or_empty(const httpreq *rq) { return rq->body ? rq->body : ""; }

// ---------------------------------------------------------------------------------------
// Status, list, log

// Every open panel asks for the status every two seconds, and reading the receiver takes
// several transfers on the remote I2C device: the card and the receiver are looked at once a
// second at most for this answer. Starting an app still reads the mode afresh.
static const long STATUS_FRESH_MS = 1000;

static long monotonic_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

void route_status(httpreq *rq, session *) {
    static long seen_at;
    static bool seen;
    static int sd;
    static svk_mode_t m;
    long now = monotonic_ms();
    if (!seen || now - seen_at >= STATUS_FRESH_MS) {
        struct stat st;
        sd = q_stat("/record/sarvik", &st) == 0;
        m = goggles_mode();
        seen_at = now;
        seen = true;
    }
    char dir[6 * 256];
    json_escape(dir, sizeof dir, g_apps_dir);
    char fallback[128];
    selfupdate_fallback_json(fallback, sizeof fallback);
    char out[2048];
    svk_fmt(out, sizeof out,
            "{\"version\":\"%s\",\"apps_dir\":\"%s\",\"apps\":%d,\"uptime_s\":%lld,\"sd\":%s,"
            "\"port\":%d,\"goggles_mode\":\"%s\",\"fallback\":%s}",
            SVK_VERSION, dir, napps, (long long)(svk_now() - g_start), sd ? "true" : "false",
            g_port, mode_str(m), fallback);
    send_json(rq->fd, 200, out);
}

void route_list(httpreq *rq, session *) {
    scan_apps();
    size_t used = 0;
    char *buf = apps_list_json(&used);
    if (!buf) {
        send_json(rq->fd, 500, "{\"error\":\"oom\"}");
        return;
    }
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
    // A link in the log's place would serve whatever file it names.
    int fd = open(p, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP) send_text(rq->fd, 400, SVK_LINK_REFUSED "\n");
        else send_text(rq->fd, 200, "(no log yet)\n");
        return;
    }
    off_t size = lseek(fd, 0, SEEK_END);
    char full[8] = "";
    get_query(rq, "full", full, sizeof full);
    if (!strcmp(full, "1")) {
        // The whole current file as a download; the cap keeps it at most a megabyte.
        char disp[128];
        svk_fmt(disp, sizeof disp, "Content-Disposition: attachment; filename=\"%s.log\"\r\n",
                name);
        if (size < 0) size = 0;
        lseek(fd, 0, SEEK_SET);
        send_resp_extra(rq->fd, 200, "text/plain; charset=utf-8", nullptr, (long)size, disp);
        static char chunk[16384];
        // Exactly the announced length, even if the app writes on meanwhile.
        for (off_t left = size; left > 0;) {
            ssize_t n = read(fd, chunk, left < (off_t)sizeof chunk ? (size_t)left : sizeof chunk);
            if (n <= 0) break;
            send_all(rq->fd, chunk, (size_t)n);
            left -= n;
        }
        close(fd);
        return;
    }
    static char tail[8192];
    lseek(fd, size > (off_t)sizeof tail ? size - (off_t)sizeof tail : 0, SEEK_SET);
    ssize_t n = read(fd, tail, sizeof tail);
    close(fd);
    if (n < 0) n = 0;
    send_resp(rq->fd, 200, "text/plain; charset=utf-8", tail, (long)n);
}

// ---------------------------------------------------------------------------------------
// Upload and asset files

static void answer(httpreq *rq, const char *err) {
    if (err) send_err(rq->fd, err);
    else send_ok(rq->fd);
}

void route_upload(httpreq *rq, session *) {
    char name[48];
    if (!query_name(rq, name)) {
        send_err(rq->fd, "bad name");
        return;
    }
    answer(rq, api_upload(name, body_or_empty(rq), rq->blen));
}

int route_upload_begin(httpreq *rq, session *, body_sink *b) {
    char name[48];
    const char *err =
        query_name(rq, name) ? api_upload_begin(name, rq->clen, &b->file, &b->note) : "bad name";
    if (err) send_err(rq->fd, err);
    return err ? 0 : 1;
}

void route_upload_end(httpreq *rq, session *, body_sink *b) {
    char name[48];
    query_name(rq, name);  // passed at the begin; the URL is the same
    answer(rq, api_upload_end(name, &b->file, b->note));
}

struct file_query {
    // One byte more than a path may have, so an over-long path is refused, not cut.
    char path[161], op[16], name[48];
};

static int file_query_get(const httpreq *rq, file_query *q) {
    q->path[0] = q->op[0] = 0;
    get_query(rq, "path", q->path, sizeof q->path);
    get_query(rq, "op", q->op, sizeof q->op);
    return query_name(rq, q->name);
}

void route_file(httpreq *rq, session *) {
    file_query q;
    if (!file_query_get(rq, &q)) {
        send_err(rq->fd, "bad name");
        return;
    }
    answer(rq, api_file(q.name, q.path, q.op, body_or_empty(rq), rq->blen));
}

int route_file_begin(httpreq *rq, session *, body_sink *b) {
    file_query q;
    const char *err =
        file_query_get(rq, &q) ? api_file_begin(q.name, q.path, q.op, &b->file) : "bad name";
    if (err) send_err(rq->fd, err);
    return err ? 0 : 1;
}

void route_file_end(httpreq *rq, session *, body_sink *b) {
    file_query q;
    file_query_get(rq, &q);
    answer(rq, api_file_end(q.name, q.path, q.op, &b->file));
}

// ---------------------------------------------------------------------------------------
// Manifest

void route_manifest(httpreq *rq, session *) {
    char name[48];
    if (!query_name(rq, name)) {
        send_err(rq->fd, "bad name");
        return;
    }
    if (!rq->body || rq->blen <= 0) {
        send_err(rq->fd, "nothing to set");
        return;
    }
    char desc[96], version[16], args[160], modes[64], bg[8], restart[16];
    int has_desc = get_val(rq->body, "desc", desc, sizeof desc);
    int has_version = get_val(rq->body, "version", version, sizeof version);
    int has_args = get_val(rq->body, "args", args, sizeof args);
    int has_modes = get_val(rq->body, "modes", modes, sizeof modes);
    int has_bg = get_val(rq->body, "background", bg, sizeof bg);
    int has_restart = get_val(rq->body, "restart", restart, sizeof restart);
    if (!has_desc && !has_version && !has_args && !has_modes && !has_bg && !has_restart) {
        send_err(rq->fd, "nothing to set");
        return;
    }
    if (has_bg && strcmp(bg, "0") && strcmp(bg, "1")) {
        send_err(rq->fd, "background must be 0 or 1");
        return;
    }
    const char *err = api_manifest_set(name, has_desc ? desc : nullptr,
                                       has_version ? version : nullptr, has_args ? args : nullptr,
                                       has_modes ? modes : nullptr, has_bg ? bg : nullptr,
                                       has_restart ? restart : nullptr);
    if (err) send_err(rq->fd, err);
    else send_ok(rq->fd);
}

// ---------------------------------------------------------------------------------------
// Autorun, start, stop

void route_autorun(httpreq *rq, session *) {
    char on[8] = "";
    int want;
    get_query(rq, "on", on, sizeof on);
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
    // The file is written from the table: a table that lacks what could not be read would write
    // the other apps' marks away.
    int unread = scan_apps();
    if (unread & SCAN_AUTORUN_UNREAD) {
        send_json(rq->fd, 500, "{\"error\":\"cannot read autorun file (old file kept)\"}");
        return;
    }
    if (unread & SCAN_APPS_UNREAD) {
        send_json(rq->fd, 500, "{\"error\":\"cannot read apps dir (autorun file kept)\"}");
        return;
    }
    app *a = find_app(name);
    if (!a) {
        send_err(rq->fd, "no such app");
        return;
    }
    a->autorun = want;
    dur_outcome r = autorun_save();
    if (r != DUR_OK) {
        // The rebuild shows what the file holds now: the old choice after a failed write,
        // the new one when only its flush is unconfirmed.
        scan_invalidate();
        scan_apps();
        send_json(rq->fd, 500,
                  r == DUR_UNCONFIRMED
                      ? "{\"error\":\"autorun written but durability unconfirmed\"}"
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
    const char *err = api_start(name, args[0] ? args : nullptr);
    if (err) send_err(rq->fd, err);
    else send_ok(rq->fd);
}

void route_stop(httpreq *rq, session *) {
    char name[48];
    if (!query_name(rq, name) || api_stop(name)) {
        send_err(rq->fd, "stop failed");
        return;
    }
    send_ok(rq->fd);
}
