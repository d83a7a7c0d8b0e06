#include "service_loop.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/select.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include "config.h"
#include "dispatch.h"
#include "session.h"

void qlog(const char *fmt, ...) {
    int fd = open(SVK_MANAGER_LOG, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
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
    int fd = open(SVK_MANAGER_LOG, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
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

int try_bind(const char *ip) {
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)(g_port & 0xffff));
    if (inet_pton(AF_INET, ip, &sa.sin_addr) != 1) {
        errno = EINVAL;  // a fixed reason instead of whatever error came last
        return -1;
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, (struct sockaddr *)&sa, sizeof sa) < 0 || listen(fd, 8) < 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

int build_listeners(bind_want *want, int max) {
    int n = 0;
    if (g_bind_explicit[0]) {
        char copy[sizeof g_bind_explicit];
        svk_copy(copy, sizeof copy, g_bind_explicit);
        char *save = nullptr;
        for (char *tok = strtok_r(copy, ",", &save); tok && n < max;
             tok = strtok_r(nullptr, ",", &save)) {
            svk_copy(want[n].ip, sizeof want[n].ip, tok);
            want[n].fd = -1;
            n++;
        }
        return n;
    }
    static const char *const defaults[] = {"127.0.0.1", "192.168.42.1"};
    for (const char *ip : defaults) {
        if (n >= max) break;
        svk_copy(want[n].ip, sizeof want[n].ip, ip);
        want[n].fd = -1;
        n++;
    }
    return n;
}

void service_loop(bind_want *want, int nwant) {
    long tick = 0;
    for (;;) {
        fd_set rd;
        FD_ZERO(&rd);
        int maxfd = -1;
        for (int i = 0; i < nwant; i++) {
            if (want[i].fd < 0) continue;
            FD_SET(want[i].fd, &rd);
            if (want[i].fd > maxfd) maxfd = want[i].fd;
        }
        struct timeval tv = {1, 0};
        int r = select(maxfd + 1, &rd, nullptr, nullptr, &tv);
        tick++;
        if (tick % 5 == 0) {
            for (int i = 0; i < nwant; i++) {
                if (want[i].fd >= 0) continue;
                want[i].fd = try_bind(want[i].ip);
                if (want[i].fd >= 0) {
                    printf("svkmgr: listening on %s:%d\n", want[i].ip, g_port);
                    fflush(stdout);
                }
            }
            sess_sweep();
        }
        if (r <= 0) continue;
        for (int i = 0; i < nwant; i++) {
            if (want[i].fd < 0 || !FD_ISSET(want[i].fd, &rd)) continue;
            struct sockaddr_in peer;
            socklen_t plen = sizeof peer;
            int c = accept4(want[i].fd, (struct sockaddr *)&peer, &plen, SOCK_CLOEXEC);
            if (c < 0) continue;
            handle_client(c, ntohl(peer.sin_addr.s_addr));
        }
    }
}
