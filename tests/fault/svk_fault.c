/* svk_fault: an LD_PRELOAD library that makes chosen system calls of a program fail, so tests
 * can check what a crash-safe write leaves on disk when each step of it goes wrong.
 *
 * Environment
 *   SVK_FAULT_RULES  rules, separated by ",":
 *
 *       call[%qual][@text]:n[:result[:times]]
 *
 *     call    which calls the rule watches:
 *               open      open, open64, openat, openat64 (and their fortified forms), creat
 *               write  read  fsync  fdatasync  close  syncfs  lseek  ftruncate
 *               rename    rename, renameat, renameat2
 *               unlink    unlink, unlinkat
 *               mkdir     mkdir, mkdirat
 *               rmdir     rmdir (and unlinkat with AT_REMOVEDIR)
 *               link      link, linkat
 *               stat      stat, lstat, fstatat, statx (and their 64-bit and older __xstat forms);
 *                         fstat of a descriptor is not watched
 *               *         every call above
 *     %qual   only calls of this kind:
 *               dir   on a directory (open with O_DIRECTORY, a descriptor or path of a directory,
 *                     every mkdir and rmdir)
 *               reg   on anything but a directory
 *               excl  open with O_CREAT and O_EXCL
 *               creat open with O_CREAT
 *     @text   only calls whose path contains text (text cannot hold ":" or ","; "a|b" means a
 *             path that contains a or b). The path is
 *             the call's path argument (both paths for rename and link), made absolute against
 *             the working directory or the directory descriptor; for calls on a descriptor it
 *             is the file the descriptor refers to (as /proc/self/fd shows it).
 *     n       the first matching call that fails (1 = the first). Every rule counts every call
 *             that matches it, also calls that another rule made fail.
 *     result  what the failing call does (default EIO):
 *               EIO, ENOSPC, ... or a decimal number: return -1 with that errno, call not made
 *               =K    return K, call not made (write:1:=0 is a write that makes no progress)
 *               ~K    write and read only: make the call with at most K bytes (a short transfer)
 *               KILL  end the process with SIGKILL at the call's entry, as a power cut would
 *                     (the call is not made; the log line is written first)
 *               TRACE make the call as usual and only log it, so that a test can list the calls
 *                     a rule would see before it aims at one of them
 *             close is always really made (the descriptor is gone, as after a real failed
 *             close); only its result is replaced.
 *     times   how many matching calls fail from the nth on (default 1); "*" for all of them.
 *
 *     Examples: "fsync:2:EIO,rename:1:EXDEV"   "write:1:EINTR:3"   "fsync%dir@/data:1:EINVAL"
 *               "rename@svkmgr.new:1:EIO"      "open%excl:1:EEXIST:16"
 *
 *   SVK_FAULT_ARM   a path: rules see (and count) calls only while a file of that name exists,
 *                   so a program's start-up calls can be left out. Unset: always armed.
 *   SVK_FAULT_LOG   a path: every injected failure appends one line "call path result\n"
 *                   (result as written in the rule), so a test can tell that its fault fired.
 *
 * A program built with the address sanitizer needs ASAN_OPTIONS=verify_asan_link_order=0 to
 * start with this library preloaded.
 *
 * Each process counts on its own: a child created by fork starts from its parent's counts, a
 * program started by exec from zero (LD_PRELOAD passes on to it).
 */
/* The hooks define both the plain and the 64-bit names; the project-wide 64-bit offset switch
 * would turn the plain ones into the 64-bit ones and define those twice. */
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

enum kind {
    K_OPEN,
    K_WRITE,
    K_READ,
    K_FSYNC,
    K_FDATASYNC,
    K_CLOSE,
    K_SYNCFS,
    K_LSEEK,
    K_FTRUNCATE,
    K_RENAME,
    K_UNLINK,
    K_MKDIR,
    K_RMDIR,
    K_LINK,
    K_STAT,
    K_COUNT
};
static const char *const kind_names[K_COUNT] = {
    "open",      "write",  "read",   "fsync", "fdatasync", "close", "syncfs", "lseek",
    "ftruncate", "rename", "unlink", "mkdir", "rmdir",     "link",  "stat"};

enum qual { Q_NONE, Q_DIR, Q_REG, Q_EXCL, Q_CREAT };
enum action { A_ERRNO, A_RETURN, A_SHORT, A_KILL, A_TRACE };
#define K_ANY (-2)

