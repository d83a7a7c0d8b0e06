// Crash-safe file writes. A target is never changed in place: the new content goes to a fresh
// file beside it, is flushed, renamed over the target, and then the directory and the renamed
// file are flushed, so a power cut leaves either the whole old or the whole new content under
// the target's name, on ext4 as on the FAT family an SD card usually carries.
#include "svk_durable.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

// Shared by every tag and never reset, so two writes of one process never pick the same name.
static unsigned int seq = 0;

static const long READ_WHOLE_MAX = 8L * 1024 * 1024;

int write_fd_all(int fd, const void *b, long n) {
    const char *p = static_cast<const char *>(b);
    long off = 0;
    while (off < n) {
        ssize_t w = write(fd, p + off, (size_t)(n - off));
        if (w < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        // A write that makes no progress would loop for ever on a full or broken medium.
        if (w == 0) return -1;
        off += (long)w;
    }
    return 0;
}

int fsync_close(int fd) {
    int r = fsync(fd);
    // The descriptor is released even when the flush failed, or every failed write would leak one.
    int c = close(fd);
    return (r == 0 && c == 0) ? 0 : -1;
}

int sync_dir_at(int dirfd, const char *dir) {
    int fd = openat(dirfd, dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    int r = fsync(fd);
    // Some file systems cannot flush a single directory; flushing the whole file system is
    // slower but gives the same promise.
    if (r != 0 && errno == EINVAL) r = syncfs(fd);
    close(fd);
    return r == 0 ? 0 : -1;
}

int sync_dir(const char *dir) { return sync_dir_at(AT_FDCWD, dir); }

static int sync_parent_at(int dirfd, const char *path) {
    char dir[512];
    size_t n = strlen(path);
    // A cut path would flush some other directory and report it as this one.
    if (n >= sizeof dir) return -1;
    memcpy(dir, path, n + 1);
    char *slash = strrchr(dir, '/');
    if (!slash) return sync_dir_at(dirfd, ".");
    // "/name" lives in the root directory, not in "".
    if (slash == dir) slash[1] = 0;
    else *slash = 0;
    return sync_dir_at(dirfd, dir);
}

int sync_parent_of(const char *path) { return sync_parent_at(AT_FDCWD, path); }

static int open_unique_at(int dirfd, const char *path, const char *suffix, int mode, char *out,
                          size_t outn) {
    long pid = (long)getpid();
    for (int attempt = 0; attempt < 16; attempt++) {
        ++seq;
        int n = snprintf(out, outn, "%s.%s.%ld.%u", path, suffix, pid, seq);
        // A cut name could be some other file of the directory.
        if (n < 0 || (size_t)n >= outn) return -1;
        int fd = openat(dirfd, out, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0) return fd;
        if (errno != EEXIST) return -1;
    }
    return -1;
}

int open_unique_adjacent(const char *path, const char *suffix, int mode, char *out, size_t outn) {
    return open_unique_at(AT_FDCWD, path, suffix, mode, out, outn);
}

void durable_init(durable_file *f) {
    f->fd = -1;
    f->dirfd = AT_FDCWD;
    f->failed = 0;
    f->len = 0;
    f->path[0] = f->tmp[0] = 0;
}

static void release_dir(durable_file *f) {
    if (f->dirfd != AT_FDCWD) close(f->dirfd);
    f->dirfd = AT_FDCWD;
}

int durable_open_at(durable_file *f, int dirfd, const char *name, int mode) {
    durable_init(f);
    // A cut target name would rename the content over some other file.
    if (strlen(name) >= sizeof f->path) return -1;
    memcpy(f->path, name, strlen(name) + 1);
    if (dirfd != AT_FDCWD) {
        f->dirfd = fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
        if (f->dirfd < 0) {
            f->dirfd = AT_FDCWD;
            return -1;
        }
    }
    f->fd = open_unique_at(f->dirfd, name, "tmp-dur", mode, f->tmp, sizeof f->tmp);
    if (f->fd < 0) release_dir(f);
    return f->fd >= 0 ? 0 : -1;
}

int durable_open(durable_file *f, const char *path, int mode) {
    return durable_open_at(f, AT_FDCWD, path, mode);
}

void durable_drop(durable_file *f) {
    if (f->fd < 0) return;
    close(f->fd);
    unlinkat(f->dirfd, f->tmp, 0);
    f->fd = -1;
    release_dir(f);
}

int durable_append(durable_file *f, const void *b, long n) {
    if (f->fd < 0) return -1;
    if (write_fd_all(f->fd, b, n) != 0) {
        // Nothing half-written stays behind, however long the rest of the content takes.
        durable_drop(f);
        f->failed = 1;
        return -1;
    }
    f->len += n;
    return 0;
}

dur_outcome durable_finish(durable_file *f) {
    if (f->fd < 0) return DUR_FAILED;
    int fd = f->fd;
    f->fd = -1;
    dur_outcome r = DUR_FAILED;
    if (fsync_close(fd) == 0) r = rename_durable_at(f->dirfd, f->tmp, f->path);
    if (r == DUR_FAILED) unlinkat(f->dirfd, f->tmp, 0);
    release_dir(f);
    return r;
}

dur_outcome write_file_durable_at(int dirfd, const char *name, const void *data, long len,
                                  int mode) {
    durable_file f;
    if (durable_open_at(&f, dirfd, name, mode) != 0) return DUR_FAILED;
    if (durable_append(&f, data, len) != 0) return DUR_FAILED;
    return durable_finish(&f);
}

dur_outcome write_file_durable_mode(const char *path, const void *data, long len, int mode) {
    return write_file_durable_at(AT_FDCWD, path, data, len, mode);
}

// On vfat a rename changes the directory in two places that reach the card separately: the
// old name's entry goes with the directory's flush, but the new name's entry (where the file
// starts, how long it is) is written with the renamed file itself, and the clusters of the
// replaced file are marked free as soon as the rename drops it. Flushing only the directory,
// as on ext4, left a target that named freed clusters, and a power cut within the next half
// minute lost both contents. So the order here is:
//   1. keep the replaced file open: its clusters stay allocated until the new entry is out;
//   2. flush the directory: the temporary name is gone and the target still names the old
//      content (a new target shows up empty at this point on vfat, never torn);
//   3. flush the renamed file: its entry now names the new content;
//   4. let the replaced file go and flush the renamed file once more, which on vfat also
//      writes the allocation table that now has the old clusters free.
// A cut between 3 and 4 leaves the old clusters allocated but unnamed: space a file system
// check gives back, never a file that shares its clusters with another. exFAT and ext4 write
// the whole rename with the directory flush; the extra flushes cost them little.
dur_outcome rename_durable_at(int dirfd, const char *from, const char *to) {
    int keep = openat(dirfd, to, O_RDONLY | O_CLOEXEC);
    if (renameat(dirfd, from, dirfd, to) != 0) {
        if (keep >= 0) close(keep);
        return DUR_FAILED;
    }
    bool ok = sync_parent_at(dirfd, to) == 0;
    int fd = openat(dirfd, to, O_RDONLY | O_CLOEXEC);
    if (fd < 0 || fsync(fd) != 0) ok = false;
    if (keep >= 0) {
        close(keep);
        if (fd >= 0 && fsync(fd) != 0) ok = false;
    }
    if (fd >= 0) close(fd);
    return ok ? DUR_OK : DUR_UNCONFIRMED;
}

dur_outcome rename_durable(const char *from, const char *to) {
    return rename_durable_at(AT_FDCWD, from, to);
}

dur_outcome mkdir_persist(const char *dir) {
    struct stat st;
    if (q_stat(dir, &st) != 0 && mkdir(dir, 0755) != 0) return DUR_FAILED;
    // Flushed every time: an existing directory may itself be the unconfirmed result of an
    // earlier call.
    if (sync_dir(dir) != 0) return DUR_UNCONFIRMED;
    if (sync_parent_of(dir) != 0) return DUR_UNCONFIRMED;
    return DUR_OK;
}

char *read_whole(const char *path, long *out_len) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    off_t size = lseek(fd, 0, SEEK_END);
    if (size < 0 || size > READ_WHOLE_MAX || lseek(fd, 0, SEEK_SET) != 0) {
        close(fd);
        return nullptr;
    }
    char *buf = static_cast<char *>(malloc((size_t)size + 1));
    if (!buf) {
        close(fd);
        return nullptr;
    }
    long got = 0;
    while (got < (long)size) {
        ssize_t r = read(fd, buf + got, (size_t)((long)size - got));
        if (r <= 0) break;
        got += (long)r;
    }
    close(fd);
    // A file that shrank while it was read would hand out a short, silently cut content.
    if (got < (long)size) {
        free(buf);
        return nullptr;
    }
    buf[size] = 0;
    *out_len = (long)size;
    return buf;
}

int q_stat(const char *path, struct stat *st) {
    memset(st, 0, sizeof *st);
    return stat(path, st) == 0 ? 0 : -1;
}

// Decimal digits ending at end (exclusive), scanning back no further than begin; returns the
// first digit, or null when there is no well-formed number there (no leading zeros: our names
// never carry one).
static const char *digits_before(const char *begin, const char *end, int max_digits) {
    const char *p = end;
    while (p > begin && p[-1] >= '0' && p[-1] <= '9') p--;
    long n = end - p;
    if (n < 1 || n > max_digits) return nullptr;
    if (n > 1 && *p == '0') return nullptr;
    return p;
}

// Length of the target's name inside a temporary name, or 0 when name is not one of ours.
static size_t temp_target_len(const char *name) {
    const char *end = name + strlen(name);
    const char *s = digits_before(name, end, 10);  // sequence number, 32-bit
    if (!s || s == name || s[-1] != '.') return 0;
    const char *p = digits_before(name, s - 1, 19);  // process id
    if (!p || p == name || p[-1] != '.') return 0;
    static const char *const tags[] = {".tmp-dur", ".svk-new"};
    for (const char *tag : tags) {
        size_t tl = strlen(tag);
        const char *t = p - 1 - tl;
        // At least one byte of target name before the tag.
        if (t > name && memcmp(t, tag, tl) == 0) return (size_t)(t - name);
    }
    return 0;
}

int is_temp_name(const char *name) { return temp_target_len(name) > 0; }

// The kernel's own directory record: read with getdents64 directly, since a DIR stream costs
// three more system calls for every directory of the apps tree at each start.
struct dirent64_raw {
    uint64_t ino;
    int64_t off;
    unsigned short reclen;
    unsigned char type;
    char name[];
};

static int remove_in(int dfd, int depth, const char *target) {
    int removed = 0;
    size_t tlen = target ? strlen(target) : 0;
    alignas(8) char buf[4096];
    for (;;) {
        long got = syscall(SYS_getdents64, dfd, buf, sizeof buf);
        if (got <= 0) break;
        for (long pos = 0; pos < got;) {
            const dirent64_raw *e = (const dirent64_raw *)(buf + pos);
            pos += e->reclen;
            const char *name = e->name;
            if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
            // The name and the entry's type decide; a stat per file made start-up cost one system
            // call for every asset on the card. Only a file system that reports no type pays it.
            size_t n = temp_target_len(name);
            bool ours = n > 0 && (!target || (n == tlen && memcmp(name, target, n) == 0));
            unsigned char type = e->type;
            if (type == DT_UNKNOWN && ours) {
                struct stat st;
                if (fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
                if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) continue;
                type = S_ISREG(st.st_mode) ? DT_REG : DT_DIR;
            }
            if (type == DT_REG) {
                if (ours && unlinkat(dfd, name, 0) == 0) removed++;
            } else if ((type == DT_DIR || type == DT_UNKNOWN) && depth > 1) {
                // Never through a symbolic link: a link may lead out of our tree or round in a
                // loop. Without a type, the open itself tells a directory from a file or a link.
                int sub = openat(dfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (sub >= 0) removed += remove_in(sub, depth - 1, target);
            }
        }
    }
    close(dfd);
    return removed;
}

int remove_stale_temps(const char *dir, int depth, const char *target) {
    if (depth < 1) return 0;
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return 0;
    return remove_in(fd, depth, target);
}
