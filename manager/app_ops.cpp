#include "app_ops.h"

#include <errno.h>
#include <fcntl.h>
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

// Where name (n bytes) ends in one of our temporary-file tags followed by two numbers, as in
// "logo.png.tmp-dur.812.3", with something before the tag. Such a file would be hidden from the
// list and removed at the next start as a leftover of ours: an asset may not be named so. Read
// loosely (any digits), as the panel's installer reads it.
static int temp_like(const char *name, size_t n) {
    size_t end = n;
    for (int number = 0; number < 2; number++) {
        size_t k = end;
        while (k > 0 && name[k - 1] >= '0' && name[k - 1] <= '9') k--;
        if (k == end || k == 0 || name[k - 1] != '.') return 0;
        end = k - 1;
    }
    static const char *const tags[] = {".tmp-dur", ".svk-new"};
    for (const char *tag : tags) {
        size_t tl = strlen(tag);
        if (end > tl && memcmp(name + end - tl, tag, tl) == 0) return 1;
    }
    return 0;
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
        if (temp_like(c, n)) return "reserved name";
        if (idx == 5) return "too deep";
        // A "/" at the very end closes the path without a further, empty component.
        if (!slash || !slash[1]) return nullptr;
        c = slash + 1;
    }
}

// The working directory, moved onto a directory descriptor for the life of the object and put
// back afterwards. The durable-write helpers take names; with the working directory held on a
// directory that was opened without following a link, a plain file name cannot lead out of it,
// not even through a link planted after the directory was opened.
class cwd_pin {
public:
    cwd_pin() : saved_(open(".", O_PATH | O_DIRECTORY | O_CLOEXEC)) {}
    ~cwd_pin() {
        if (moved_ && fchdir(saved_) != 0) { /* the old directory is gone; nothing to go back to */
        }
        if (saved_ >= 0) close(saved_);
    }
    cwd_pin(const cwd_pin &) = delete;
    cwd_pin &operator=(const cwd_pin &) = delete;
    // 0 once in dirfd (which stays the caller's), -1 with nothing changed.
    int enter(int dirfd) {
        if (saved_ < 0 || fchdir(dirfd) != 0) return -1;
        moved_ = true;
        return 0;
    }

private:
    int saved_;
    bool moved_ = false;
};

// name below the directory at, opened as a directory without following a link; -1 with errno
// ELOOP when a link stands there (the kernel answers ENOTDIR for that with O_DIRECTORY).
static int open_dir_nofollow(int at, const char *name) {
    int fd = openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        struct stat st;
        if (fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) e = ELOOP;
        errno = e;
    }
    return fd;
}

