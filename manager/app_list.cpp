#include "app_list.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "app_scan.h"
#include "apps.h"
#include "manager_log.h"
#include "processes.h"
#include "svk_durable.h"
#include "svk_osd.h"
#include "text.h"

#define LIST_CEILING (16u * 1024u * 1024u)
#define LIST_MAX_FILES 64
#define LIST_MAX_DEPTH 4

int list_buf_grow(char **pbuf, size_t *pcap, size_t used, size_t need) {
    size_t cap = *pcap;
    if (cap - used >= need) return 1;
    while (cap < LIST_CEILING && cap - used < need) cap *= 2;
    if (cap > LIST_CEILING) cap = LIST_CEILING;
    if (cap < used || cap - used < need) return 0;
    char *nb = (char *)realloc(*pbuf, cap);
    if (!nb) return 0;
    *pbuf = nb;
    *pcap = cap;
    return 1;
}

// Which record a listing is for, and whether what it reads may be kept: every directory watched
// and nothing whose answer depends on files outside the watched tree (a link).
struct list_watch {
    int rec;
    bool keep;
};

static size_t list_level(const char *dir, const char *rel, int depth, char *out, size_t cap,
                         int *count, list_watch *lw) {
    if (lw && lw->keep && scan_watch_dir(lw->rec, dir) != 0) lw->keep = false;
    DIR *d = opendir(dir);
    if (!d) return 0;
    size_t w = 0;
    struct dirent *e;
    while (*count < LIST_MAX_FILES && (e = readdir(d))) {
        const char *n = e->d_name;
        if (n[0] == '.') continue;
        // Leftovers of an interrupted durable write are ours, not the app's.
        if (is_temp_name(n)) continue;
        // A cut path would name some other file (which a delete from the panel would then hit).
        char full[460], r[160];
        if (!svk_fmt(full, sizeof full, "%s/%s", dir, n)) continue;
        if (rel[0] ? !svk_fmt(r, sizeof r, "%s/%s", rel, n) : !svk_copy(r, sizeof r, n)) continue;

        bool is_dir;
        if (e->d_type == DT_REG) {
            is_dir = false;
        } else if (e->d_type == DT_DIR) {
            is_dir = true;
        } else {
            if (lw) lw->keep = false;
            struct stat st;
            if (lstat(full, &st) != 0) continue;
            bool link = S_ISLNK(st.st_mode);
            if (link && stat(full, &st) != 0) continue;
            is_dir = S_ISDIR(st.st_mode);
            // A link to a directory could loop back on itself; its files are not the app's.
            if (link && is_dir) continue;
        }
        if (is_dir) {
            // Asset paths have at most four levels; nothing deeper is an asset.
            if (depth + 1 < LIST_MAX_DEPTH)
                w += list_level(full, r, depth + 1, out + w, cap - w, count, lw);
            continue;
        }
        if (!rel[0] && (!strcmp(n, "app") || !strcmp(n, "manifest"))) continue;
        char esc[320];
        json_escape(esc, sizeof esc, r);
        size_t need = strlen(esc) + 3 + (*count > 0 ? 1 : 0);
        if (cap - w <= need) {
            if (lw) lw->keep = false;  // a cut listing reads as whole only where it was cut
            break;
        }
        int k = snprintf(out + w, cap - w, "%s\"%s\"", *count > 0 ? "," : "", esc);
        w += (size_t)k;
        // Counted before the room check, so whatever the caller appends next is preceded by
        // a comma.
        (*count)++;
        if (cap - w < 256) {
            if (lw) lw->keep = false;
            break;
        }
    }
    closedir(d);
    return w;
}

size_t list_files_json(const char *dir, const char *rel, char *out, size_t cap, int *count) {
    int depth = 0;
    if (rel && rel[0]) {
        depth = 1;
        for (const char *p = rel; *p; p++) depth += *p == '/';
    }
    return list_level(dir, rel ? rel : "", depth, out, cap, count, nullptr);
}

// Asset listings kept between lists, by the key the scan gives each app's tree. A list of a full
// card otherwise reads every asset directory of every app every two seconds.
struct kept_files {
    unsigned gen;
    unsigned stamp;
    size_t len;
    char *json;
};
static kept_files kept[SCAN_FILE_KEYS];
static unsigned list_stamp;