struct rule {
    int kind;
    char text[256];
    int qual;
    long nth;
    long times; /* 0: all from nth on */
    int action;
    long value;
    char result_text[32];
    long seen;
};

#define MAX_RULES 32
static struct rule rules[MAX_RULES];
static int nrules;
static int watched[K_COUNT];
static char arm_path[512];
static char log_path[512];
static int inited;
static __thread int busy; /* our own bookkeeping never counts */

/* --- the real calls ------------------------------------------------------------------ */
static int (*r_open)(const char *, int, ...);
static int (*r_open64)(const char *, int, ...);
static int (*r_openat)(int, const char *, int, ...);
static int (*r_openat64)(int, const char *, int, ...);
static int (*r_open_2)(const char *, int);
static int (*r_open64_2)(const char *, int);
static int (*r_openat_2)(int, const char *, int);
static int (*r_openat64_2)(int, const char *, int);
static int (*r_creat)(const char *, mode_t);
static ssize_t (*r_write)(int, const void *, size_t);
static ssize_t (*r_read)(int, void *, size_t);
static int (*r_fsync)(int);
static int (*r_fdatasync)(int);
static int (*r_close)(int);
static int (*r_syncfs)(int);
static off_t (*r_lseek)(int, off_t, int);
static off64_t (*r_lseek64)(int, off64_t, int);
static int (*r_ftruncate)(int, off_t);
static int (*r_ftruncate64)(int, off64_t);
static int (*r_rename)(const char *, const char *);
static int (*r_renameat)(int, const char *, int, const char *);
static int (*r_renameat2)(int, const char *, int, const char *, unsigned int);
static int (*r_unlink)(const char *);
static int (*r_unlinkat)(int, const char *, int);
static int (*r_mkdir)(const char *, mode_t);
static int (*r_mkdirat)(int, const char *, mode_t);
static int (*r_rmdir)(const char *);
static int (*r_link)(const char *, const char *);
static int (*r_linkat)(int, const char *, int, const char *, int);
static int (*r_stat)(const char *, struct stat *);
static int (*r_stat64)(const char *, struct stat64 *);
static int (*r_lstat)(const char *, struct stat *);
static int (*r_lstat64)(const char *, struct stat64 *);
static int (*r_fstatat)(int, const char *, struct stat *, int);
static int (*r_fstatat64)(int, const char *, struct stat64 *, int);
static int (*r_statx)(int, const char *, int, unsigned int, struct statx *);
static int (*r_xstat)(int, const char *, struct stat *);
static int (*r_xstat64)(int, const char *, struct stat64 *);
static int (*r_lxstat)(int, const char *, struct stat *);
static int (*r_lxstat64)(int, const char *, struct stat64 *);
static int (*r_fxstatat)(int, int, const char *, struct stat *, int);
static int (*r_fxstatat64)(int, int, const char *, struct stat64 *, int);

#define REAL(name, sym) (name = (__typeof__(name))dlsym(RTLD_NEXT, sym))

static int errno_of(const char *s) {
    static const struct {
        const char *name;
        int value;
    } names[] = {{"EIO", EIO},       {"ENOSPC", ENOSPC},   {"EINTR", EINTR},
                 {"EINVAL", EINVAL}, {"EXDEV", EXDEV},     {"EEXIST", EEXIST},
                 {"ENOENT", ENOENT}, {"EACCES", EACCES},   {"EPERM", EPERM},
                 {"EROFS", EROFS},   {"EDQUOT", EDQUOT},   {"EBADF", EBADF},
                 {"ENOMEM", ENOMEM}, {"ENOTDIR", ENOTDIR}, {"EISDIR", EISDIR},
                 {"EAGAIN", EAGAIN}, {"EMFILE", EMFILE},   {"ENAMETOOLONG", ENAMETOOLONG},
                 {"EBUSY", EBUSY},   {"EFBIG", EFBIG},     {"ENOTEMPTY", ENOTEMPTY}};
    for (size_t i = 0; i < sizeof names / sizeof names[0]; i++)
        if (strcmp(s, names[i].name) == 0) return names[i].value;
    char *end;
    long v = strtol(s, &end, 10);
    if (*s && !*end && v > 0) return (int)v;
    return -1;
}

