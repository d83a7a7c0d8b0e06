#include "service_loop.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include "config.h"
#include "dispatch.h"
#include "processes.h"
#include "selfupdate.h"
#include "session.h"
#include "text.h"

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
        // An app's end cuts the wait short; it is logged and its restart scheduled here.
        apps_supervise();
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
        if (svk_now() - g_start >= SELFUPDATE_UP_AFTER_S) selfupdate_came_up();
        if (r <= 0) continue;
        for (int i = 0; i < nwant; i++) {
            if (want[i].fd < 0 || !FD_ISSET(want[i].fd, &rd)) continue;
            struct sockaddr_in peer;
            socklen_t plen = sizeof peer;
            int c = accept4(want[i].fd, (struct sockaddr *)&peer, &plen, SOCK_CLOEXEC);
            if (c < 0) continue;
            handle_client(c, ntohl(peer.sin_addr.s_addr));
            selfupdate_came_up();
        }
    }
}