// Appends record i's asset files; the listing is read again only when its tree changed.
static size_t files_of(int i, const char *name, char *out, size_t cap) {
    unsigned gen = 0;
    int key = scan_files_key(i, &gen);
    if (key >= 0) {
        kept_files *kf = &kept[key];
        kf->stamp = list_stamp;
        // A kept listing was not cut, and with this much room it would not be cut here either.
        if (kf->json && kf->gen == gen && kf->len + 1024 <= cap) {
            memcpy(out, kf->json, kf->len);
            return kf->len;
        }
        free(kf->json);
        kf->json = nullptr;
    }
    char dir[SVK_PATH_LEN];
    int count = 0;
    if (!path_of(dir, sizeof dir, name, "dir")) return 0;
    list_watch lw = {i, key >= 0};
    size_t w = list_level(dir, "", 0, out, cap, &count, &lw);
    if (key >= 0 && lw.keep) {
        char *copy = (char *)malloc(w ? w : 1);
        if (copy) {
            memcpy(copy, out, w);
            kept[key] = {gen, list_stamp, w, copy};
        }
    }
    return w;
}

// Listings of apps that are gone give their memory back.
static void drop_unlisted(void) {
    for (int k = 0; k < SCAN_FILE_KEYS; k++) {
        if (kept[k].json && kept[k].stamp != list_stamp) {
            free(kept[k].json);
            kept[k].json = nullptr;
        }
    }
}

// The supervision members, behind the ones the list always had: the policy, a state word, and
// how and when the latest run ended (null when it did not end while this manager watched).
static void run_members(const app *a, int running, char *out, size_t len) {
    const app_run *r = &a->run;
    const char *state;
    if (running) state = "running";
    else if (r->crash_loop) state = "crash loop";
    else if (r->restart_due) state = "restarting";
    else if (r->end_how == END_EXIT || r->end_how == END_GONE) state = "exited";
    else if (r->end_how == END_SIGNAL) state = "crashed";
    else state = "stopped";
    char code[16] = "null", sig[24] = "null", at[24] = "null", b[16];
    if (r->end_how == END_EXIT) svk_fmt(code, sizeof code, "%d", r->end_code);
    if (r->end_how == END_SIGNAL)
        svk_fmt(sig, sizeof sig, "\"%s\"", signal_name(r->end_code, b, sizeof b));
    if (r->stopped_at) svk_fmt(at, sizeof at, "%lld", r->stopped_at);
    svk_fmt(out, len,
            "],\"restart\":\"%s\",\"state\":\"%s\",\"exit_code\":%s,\"exit_signal\":%s,"
            "\"stopped_at\":%s}",
            restart_str(a->restart), state, code, sig, at);
}

static size_t append(char *buf, size_t cap, size_t used, const char *s) {
    size_t n = strlen(s);
    if (used + n >= cap) n = cap - used - 1;
    memcpy(buf + used, s, n);
    return used + n;
}

char *apps_list_json(size_t *len) {
    size_t cap = 65536, used = 0;
    char *buf = (char *)malloc(cap);
    if (!buf) return nullptr;
    list_stamp++;
    used = append(buf, cap, used, "[");
    for (int i = 0; i < napps; i++) {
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
        pid_t pid = app_proc(a).pid;
        int running = app_alive(a);
        int k = snprintf(buf + used, cap - used,
                         "%s{\"name\":\"%s\",\"desc\":\"%s\",\"version\":\"%s\",\"args\":\"%s\","
                         "\"running\":%s,\"pid\":%d,\"autorun\":%s,\"modes\":\"%s\","
                         "\"background\":%s,\"files\":[",
                         i ? "," : "", name, desc, version, args, running ? "true" : "false",
                         running ? (int)pid : 0, a->autorun ? "true" : "false", emodes,
                         a->background ? "true" : "false");
        used += (size_t)k;
        used += files_of(i, a->name, buf + used, cap - used);
        char tail[256];
        run_members(a, running, tail, sizeof tail);
        used = append(buf, cap, used, tail);
    }
    drop_unlisted();
    if (list_buf_grow(&buf, &cap, used, 2)) used = append(buf, cap, used, "]");
    *len = used;
    return buf;
}