static void bad_rule(const char *rule) {
    /* A rule that is silently ignored would make a fault test pass without any fault. */
    char msg[600];
    int n = snprintf(msg, sizeof msg, "svk_fault: bad rule \"%s\" in SVK_FAULT_RULES\n", rule);
    if (n > 0) (void)!r_write(2, msg, (size_t)n < sizeof msg ? (size_t)n : sizeof msg - 1);
    _exit(97);
}

static void parse_rule(char *s) {
    if (nrules == MAX_RULES) bad_rule(s);
    char whole[300];
    snprintf(whole, sizeof whole, "%s", s);
    struct rule *r = &rules[nrules];
    memset(r, 0, sizeof *r);
    r->action = A_ERRNO;
    r->value = EIO;
    r->times = 1;
    snprintf(r->result_text, sizeof r->result_text, "EIO");

    char *fields[4] = {0};
    int nf = 0;
    for (char *p = s; nf < 4;) {
        fields[nf++] = p;
        char *c = strchr(p, ':');
        if (!c) break;
        *c = 0;
        p = c + 1;
    }
    if (nf < 2) bad_rule(whole);

    char *head = fields[0];
    char *at = strchr(head, '@');
    if (at) {
        *at = 0;
        if (strlen(at + 1) >= sizeof r->text || !at[1]) bad_rule(whole);
        strcpy(r->text, at + 1);
    }
    char *pct = strchr(head, '%');
    if (pct) {
        *pct = 0;
        const char *q = pct + 1;
        if (strcmp(q, "dir") == 0) r->qual = Q_DIR;
        else if (strcmp(q, "reg") == 0) r->qual = Q_REG;
        else if (strcmp(q, "excl") == 0) r->qual = Q_EXCL;
        else if (strcmp(q, "creat") == 0) r->qual = Q_CREAT;
        else bad_rule(whole);
    }
    r->kind = -1;
    for (int k = 0; k < K_COUNT; k++)
        if (strcmp(head, kind_names[k]) == 0) r->kind = k;
    if (strcmp(head, "*") == 0) r->kind = K_ANY;
    if (r->kind == -1) bad_rule(whole);

    char *end;
    r->nth = strtol(fields[1], &end, 10);
    if (!*fields[1] || *end || r->nth < 1) bad_rule(whole);

    if (nf >= 3 && *fields[2]) {
        const char *res = fields[2];
        snprintf(r->result_text, sizeof r->result_text, "%s", res);
        if (strcmp(res, "KILL") == 0) {
            r->action = A_KILL;
        } else if (strcmp(res, "TRACE") == 0) {
            r->action = A_TRACE;
        } else if (res[0] == '=' || res[0] == '~') {
            r->action = res[0] == '=' ? A_RETURN : A_SHORT;
            r->value = strtol(res + 1, &end, 10);
            if (!res[1] || *end) bad_rule(whole);
            if (r->action == A_SHORT && ((r->kind != K_WRITE && r->kind != K_READ) || r->value < 0))
                bad_rule(whole);
        } else {
            int e = errno_of(res);
            if (e < 0) bad_rule(whole);
            r->value = e;
        }
    }
    if (nf >= 4) {
        if (strcmp(fields[3], "*") == 0) r->times = 0;
        else {
            r->times = strtol(fields[3], &end, 10);
            if (!*fields[3] || *end || r->times < 1) bad_rule(whole);
        }
    }
    if (r->kind == K_ANY)
        for (int k = 0; k < K_COUNT; k++) watched[k] = 1;
    else watched[r->kind] = 1;
    nrules++;
}

