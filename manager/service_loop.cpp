#include "service_loop.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "config.h"
#include "connection.h"
#include "processes.h"
#include "selfupdate.h"
#include "session.h"
#include "text.h"

// Room for the 32 clients the table serves at once and as many more arriving meanwhile: an
// overflowing backlog costs a client a one-second retry of its connect.
static const int LISTEN_BACKLOG = 64;

int try_bind(const char *ip) {
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)(g_port & 0xffff));
    if (inet_pton(AF_INET, ip, &sa.sin_addr) != 1) {
        errno = EINVAL;  // a fixed reason instead of whatever error came last
        return -1;
    }
    // Non-blocking, so that the loop can take every waiting connection and then go on.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Linux gives every accepted socket the listener's no-delay option: set once here, it
    // costs nothing per request.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (bind(fd, (struct sockaddr *)&sa, sizeof sa) < 0 || listen(fd, LISTEN_BACKLOG) < 0) {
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

// One connection per ready listener and pass: a burst is taken over the next passes, each of
// which returns from poll at once, and no accept is spent on finding the backlog empty.
static void accept_one(int lfd) {
    struct sockaddr_in peer;
    socklen_t plen = sizeof peer;
    int c = accept4(lfd, (struct sockaddr *)&peer, &plen, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c >= 0) conn_add(c, ntohl(peer.sin_addr.s_addr));
}

void service_loop(bind_want *want, int nwant) {
    long tick = 0;
    static struct pollfd pfd[SVK_MAX_LISTENERS + CONN_SLOTS];
    int lidx[SVK_MAX_LISTENERS];
    int wait_ms = 1000;
    for (;;) {
        // Listeners are watched only while a slot is free: a full table leaves new
        // connections in the backlog until a deadline or an answer frees one.
        int nl = 0;
        if (conn_free_slots() > 0) {
            for (int i = 0; i < nwant && nl < SVK_MAX_LISTENERS; i++) {
                if (want[i].fd < 0) continue;
                pfd[nl] = {want[i].fd, POLLIN, 0};
                lidx[nl++] = i;
            }
        }
        int nc = conn_poll_set(pfd + nl, CONN_SLOTS);
        // At most a second, as before, and no longer than the next connection's deadline.
        int r = poll(pfd, (nfds_t)(nl + nc), wait_ms < 0 || wait_ms > 1000 ? 1000 : wait_ms);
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
        if (r > 0) {
            conn_serve(pfd + nl, nc);
            for (int j = 0; j < nl; j++)
                if ((pfd[j].revents & POLLIN) && conn_free_slots() > 0)
                    accept_one(want[lidx[j]].fd);
            // Serving connections is what counts as having come up.
            selfupdate_came_up();
        }
        wait_ms = conn_expire();
    }
}
