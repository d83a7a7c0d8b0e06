#include "manager_log.h"

#include "log_cap.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

// The manager log, opened for appending; never through a link, which an app running as our
// user could plant in its place to have our lines (and an app's start) written over some other
// file. The link itself is ours to remove: the log lives in our run-time directory.
static int open_log(void) {
    const int flags = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
    int fd = open(SVK_MANAGER_LOG, flags, 0600);
    if (fd < 0 && errno == ELOOP && unlink(SVK_MANAGER_LOG) == 0)
        fd = open(SVK_MANAGER_LOG, flags | O_EXCL, 0600);
    return fd;
}

void qlog(const char *fmt, ...) {
    int fd = open_log();
    if (fd < 0) return;
    // Capped like the apps' logs: the run-time directory is memory on the goggles.
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_size >= SVK_LOG_CAP) {
        close(fd);
        log_shift(SVK_MANAGER_LOG);
        fd = open_log();
        if (fd < 0) return;
    }
    va_list ap;
    va_start(ap, fmt);
    char *msg = nullptr;
    int n = vasprintf(&msg, fmt, ap);
    va_end(ap);
    if (n >= 0) {
        char head[32];
        int h = snprintf(head, sizeof head, "[%lld] ", (long long)svk_now());
        // One gathered write per line, so concurrent appenders never split a line.
        struct iovec iov[3] = {{head, (size_t)h}, {msg, (size_t)n}, {(void *)"\n", 1}};
        (void)!writev(fd, iov, 3);
        free(msg);
    }
    close(fd);
}

// Only calls that are safe in a signal handler: no stdio, no allocation.
static size_t put_dec(char *p, long long v) {
    char tmp[24];
    size_t n = 0;
    bool neg = v < 0;
    unsigned long long u = neg ? 0ULL - (unsigned long long)v : (unsigned long long)v;
    do {
        tmp[n++] = (char)('0' + u % 10);
        u /= 10;
    } while (u);
    size_t k = 0;
    if (neg) p[k++] = '-';
    while (n) p[k++] = tmp[--n];
    return k;
}

void on_fatal(int sig) {
    int fd = open(SVK_MANAGER_LOG, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        char line[96];
        size_t n = 0;
        line[n++] = '[';
        n += put_dec(line + n, (long long)time(nullptr));
        memcpy(line + n, "] FATAL signal ", 15);
        n += 15;
        n += put_dec(line + n, sig);
        line[n++] = '\n';
        (void)!write(fd, line, n);
        close(fd);
    }
    _exit(99);
}

void install_fatal_handlers(void) {
    static char alt_stack[32768];
    stack_t ss;
    memset(&ss, 0, sizeof ss);
    ss.ss_sp = alt_stack;
    ss.ss_size = sizeof alt_stack;
    sigaltstack(&ss, nullptr);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = on_fatal;
    sa.sa_flags = SA_RESTART | SA_ONSTACK;
    sigaction(SIGSEGV, &sa, nullptr);
    sigaction(SIGBUS, &sa, nullptr);
}
