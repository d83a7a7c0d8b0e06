// The request reader, fed through a socket exactly as a client would send the bytes.
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "http_request.h"

static void check(bool ok) {
    if (!ok) abort();
}

// The reader takes its body limits from its caller; a two-level rule like the manager's keeps
// both refusal paths reachable.
static long body_limit(const char *path) {
    return strncmp(path, "/api/upload", 11) == 0 ? SVK_BODY_MAX_LONG : SVK_BODY_MAX_SMALL;
}

static bool terminated(const char *s, size_t size) { return memchr(s, 0, size) != nullptr; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
    int big = 1 << 20;
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    fcntl(sv[1], F_SETFL, O_NONBLOCK);
    size_t off = 0;
    while (off < size) {
        ssize_t n = send(sv[1], data + off, size - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += (size_t)n;
    }
    shutdown(sv[1], SHUT_WR);
    struct timeval tv = {2, 0};
    setsockopt(sv[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    httpreq rq;
    memset(&rq, 0, sizeof rq);
    rq.fd = sv[0];
    read_outcome out = read_request(&rq, body_limit);
    check(out >= REQ_ACCEPTED && out <= REQ_BAD_HOST);
    check(terminated(rq.method, sizeof rq.method) && terminated(rq.url, sizeof rq.url) &&
          terminated(rq.path, sizeof rq.path) && terminated(rq.cookie, sizeof rq.cookie) &&
          terminated(rq.csrf_hdr, sizeof rq.csrf_hdr));
    if (out == REQ_ACCEPTED) {
        check(rq.rawhdr != nullptr && rq.method[0] != 0 && rq.url[0] != 0);
        // The path is the URL up to its first "?".
        size_t pl = strlen(rq.path);
        check(strncmp(rq.url, rq.path, pl) == 0 && (rq.url[pl] == 0 || rq.url[pl] == '?'));
        check(strchr(rq.path, '?') == nullptr);
        check(rq.clen >= 0);
        if (rq.clen > 0) {
            check(rq.body != nullptr && rq.blen == rq.clen && rq.body[rq.blen] == 0);
        } else {
            check(rq.body == nullptr && rq.blen == 0);
        }
        char v[64];
        http_header(rq.rawhdr, "Host", v, sizeof v);
        http_header(rq.rawhdr, "", v, 1);
    } else {
        check(rq.body == nullptr);
    }
    free(rq.body);
    close(sv[0]);
    close(sv[1]);
    return 0;
}