static void init(void) {
    if (inited) return;
    inited = 1;
    REAL(r_open, "open");
    REAL(r_open64, "open64");
    REAL(r_openat, "openat");
    REAL(r_openat64, "openat64");
    REAL(r_open_2, "__open_2");
    REAL(r_open64_2, "__open64_2");
    REAL(r_openat_2, "__openat_2");
    REAL(r_openat64_2, "__openat64_2");
    REAL(r_creat, "creat");
    REAL(r_write, "write");
    REAL(r_read, "read");
    REAL(r_fsync, "fsync");
    REAL(r_fdatasync, "fdatasync");
    REAL(r_close, "close");
    REAL(r_syncfs, "syncfs");
    REAL(r_lseek, "lseek");
    REAL(r_lseek64, "lseek64");
    REAL(r_ftruncate, "ftruncate");
    REAL(r_ftruncate64, "ftruncate64");
    REAL(r_rename, "rename");
    REAL(r_renameat, "renameat");
    REAL(r_renameat2, "renameat2");
    REAL(r_unlink, "unlink");
    REAL(r_unlinkat, "unlinkat");
    REAL(r_mkdir, "mkdir");
    REAL(r_mkdirat, "mkdirat");
    REAL(r_rmdir, "rmdir");
    REAL(r_link, "link");
    REAL(r_linkat, "linkat");
    REAL(r_stat, "stat");
    REAL(r_stat64, "stat64");
    REAL(r_lstat, "lstat");
    REAL(r_lstat64, "lstat64");
    REAL(r_fstatat, "fstatat");
    REAL(r_fstatat64, "fstatat64");
    REAL(r_statx, "statx");
    REAL(r_xstat, "__xstat");
    REAL(r_xstat64, "__xstat64");
    REAL(r_lxstat, "__lxstat");
    REAL(r_lxstat64, "__lxstat64");
    REAL(r_fxstatat, "__fxstatat");
    REAL(r_fxstatat64, "__fxstatat64");

    const char *a = getenv("SVK_FAULT_ARM");
    if (a) snprintf(arm_path, sizeof arm_path, "%s", a);
    const char *l = getenv("SVK_FAULT_LOG");
    if (l) snprintf(log_path, sizeof log_path, "%s", l);
    const char *rules = getenv("SVK_FAULT_RULES");
    if (rules && *rules) {
        size_t n = strlen(rules);
        char *copy = malloc(n + 1);
        if (!copy) return;
        memcpy(copy, rules, n + 1);
        char *save = NULL;
        for (char *tok = strtok_r(copy, ",", &save); tok; tok = strtok_r(NULL, ",", &save))
            if (*tok) parse_rule(tok);
        free(copy);
    }
}

__attribute__((constructor)) static void svk_fault_init(void) { init(); }

/* --- matching ------------------------------------------------------------------------ */
struct call {
    int kind;
    int fd;         /* descriptor calls */
    int dirfd;      /* path calls */
    const char *p1; /* path calls */
    const char *p2; /* second path of rename and link */
    int dirfd2;
    int flags; /* open flags */
};

static void abs_path(int dirfd, const char *p, char *out, size_t n) {
    if (!p) {
        out[0] = 0;
        return;
    }
    if (p[0] == '/') {
        snprintf(out, n, "%s", p);
        return;
    }
    char base[4096];
    base[0] = 0;
    if (dirfd == AT_FDCWD) {
        if (!getcwd(base, sizeof base)) base[0] = 0;
    } else {
        char link[64];
        snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
        ssize_t k = readlink(link, base, sizeof base - 1);
        base[k > 0 ? k : 0] = 0;
    }
    snprintf(out, n, "%s/%s", base, p);
}

static void fd_path(int fd, char *out, size_t n) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t k = readlink(link, out, n - 1);
    out[k > 0 ? k : 0] = 0;
}