// The app's own directory, opened without following a link (which would put the app's files
// anywhere on the machine). The descriptor, or -1 with *why: the refusal of a link, fail_text
// for anything else.
static int open_app_dir(const char *name, const char *fail_text, const char **why) {
    int top = open(g_apps_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (top < 0) {
        *why = fail_text;
        return -1;
    }
    int d = open_dir_nofollow(top, name);
    int e = errno;
    close(top);
    if (d < 0) *why = e == ELOOP ? SVK_LINK_REFUSED : fail_text;
    return d;
}

// Into the app's own directory, refused when a link stands in its place. Null, or the refusal.
static const char *enter_app_dir(cwd_pin &pin, const char *name, const char *fail_text) {
    const char *why = nullptr;
    int d = open_app_dir(name, fail_text, &why);
    if (d < 0) return why;
    int r = pin.enter(d);
    close(d);
    return r == 0 ? nullptr : fail_text;
}

// The apps directory and the app's own directory, created when missing and flushed.
static const char *ensure_app_dir(const char *name) {
    dur_outcome r = mkdir_persist(g_apps_dir);
    if (r == DUR_FAILED) return "cannot create apps dir";
    if (r == DUR_UNCONFIRMED) return "apps dir present but durability unconfirmed";
    char dir[SVK_PATH_LEN];
    if (!path_of(dir, sizeof dir, name, "dir")) return "cannot create app dir";
    r = mkdir_persist(dir);
    if (r == DUR_FAILED) return "cannot create app dir";
    if (r == DUR_UNCONFIRMED) return "app dir present but durability unconfirmed";
    return nullptr;
}

static const char MANIFEST_SKELETON[] = "desc=\nversion=1\nargs=\n";

const char *api_upload_begin(const char *name, long blen, durable_file *f, bool *need_skeleton) {
    durable_init(f);
    *need_skeleton = false;
    if (!valid_name(name)) return "invalid name";
    if (blen < 1) return "empty file";
    const char *err = ensure_app_dir(name);
    if (err) return err;
    static const char *const fail = "app write failed (old file kept)";
    int d = open_app_dir(name, fail, &err);
    if (d < 0) return err;
    // Looked at before anything changes: only a manifest that does not exist gets the skeleton,
    // and one that cannot be looked at refuses the upload rather than be overwritten.
    struct stat st;
    if (fstatat(d, "manifest", &st, 0) != 0) {
        if (errno != ENOENT) err = "cannot read manifest (old files kept)";
        else *need_skeleton = true;
    }
    if (!err && durable_open_at(f, d, "app", 0755) != 0) err = fail;
    close(d);
    return err;
}

const char *api_upload_end(const char *name, durable_file *f, bool need_skeleton) {
    // The skeleton goes beside the program, into the directory the write has held since its
    // begin, not into whatever the app's name leads to by now.
    int d = f->fd >= 0 && need_skeleton ? fcntl(f->dirfd, F_DUPFD_CLOEXEC, 0) : -1;
    const char *err = nullptr;
    dur_outcome r = durable_finish(f);
    if (r == DUR_FAILED) err = "app write failed (old file kept)";
    else if (r == DUR_UNCONFIRMED) err = "app written but durability unconfirmed";
    else if (need_skeleton &&
             (d < 0 || write_file_durable_at(d, "manifest", MANIFEST_SKELETON,
                                             (long)sizeof MANIFEST_SKELETON - 1, 0644) != DUR_OK))
        err = "manifest skeleton write failed";
    if (d >= 0) close(d);
    if (err) return err;
    qlog("upload name=%s bytes=%ld", name, f->len);
    scan_apps();
    return nullptr;
}

const char *api_upload(const char *name, const char *body, long blen) {
    durable_file f;
    bool skeleton;
    const char *err = api_upload_begin(name, blen, &f, &skeleton);
    if (err) return err;
    durable_append(&f, body, blen);
    return api_upload_end(name, &f, skeleton);
}

static bool is_delete(const char *op) { return op && !strcmp(op, "delete"); }

// From the app's directory d (taken over) down the relative path rel (cut in place): every
// directory on the way made and flushed for a write, and opened without following a link, so a
// link planted in the app's tree cannot carry the write or the delete out of it. The descriptor
// of the last directory with *leaf its file name in it, or -1 with *why.
static int walk_to_leaf(int d, char *rel, bool del, char **leaf, const char **why) {
    *leaf = rel;
    for (char *s = strchr(*leaf, '/'); s; s = strchr(*leaf, '/')) {
        *s = 0;
        const char *dir = *leaf;
        *leaf = s + 1;
        *why = nullptr;
        if (!del) {
            struct stat st;
            if (fstatat(d, dir, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (mkdirat(d, dir, 0755) != 0) *why = "mkdir failed";
            } else if (S_ISLNK(st.st_mode)) {
                *why = SVK_LINK_REFUSED;
            }
            if (!*why && sync_dir_at(d, dir) != 0)
                *why = "asset directory present but durability unconfirmed";
            if (!*why && sync_dir_at(d, ".") != 0)
                *why = "asset directory entry not confirmed \xe2\x80\x94 retry the upload";
        }
        int sub = -1;
        if (!*why) {
            sub = open_dir_nofollow(d, dir);
            if (sub < 0)
                *why = errno == ELOOP ? SVK_LINK_REFUSED
                       : del          ? "delete failed"
                                      : "asset directory present but durability unconfirmed";
        }
        close(d);
        if (sub < 0) return -1;
        d = sub;
    }
    return d;
}

// The checks of an asset request, before anything of its body is needed.
static const char *asset_checks(const char *name, const char *path) {
    if (!valid_name(name)) return "invalid name";
    const char *err = valid_relpath(path);
    if (err) return err;
    return ensure_app_dir(name);
}

const char *api_file_begin(const char *name, const char *path, const char *op, durable_file *f) {
    durable_init(f);
    const char *err = asset_checks(name, path);
    // A delete has no use for the body and waits for the end of the request to take effect.
    if (err || is_delete(op)) return err;
    static const char *const fail = "asset write failed (old file kept)";
    int d = open_app_dir(name, fail, &err);
    if (d < 0) return err;
    char rel[160];
    svk_copy(rel, sizeof rel, path);
    char *leaf;
    d = walk_to_leaf(d, rel, false, &leaf, &err);
    if (d < 0) return err;
    if (durable_open_at(f, d, leaf, 0644) != 0) err = fail;
    close(d);
    return err;
}

static const char *delete_asset(const char *name, const char *path) {
    const char *err = nullptr;
    int d = open_app_dir(name, "delete failed", &err);
    if (d < 0) return err;
    char rel[160];
    svk_copy(rel, sizeof rel, path);
    char *leaf;
    d = walk_to_leaf(d, rel, true, &leaf, &err);
    if (d < 0) return err;
    if (unlinkat(d, leaf, 0) != 0) err = "delete failed";
    else if (sync_dir_at(d, ".") != 0) err = "deleted but durability unconfirmed";
    close(d);
    return err;
}

const char *api_file_end(const char *name, const char *path, const char *op, durable_file *f) {
    if (is_delete(op)) {
        const char *err = delete_asset(name, path);
        if (err) return err;
        qlog("file-del name=%s path=%s", name, path);
        return nullptr;
    }
    dur_outcome r = durable_finish(f);
    if (r == DUR_FAILED) return "asset write failed (old file kept)";
    if (r == DUR_UNCONFIRMED) return "asset written but durability unconfirmed";
    qlog("file name=%s path=%s bytes=%ld", name, path, f->len);
    return nullptr;
}

const char *api_file(const char *name, const char *path, const char *op, const char *body,
                     long blen) {
    durable_file f;
    const char *err = api_file_begin(name, path, op, &f);
    if (err) return err;
    if (!is_delete(op)) durable_append(&f, body, blen);
    return api_file_end(name, path, op, &f);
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
    if (manifest_read(name, &cur) != 0) return "cannot read manifest (old manifest kept)";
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
        int k =
            snprintf(text + n, sizeof text - (size_t)n, "restart=%s\n", restart_str(cur.restart));
        if (k < 0 || k >= (int)sizeof text - n) return "manifest too long";
        n += k;
    }
    {
        cwd_pin pin;
        err = enter_app_dir(pin, name, "manifest write failed (old manifest kept)");
        if (!err) {
            dur_outcome r = write_file_durable_mode("manifest", text, n, 0644);
            if (r == DUR_FAILED) err = "manifest write failed (old manifest kept)";
            if (r == DUR_UNCONFIRMED) err = "manifest written but durability unconfirmed";
        }
    }
    if (err) return err;
    qlog("manifest name=%s modes=%s background=%d", name, mlist, cur.background);
    scan_apps();
    return nullptr;
}
