#include "connection.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include "dispatch.h"
#include "http_request.h"
#include "http_response.h"

namespace {

enum cstate { C_FREE = 0, C_HEAD, C_BODY, C_STREAM, C_SEND, C_LINGER };

struct conn {
    cstate st;
    int fd;
    int64_t deadline;  // monotonic milliseconds
    size_t held;       // header bytes in this slot's buffer
    head_scan scan;
    httpreq rq;
    pending pend;
    body_sink sink;
    size_t body_got;  // small body: bytes in rq.body so far
    char *out;        // the part of the answer the socket did not take at once
    size_t out_len, out_off;
    bool linger_after;
    long drained;
};

conn slots[CONN_SLOTS];
// Header blocks, one per slot: untouched pages of an unused slot take no memory.
char heads[CONN_SLOTS][SVK_HDR_MAX + 1];
int polled[CONN_SLOTS];
int npolled;

// Raw bodies pass through one buffer on their way to the card: large writes, little memory.
// It exists only while a body streams, so an idle manager holds none of it.
const size_t STREAM_BUF = 256 * 1024;
char *stream_buf;
int streams;

// After an answer that left request bytes unread (a refusal while the client still sends), the
// socket is half-closed and drained for this long, at most this much: closing with unread bytes
// would reset the connection and could throw the answer away before the client reads it. The
// drain blocks nobody, so it may last long enough for a client on a slow link to finish sending.
const int64_t LINGER_MS = 5000;
const long LINGER_MAX_BYTES = 64L * 1024 * 1024;

int64_t now_ms() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

int64_t transfer_deadline(size_t bytes) {
    return now_ms() + CONN_GRACE_MS + (int64_t)(bytes * 1000 / CONN_LEAST_RATE);
}

bool stream_acquire() {
    if (!stream_buf) {
        void *p =
            mmap(nullptr, STREAM_BUF, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return false;
        stream_buf = (char *)p;
    }
    streams++;
    return true;
}

void stream_release() {
    if (--streams > 0) return;
    munmap(stream_buf, STREAM_BUF);
    stream_buf = nullptr;
}

void release(conn *c) {
    if (c->st == C_STREAM) {
        durable_drop(&c->sink.file);
        stream_release();
    }
    free(c->rq.body);
    c->rq.body = nullptr;
    free(c->out);
    c->out = nullptr;
    close(c->fd);
    c->st = C_FREE;
}

conn *conn_of(int fd) {
    for (conn &c : slots)
        if (c.st != C_FREE && c.fd == fd) return &c;
    return nullptr;
}

// Keeps what the socket did not take, for on_send to finish while others are served.
void defer_answer(int fd, const struct iovec *rest, int n) {
    conn *c = conn_of(fd);
    if (!c) return;
    size_t add = 0;
    for (int i = 0; i < n; i++) add += rest[i].iov_len;
    char *grown = (char *)realloc(c->out, c->out_len + add);
    if (!grown) return;  // the answer ends here, as it would on a broken connection
    c->out = grown;
    for (int i = 0; i < n; i++) {
        memcpy(c->out + c->out_len, rest[i].iov_base, rest[i].iov_len);
        c->out_len += rest[i].iov_len;
    }
}

bool unread_bytes(int fd) {
    int n = 0;
    return ioctl(fd, FIONREAD, &n) == 0 && n > 0;
}

void start_linger(conn *c) {
    shutdown(c->fd, SHUT_WR);
    c->st = C_LINGER;
    c->drained = 0;
    c->deadline = now_ms() + LINGER_MS;
}

void answer_sent(conn *c) {
    free(c->out);
    c->out = nullptr;
    c->out_len = c->out_off = 0;
    if (c->linger_after || unread_bytes(c->fd)) start_linger(c);
    else release(c);
}

// The request has been answered (or the answer begun): send the rest, then linger or close.
void answered(conn *c, bool linger) {
    free(c->rq.body);
    c->rq.body = nullptr;
    c->linger_after = linger;
    if (c->out_off < c->out_len) {
        c->st = C_SEND;
        c->deadline = transfer_deadline(c->out_len);
        return;
    }
    answer_sent(c);
}

void refuse(conn *c, read_outcome why) {
    const char *text = refusal_text(why);
    if (!text) {
        release(c);
        return;
    }
    send_text(c->fd, 400, text);
    answered(c, true);
}

void body_complete(conn *c) {
    c->rq.body[c->body_got] = 0;
    c->rq.blen = (int32_t)c->body_got;
    dispatch_body(&c->rq, &c->pend);
    answered(c, false);
}

void stream_complete(conn *c) {
    c->rq.blen = (int32_t)c->sink.got;
    dispatch_stream_end(&c->rq, &c->pend, &c->sink);
    stream_release();
    c->st = C_SEND;  // no longer streaming: release must not drop the finished file again
    answered(c, false);
}

// A body that stopped before its announced length (peer closed, deadline): never dispatched,
// so a cut upload cannot replace a good file; its temporary file goes.
void body_short(conn *c) {
    if (c->st == C_STREAM) {
        durable_drop(&c->sink.file);
        stream_release();
    }
    c->st = C_SEND;
    refuse(c, REQ_SHORT_BODY);
}

// The body is wanted: a client that holds it back until told (HTTP/1.1 "Expect: 100-continue")
// hears so only now, after the gates passed, never for a request refused from its header.
void invite_body(conn *c) {
    static const char CONTINUE[] = "HTTP/1.1 100 Continue\r\n\r\n";
    if (http_expects_continue(c->rq.rawhdr))
        (void)!send(c->fd, CONTINUE, sizeof CONTINUE - 1, MSG_NOSIGNAL);
}

void head_complete(conn *c, char *buf, char *blank) {
    char *body_start = blank + 4;
    size_t body_held = c->held - (size_t)(body_start - buf);
    read_outcome got = parse_head(&c->rq, buf, blank, route_body_limit);
    if (got != REQ_ACCEPTED) {
        refuse(c, got);
        return;
    }
    size_t clen = (size_t)c->rq.clen;
    if (body_held > clen) body_held = clen;  // bytes beyond the announced length are ignored
    switch (dispatch_head(&c->rq, &c->pend, &c->sink)) {
    case HEAD_ANSWERED: answered(c, body_held < clen); return;
    case HEAD_BODY:
        if (clen == 0) {
            dispatch_body(&c->rq, &c->pend);
            answered(c, false);
            return;
        }
        c->rq.body = (char *)malloc(clen + 1);
        if (!c->rq.body) {
            release(c);
            return;
        }
        memcpy(c->rq.body, body_start, body_held);
        c->body_got = body_held;
        if (c->body_got == clen) {
            body_complete(c);
            return;
        }
        c->st = C_BODY;
        c->deadline = transfer_deadline(clen);
        invite_body(c);
        return;
    case HEAD_STREAM:
        if (!stream_acquire()) {
            durable_drop(&c->sink.file);
            release(c);
            return;
        }
        c->st = C_STREAM;
        body_sink_put(&c->sink, body_start, body_held);
        if ((size_t)c->sink.got == clen) {
            stream_complete(c);
            return;
        }
        c->deadline = transfer_deadline(clen);
        invite_body(c);
        return;
    }
}

// recv's result: bytes, 0 for an orderly end, -1 for nothing now, -2 for a broken connection.
ssize_t receive(int fd, char *buf, size_t room) {
    ssize_t n = recv(fd, buf, room, 0);
    if (n >= 0) return n;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return -1;
    return -2;
}

void on_head(conn *c) {
    char *buf = heads[c - slots];
    ssize_t n = receive(c->fd, buf + c->held, SVK_HDR_MAX - c->held);
    if (n == -1) return;
    if (n <= 0) {  // no usable request: nothing, or no blank line before the end
        release(c);
        return;
    }
    size_t old = c->held;
    c->held += (size_t)n;
    buf[c->held] = 0;
    char *blank = head_scan_step(buf, old, c->held, &c->scan);
    if (blank) head_complete(c, buf, blank);
    else if (c->held >= SVK_HDR_MAX) release(c);
}

// A piece of a body, or <= 0 once nothing came (not yet, or the connection was dealt with).
ssize_t receive_body(conn *c, char *buf, size_t len) {
    ssize_t n = receive(c->fd, buf, len);
    if (n == -2) release(c);
    else if (n == 0) body_short(c);
    return n;
}

void on_body(conn *c) {
    size_t want = (size_t)c->rq.clen;
    ssize_t n = receive_body(c, c->rq.body + c->body_got, want - c->body_got);
    if (n <= 0) return;
    c->body_got += (size_t)n;
    if (c->body_got == want) body_complete(c);
}

void on_stream(conn *c) {
    size_t left = (size_t)c->rq.clen - (size_t)c->sink.got;
    ssize_t n = receive_body(c, stream_buf, left < STREAM_BUF ? left : STREAM_BUF);
    if (n <= 0) return;
    body_sink_put(&c->sink, stream_buf, (size_t)n);
    if ((size_t)c->sink.got == (size_t)c->rq.clen) stream_complete(c);
}

void on_send(conn *c) {
    ssize_t n = send(c->fd, c->out + c->out_off, c->out_len - c->out_off, MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n <= 0) {
        release(c);
        return;
    }
    c->out_off += (size_t)n;
    if (c->out_off == c->out_len) answer_sent(c);
}

void on_linger(conn *c) {
    static char sink[16384];
    // Everything that is there now: a client still sending a large body must get through it
    // within the linger time, or it never reads its answer.
    for (;;) {
        ssize_t n = receive(c->fd, sink, sizeof sink);
        if (n == -1) return;
        if (n > 0) c->drained += n;
        if (n <= 0 || c->drained >= LINGER_MAX_BYTES) {
            release(c);
            return;
        }
    }
}

short events_of(const conn *c) { return c->st == C_SEND ? POLLOUT : POLLIN; }

void serve(conn *c, short revents) {
    if (revents & POLLNVAL) {
        release(c);
        return;
    }
    switch (c->st) {
    case C_HEAD: on_head(c); break;
    case C_BODY: on_body(c); break;
    case C_STREAM: on_stream(c); break;
    case C_SEND: on_send(c); break;
    case C_LINGER: on_linger(c); break;
    case C_FREE: break;
    }
}

void expire(conn *c) {
    switch (c->st) {
    case C_BODY:
    case C_STREAM: body_short(c); break;
    case C_FREE: break;
    default: release(c); break;
    }
}

}  // namespace

int conn_free_slots(void) {
    int n = 0;
    for (const conn &c : slots) n += c.st == C_FREE;
    return n;
}

static conn *add(int fd, uint32_t ip) {
    for (conn &c : slots) {
        if (c.st != C_FREE) continue;
        memset(&c, 0, sizeof c);
        c.st = C_HEAD;
        c.fd = fd;
        c.rq.fd = fd;
        c.rq.ip = ip;
        c.deadline = now_ms() + CONN_HEADER_MS;
        http_set_defer(defer_answer);
        return &c;
    }
    close(fd);
    return nullptr;
}

void conn_add(int fd, uint32_t ip) {
    conn *c = add(fd, ip);
    // A client sends its request right after connecting, so it is usually there by the time
    // the connection is accepted: reading at once spares a wait in poll for most requests.
    if (c) on_head(c);
}

int conn_poll_set(struct pollfd *pfd, int max) {
    npolled = 0;
    for (int i = 0; i < CONN_SLOTS && npolled < max; i++) {
        if (slots[i].st == C_FREE) continue;
        pfd[npolled].fd = slots[i].fd;
        pfd[npolled].events = events_of(&slots[i]);
        pfd[npolled].revents = 0;
        polled[npolled++] = i;
    }
    return npolled;
}

void conn_serve(const struct pollfd *pfd, int n) {
    for (int i = 0; i < n && i < npolled; i++) {
        conn *c = &slots[polled[i]];
        // A slot freed and taken again since the poll is not this entry's connection.
        if (pfd[i].revents && c->st != C_FREE && c->fd == pfd[i].fd) serve(c, pfd[i].revents);
    }
}

int conn_expire(void) {
    int64_t now = now_ms();
    int64_t next = -1;
    for (conn &c : slots) {
        if (c.st == C_FREE) continue;
        if (c.deadline <= now) expire(&c);
        if (c.st == C_FREE) continue;
        int64_t left = c.deadline - now;
        if (left < 0) left = 0;
        if (next < 0 || left < next) next = left;
    }
    return (int)next;
}

void handle_client(int fd, uint32_t ip) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    conn *c = add(fd, ip);
    if (!c) return;
    while (c->st != C_FREE) {
        struct pollfd p = {fd, events_of(c), 0};
        int64_t left = c->deadline - now_ms();
        int r = left > 0 ? poll(&p, 1, (int)left) : 0;
        if (r > 0) serve(c, p.revents);
        else if (r == 0) expire(c);
        else if (errno != EINTR) release(c);
    }
}
