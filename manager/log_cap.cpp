#include "log_cap.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

void log_older_path(char *out, size_t len, const char *path) { snprintf(out, len, "%s.1", path); }

void log_shift(const char *path) {
    char older[512], fresh[512];
    log_older_path(older, sizeof older, path);
    snprintf(fresh, sizeof fresh, "%s.new", path);
    unlink(older);
    // The full file gets its second name first and a fresh one replaces it in one rename, so
    // a reader never finds the log missing.
    if (link(path, older) == 0) {
        int fd = open(fresh, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) {
            close(fd);
            if (rename(fresh, path) == 0) return;
            unlink(fresh);
        }
    }
    rename(path, older);
}

void log_drain(int in, int out, const char *path) {
    struct stat st;
    long size = fstat(out, &st) == 0 ? (long)st.st_size : 0;
    char buf[4096];
    for (;;) {
        ssize_t n = read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (size > 0 && size + n > SVK_LOG_CAP) {
            if (out >= 0) close(out);
            log_shift(path);
            // A link planted in place of the log must not redirect the app's output.
            out = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
            size = 0;
        }
        // Without a log the output is still read, so the app never blocks on a full pipe.
        if (out < 0) continue;
        for (ssize_t off = 0; off < n;) {
            ssize_t w = write(out, buf + off, (size_t)(n - off));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) break;
            off += w;
        }
        size += n;
    }
    _exit(0);
}
