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

// Into the app's own directory, refused when a link stands in its place (which would put the
// app's files anywhere on the machine). Null, or the refusal: fail_text for anything but a link.
static const char *enter_app_dir(cwd_pin &pin, const char *name, const char *fail_text) {
    int top = open(g_apps_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (top < 0) return fail_text;
    int d = open_dir_nofollow(top, name);
    int e = errno;
    close(top);
    if (d < 0) return e == ELOOP ? SVK_LINK_REFUSED : fail_text;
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

// The program and, for a new app, the manifest skeleton, written into the working directory
// (the app's directory).
static const char *store_upload(const char *body, long blen) {
    // Looked at before anything changes: only a manifest that does not exist gets the skeleton,
    // and one that cannot be looked at refuses the upload rather than be overwritten.
    struct stat st;
    bool need_skeleton = false;
    if (q_stat("manifest", &st) != 0) {
        if (errno != ENOENT) return "cannot read manifest (old files kept)";
        need_skeleton = true;
    }
    dur_outcome r = write_file_durable_mode("app", body, blen, 0755);
    if (r == DUR_FAILED) return "app write failed (old file kept)";
    if (r == DUR_UNCONFIRMED) return "app written but durability unconfirmed";
    if (need_skeleton) {
        static const char skel[] = "desc=\nversion=1\nargs=\n";
        if (write_file_durable_mode("manifest", skel, (long)sizeof skel - 1, 0644) != DUR_OK)
            return "manifest skeleton write failed";
    }
    return nullptr;
}

const char *api_upload(const char *name, const char *body, long blen) {
    if (!valid_name(name)) return "invalid name";
    if (blen < 1) return "empty file";
    const char *err = ensure_app_dir(name);
    if (err) return err;
    {
        cwd_pin pin;
        err = enter_app_dir(pin, name, "app write failed (old file kept)");
        if (!err) err = store_upload(body, blen);
    }
    if (err) return err;
    qlog("upload name=%s bytes=%ld", name, blen);
    scan_apps();
    return nullptr;
}

// One asset written or deleted, from the working directory (the app's directory) down the
// relative path. Every directory on the way is opened without following a link, so a link
// planted in the app's tree cannot carry the write or the delete out of it.
static const char *asset_in_cwd(cwd_pin &pin, const char *path, bool del, const char *body,
                                long blen) {
    char rel[160];
    svk_copy(rel, sizeof rel, path);
    char *leaf = rel;
    for (char *s = strchr(leaf, '/'); s; s = strchr(leaf, '/')) {
        *s = 0;
        const char *dir = leaf;
        leaf = s + 1;
        if (!del) {
            struct stat st;
            if (lstat(dir, &st) != 0) {
                if (mkdir(dir, 0755) != 0) return "mkdir failed";
            } else if (S_ISLNK(st.st_mode)) {
                return SVK_LINK_REFUSED;
            }
            if (sync_dir(dir) != 0) return "asset directory present but durability unconfirmed";
            if (sync_dir(".") != 0)
                return "asset directory entry not confirmed \xe2\x80\x94 retry the upload";
        }
        int sub = open_dir_nofollow(AT_FDCWD, dir);
        if (sub < 0)
            return errno == ELOOP ? SVK_LINK_REFUSED
                   : del          ? "delete failed"
                                  : "asset directory present but durability unconfirmed";
        int r = pin.enter(sub);
        close(sub);
        if (r != 0) return del ? "delete failed" : "mkdir failed";
    }
    if (del) {
        if (unlink(leaf) != 0) return "delete failed";
        if (sync_dir(".") != 0) return "deleted but durability unconfirmed";
        return nullptr;
    }
    dur_outcome r = write_file_durable_mode(leaf, body, blen, 0644);
    if (r == DUR_FAILED) return "asset write failed (old file kept)";
    if (r == DUR_UNCONFIRMED) return "asset written but durability unconfirmed";
    return nullptr;
}

const char *api_file(const char *name, const char *path, const char *op, const char *body,
                     long blen) {
    if (!valid_name(name)) return "invalid name";
    const char *err = valid_relpath(path);
    if (err) return err;
    err = ensure_app_dir(name);
    if (err) return err;
    bool del = op && !strcmp(op, "delete");
    {
        cwd_pin pin;
        err =
            enter_app_dir(pin, name, del ? "delete failed" : "asset write failed (old file kept)");
        if (!err) err = asset_in_cwd(pin, path, del, body, blen);
    }
    if (err) return err;
    if (del) qlog("file-del name=%s path=%s", name, path);
    else qlog("file name=%s path=%s bytes=%ld", name, path, blen);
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