static int is_dir(const struct call *c) {
    struct stat st;
    switch (c->kind) {
    case K_MKDIR:
    case K_RMDIR: return 1;
    case K_OPEN:
        if (c->flags & O_DIRECTORY) return 1;
        return r_fstatat(c->dirfd, c->p1, &st, 0) == 0 && S_ISDIR(st.st_mode);
    case K_RENAME:
    case K_UNLINK:
    case K_LINK:
        return r_fstatat(c->dirfd, c->p1, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    default: return fstat(c->fd, &st) == 0 && S_ISDIR(st.st_mode);
    }
}

static int armed(void) { return !arm_path[0] || access(arm_path, F_OK) == 0; }

static void log_fault(const struct rule *r, int kind, const char *path) {
    if (!log_path[0]) return;
    char line[4500];
    int n = snprintf(line, sizeof line, "%s %s %s\n", kind_names[kind], path[0] ? path : "-",
                     r->result_text);
    if (n < 0) return;
    if ((size_t)n >= sizeof line) n = sizeof line - 1;
    int fd = r_open(log_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    (void)!r_write(fd, line, (size_t)n);
    r_close(fd);
}

static int text_matches(const char *text, const char *path, const char *path2) {
    if (!text[0]) return 1;
    char alt[256];
    for (const char *p = text;;) {
        const char *bar = strchr(p, '|');
        size_t n = bar ? (size_t)(bar - p) : strlen(p);
        memcpy(alt, p, n);
        alt[n] = 0;
        if (n && (strstr(path, alt) || strstr(path2, alt))) return 1;
        if (!bar) return 0;
        p = bar + 1;
    }
}

/* The rule that makes this call fail, or null. Counts the call for every rule it matches. */
static const struct rule *check(const struct call *c) {
    init();
    if (busy || !watched[c->kind]) return NULL;
    busy = 1;
    const struct rule *fire = NULL;
    int saved = errno;
    if (armed()) {
        char path[4096], path2[4096];
        path[0] = path2[0] = 0;
        int have_paths = 0, dir = -1;
        for (int i = 0; i < nrules; i++) {
            struct rule *r = &rules[i];
            if (r->kind != c->kind && r->kind != K_ANY) continue;
            if (r->qual == Q_EXCL && (c->flags & (O_CREAT | O_EXCL)) != (O_CREAT | O_EXCL))
                continue;
            if (r->qual == Q_CREAT && !(c->flags & O_CREAT)) continue;
            if (r->qual == Q_DIR || r->qual == Q_REG) {
                if (dir < 0) dir = is_dir(c);
                if ((r->qual == Q_DIR) != dir) continue;
            }
            if (!have_paths) {
                have_paths = 1;
                if (c->p1) abs_path(c->dirfd, c->p1, path, sizeof path);
                else if (c->fd >= 0) fd_path(c->fd, path, sizeof path);
                if (c->p2) abs_path(c->dirfd2, c->p2, path2, sizeof path2);
            }
            if (!text_matches(r->text, path, path2)) continue;
            r->seen++;
            if (!fire && r->seen >= r->nth && (r->times == 0 || r->seen < r->nth + r->times)) {
                log_fault(r, c->kind, path);
                if (r->action == A_KILL) raise(SIGKILL);
                if (r->action != A_TRACE) fire = r;
            }
        }
    }
    errno = saved;
    busy = 0;
    return fire;
}

/* Result of a call that does not happen. */
static long failed(const struct rule *r) {
    if (r->action == A_RETURN) return r->value;
    errno = (int)r->value;
    return -1;
}

#define CALL_FD(k, d) struct call c = {k, d, AT_FDCWD, NULL, NULL, AT_FDCWD, 0}
#define CALL_PATH(k, dfd, p, fl) struct call c = {k, -1, dfd, p, NULL, AT_FDCWD, fl}
#define CALL_2PATH(k, d1, a, d2, b) struct call c = {k, -1, d1, a, b, d2, 0}

/* --- open ---------------------------------------------------------------------------- */
static mode_t mode_arg(int flags, va_list ap) {
    return (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(ap, int) : 0;
}

#define OPEN_HOOK(name, real)                  \
    int name(const char *p, int flags, ...) {  \
        va_list ap;                            \
        va_start(ap, flags);                   \
        mode_t m = mode_arg(flags, ap);        \
        va_end(ap);                            \
        CALL_PATH(K_OPEN, AT_FDCWD, p, flags); \
        const struct rule *r = check(&c);      \
        if (r) return (int)failed(r);          \
        return real(p, flags, m);              \
    }
OPEN_HOOK(open, r_open)
OPEN_HOOK(open64, r_open64)

#define OPENAT_HOOK(name, real)                        \
    int name(int dfd, const char *p, int flags, ...) { \
        va_list ap;                                    \
        va_start(ap, flags);                           \
        mode_t m = mode_arg(flags, ap);                \
        va_end(ap);                                    \
        CALL_PATH(K_OPEN, dfd, p, flags);              \
        const struct rule *r = check(&c);              \
        if (r) return (int)failed(r);                  \
        return real(dfd, p, flags, m);                 \
    }
OPENAT_HOOK(openat, r_openat)
OPENAT_HOOK(openat64, r_openat64)

int __open_2(const char *p, int flags) {
    CALL_PATH(K_OPEN, AT_FDCWD, p, flags);
    const struct rule *r = check(&c);
    return r ? (int)failed(r) : r_open_2(p, flags);
}
int __open64_2(const char *p, int flags) {
    CALL_PATH(K_OPEN, AT_FDCWD, p, flags);
    const struct rule *r = check(&c);
    return r ? (int)failed(r) : r_open64_2(p, flags);
}
int __openat_2(int dfd, const char *p, int flags) {
    CALL_PATH(K_OPEN, dfd, p, flags);
    const struct rule *r = check(&c);
    return r ? (int)failed(r) : r_openat_2(dfd, p, flags);
}
int __openat64_2(int dfd, const char *p, int flags) {
    CALL_PATH(K_OPEN, dfd, p, flags);
    const struct rule *r = check(&c);
    return r ? (int)failed(r) : r_openat64_2(dfd, p, flags);
}
int creat(const char *p, mode_t m) {
    CALL_PATH(K_OPEN, AT_FDCWD, p, O_CREAT | O_WRONLY | O_TRUNC);
    const struct rule *r = check(&c);
    return r ? (int)failed(r) : r_creat(p, m);
}

/* --- descriptor calls ---------------------------------------------------------------- */
ssize_t write(int fd, const void *b, size_t n) {
    CALL_FD(K_WRITE, fd);
    const struct rule *r = check(&c);
    if (!r) return r_write(fd, b, n);
    if (r->action == A_SHORT) return r_write(fd, b, n < (size_t)r->value ? n : (size_t)r->value);
    return (ssize_t)failed(r);
}

ssize_t read(int fd, void *b, size_t n) {
    CALL_FD(K_READ, fd);
    const struct rule *r = check(&c);
    if (!r) return r_read(fd, b, n);
    if (r->action == A_SHORT) return r_read(fd, b, n < (size_t)r->value ? n : (size_t)r->value);
    return (ssize_t)failed(r);
}

#define FD_HOOK(name, kind, real)             \
    int name(int fd) {                        \
        CALL_FD(kind, fd);                    \
        const struct rule *r = check(&c);     \
        return r ? (int)failed(r) : real(fd); \
    }
FD_HOOK(fsync, K_FSYNC, r_fsync)
FD_HOOK(fdatasync, K_FDATASYNC, r_fdatasync)
FD_HOOK(syncfs, K_SYNCFS, r_syncfs)

int close(int fd) {
    CALL_FD(K_CLOSE, fd);
    const struct rule *r = check(&c);
    int res = r_close(fd);
    return r ? (int)failed(r) : res;
}

off_t lseek(int fd, off_t off, int whence) {
    CALL_FD(K_LSEEK, fd);
    const struct rule *r = check(&c);
    return r ? (off_t)failed(r) : r_lseek(fd, off, whence);
}
off64_t lseek64(int fd, off64_t off, int whence) {
    CALL_FD(K_LSEEK, fd);
    const struct rule *r = check(&c);
    return r ? (off64_t)failed(r) : r_lseek64(fd, off, whence);
}
int ftruncate(int fd, off_t len) {
    CALL_FD(K_FTRUNCATE, fd);
    const struct rule *r = check(&c);
    return r ? (int)failed(r) : r_ftruncate(fd, len);
}
int ftruncate64(int fd, off64_t len) {
    CALL_FD(K_FTRUNCATE, fd);
    const struct rule *r = check(&c);
    return r ? (int)failed(r) : r_ftruncate64(fd, len);
}

/* --- path calls ---------------------------------------------------------------------- */
int rename(const char *a, const char *b) {
    CALL_2PATH(K_RENAME, AT_FDCWD, a, AT_FDCWD, b);
    const struct rule *r = check(&c);
    return r ? (int)failed(r) : r_rename(a, b);
}
int renameat(int da, const char *a, int db, const char *b) {
    CALL_2PATH(K_RENAME, da, a, db, b);
    const struct rule *r = check(&c);
    return r ? (int)failed(r) : r_renameat(da, a, db, b);
}
int renameat2(int da, const char *a, int db, const char *b, unsigned int fl) {
    CALL_2PATH(K_RENAME, da, a, db, b);
    const struct rule *r = check(&c);
    if (r) return (int)failed(r);
    if (!r_renameat2) {
        errno = ENOSYS;
        return -1;
    }
    return r_renameat2(da, a, db, b, fl);
}
int link(const char *a, const char *b) {
    CALL_2PATH(K_LINK, AT_FDCWD, a, AT_FDCWD, b);
    const struct rule *r = check(&c);
    return r ? (int)failed(r) : r_link(a, b);
}
int linkat(int da, const char *a, int db, const char *b, int fl) {
    CALL_2PATH(K_LINK, da, a, db, b);
    const struct rule *r = check(&c);
    return r ? (int)failed(r) : r_linkat(da, a, db, b, fl);
}
int unlink(const char *p) {
    CALL_PATH(K_UNLINK, AT_FDCWD, p, 0);
    const struct rule *r = check(&c);
    return r ? (int)failed(r) : r_unlink(p);
}
int unlinkat(int dfd, const char *p, int fl) {
    CALL_PATH((fl & AT_REMOVEDIR) ? K_RMDIR : K_UNLINK, dfd, p, 0);
    const struct rule *r = check(&c);
    return r ? (int)failed(r) : r_unlinkat(dfd, p, fl);
}
int rmdir(const char *p) {
    CALL_PATH(K_RMDIR, AT_FDCWD, p, 0);
    const struct rule *r = check(&c);
    return r ? (int)failed(r) : r_rmdir(p);
}
int mkdir(const char *p, mode_t m) {
    CALL_PATH(K_MKDIR, AT_FDCWD, p, 0);
    const struct rule *r = check(&c);
    return r ? (int)failed(r) : r_mkdir(p, m);
}
int mkdirat(int dfd, const char *p, mode_t m) {
    CALL_PATH(K_MKDIR, dfd, p, 0);
    const struct rule *r = check(&c);
    return r ? (int)failed(r) : r_mkdirat(dfd, p, m);
}

/* --- stat ---------------------------------------------------------------------------- */
/* A call that is not available in this C library fails as the kernel would without it. */
#define STAT_CALL(real, ...) ((real) ? (real)(__VA_ARGS__) : (errno = ENOSYS, -1))
#define STAT_HOOK(name, st_t, real)                         \
    int name(const char *p, st_t *st) {                     \
        CALL_PATH(K_STAT, AT_FDCWD, p, 0);                  \
        const struct rule *r = check(&c);                   \
        return r ? (int)failed(r) : STAT_CALL(real, p, st); \
    }
STAT_HOOK(stat, struct stat, r_stat)
STAT_HOOK(stat64, struct stat64, r_stat64)
STAT_HOOK(lstat, struct stat, r_lstat)
STAT_HOOK(lstat64, struct stat64, r_lstat64)

#define FSTATAT_HOOK(name, st_t, real)                               \
    int name(int dfd, const char *p, st_t *st, int fl) {             \
        CALL_PATH(K_STAT, dfd, p, 0);                                \
        const struct rule *r = check(&c);                            \
        return r ? (int)failed(r) : STAT_CALL(real, dfd, p, st, fl); \
    }
FSTATAT_HOOK(fstatat, struct stat, r_fstatat)
FSTATAT_HOOK(fstatat64, struct stat64, r_fstatat64)

int statx(int dfd, const char *p, int fl, unsigned int mask, struct statx *st) {
    CALL_PATH(K_STAT, dfd, p, 0);
    const struct rule *r = check(&c);
    return r ? (int)failed(r) : STAT_CALL(r_statx, dfd, p, fl, mask, st);
}

#define XSTAT_HOOK(name, st_t, real)                             \
    int name(int ver, const char *p, st_t *st) {                 \
        CALL_PATH(K_STAT, AT_FDCWD, p, 0);                       \
        const struct rule *r = check(&c);                        \
        return r ? (int)failed(r) : STAT_CALL(real, ver, p, st); \
    }
XSTAT_HOOK(__xstat, struct stat, r_xstat)
XSTAT_HOOK(__xstat64, struct stat64, r_xstat64)
XSTAT_HOOK(__lxstat, struct stat, r_lxstat)
XSTAT_HOOK(__lxstat64, struct stat64, r_lxstat64)

#define FXSTATAT_HOOK(name, st_t, real)                                   \
    int name(int ver, int dfd, const char *p, st_t *st, int fl) {         \
        CALL_PATH(K_STAT, dfd, p, 0);                                     \
        const struct rule *r = check(&c);                                 \
        return r ? (int)failed(r) : STAT_CALL(real, ver, dfd, p, st, fl); \
    }
FXSTATAT_HOOK(__fxstatat, struct stat, r_fxstatat)
FXSTATAT_HOOK(__fxstatat64, struct stat64, r_fxstatat64)
