// The request reader fed through a socketpair, and the writers and text helpers.
#include <gtest/gtest.h>

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "dispatch.h"
#include "http_request.h"
#include "http_response.h"
#include "text.h"

namespace {

// Holds one read_request result. body() copies exactly blen bytes, so NULs inside survive, and
// gives an empty string when no body was kept. The destructor frees rq.body, so each Read owns
// what read_request left there.
struct Read {
    read_outcome out;
    httpreq rq;
    std::string body() const {
        return rq.body ? std::string(rq.body, (size_t)rq.blen) : std::string();
    }
    ~Read() { free(rq.body); }
};

// A recv blocked on fd gives up after secs seconds instead of waiting for ever; a failure of
// setsockopt is ignored.
void set_rcv_timeout(int fd, int secs) {
    struct timeval tv = {secs, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Sends `bytes` from a writer thread (bodies may exceed the socket buffer), then half-closes
// unless keep_open; the reader side has a time-out so that a fault cannot hang the test.
void feed(Read &r, const std::string &bytes, bool keep_open = false,
          std::string *left_over = nullptr) {
    // sv[0] is the reading side handed to read_request and sv[1] the sending side.
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    set_rcv_timeout(sv[0], 10);
    // The send runs on its own thread because read_request runs on this one; a body larger than
    // the socket buffer would block a send made here before anyone reads.
    std::thread writer([&] {
        size_t off = 0;
        while (off < bytes.size()) {
            // MSG_NOSIGNAL keeps a reader that has already stopped from ending the process with
            // SIGPIPE; any error or zero stops sending.
            ssize_t n = send(sv[1], bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n <= 0) break;
            off += (size_t)n;
        }
        // The half-close gives the reader end-of-stream, so a request cut short ends at once
        // instead of at the time-out.
        if (!keep_open) shutdown(sv[1], SHUT_WR);
    });
    // Zeroed so every field starts empty and body starts null, the state the assertions on refused
    // requests check.
    memset(&r.rq, 0, sizeof r.rq);
    r.rq.fd = sv[0];
    r.out = read_request(&r.rq, route_body_limit);
    // With keep_open the writer end stays open until read_request has returned, so the read must
    // finish on the bytes alone, never on end-of-stream.
    if (keep_open) shutdown(sv[1], SHUT_WR);
    writer.join();
    // After the shutdown the loop reads whatever read_request left in the socket and stops at
    // end-of-stream.
    if (left_over) {
        char buf[4096];
        ssize_t n;
        left_over->clear();
        while ((n = recv(sv[0], buf, sizeof buf, 0)) > 0) left_over->append(buf, (size_t)n);
    }
    close(sv[0]);
    close(sv[1]);
}

// Headers bring their own CRLFs, so req("GET /") is "GET /\r\n\r\n" and req(l, "A: 1\r\n", "x") is
// "l\r\nA: 1\r\n\r\nx".
std::string req(const std::string &line, const std::string &headers = "",
                const std::string &body = "") {
    return line + "\r\n" + headers + "\r\n" + body;
}

// The path is the url up to any '?', and rawhdr holds the request line without its CRLF. Without
// Content-Length no body is allocated.
TEST(ReadRequest, MinimalGet) {
    Read r;
    feed(r, "GET / HTTP/1.0\r\n\r\n");
    EXPECT_EQ(REQ_ACCEPTED, r.out);
    EXPECT_STREQ("GET", r.rq.method);
    EXPECT_STREQ("/", r.rq.url);
    EXPECT_STREQ("/", r.rq.path);
    EXPECT_STREQ("", r.rq.cookie);
    EXPECT_STREQ("", r.rq.csrf_hdr);
    EXPECT_EQ(0, r.rq.clen);
    EXPECT_EQ(nullptr, r.rq.body);
    EXPECT_STREQ("GET / HTTP/1.0", r.rq.rawhdr);
}

// The CSRF value is trimmed at both ends but keeps inner spaces. The cookie is kept whole, and the
// body is followed by a NUL at body[blen].
TEST(ReadRequest, FieldsAndQuery) {
    Read r;
    feed(r, req("POST /api/start?name=a&args=x HTTP/1.0",
                "Host: 127.0.0.1:8080\r\nCookie: svk_session=abc; other=1\r\n"
                "X-SVK-CSRF:   tok en  \r\nContent-Length: 5\r\n",
                "hello"));
    ASSERT_EQ(REQ_ACCEPTED, r.out);
    EXPECT_STREQ("POST", r.rq.method);
    EXPECT_STREQ("/api/start?name=a&args=x", r.rq.url);
    EXPECT_STREQ("/api/start", r.rq.path);
    EXPECT_STREQ("svk_session=abc; other=1", r.rq.cookie);
    EXPECT_STREQ("tok en", r.rq.csrf_hdr);
    EXPECT_EQ(5, r.rq.clen);
    EXPECT_EQ(5, r.rq.blen);
    ASSERT_NE(nullptr, r.rq.body);
    EXPECT_EQ("hello", r.body());
    EXPECT_EQ(0, r.rq.body[5]);
}

// Outcomes decided from the header block alone; none of these reads a body byte.
struct OutcomeCase {
    const char *name;
    std::string bytes;
    read_outcome want;
};

// Only the length is announced and no body follows, so the outcome must be decided before any body
// byte is awaited.
std::string lenhdr(const char *path, long n) {
    return req(std::string("POST ") + path + " HTTP/1.0",
               "Content-Length: " + std::to_string(n) + "\r\n");
}

TEST(ReadRequest, OutcomeTable) {
    // "/" plus 319 bytes makes 320; substr(0, 319) gives the longest url still accepted.
    const std::string long_url = "/" + std::string(319, 'a');  // 320 bytes
    // "GET / HTTP/1.0\r\nX: " is 19 bytes, so 19 + 16361 + 4 = 16384 ends at the limit and is
    // accepted, while 19 + 16362 + 4 = 16385 is dropped. The rows also fix the order of checks:
    // uri too long, then bad host, then transfer-encoding, then size. Transfer-Encoding counts
    // only as a whole field name, in any case.
    const OutcomeCase cases[] = {
        {"nothing", "", REQ_DROPPED},
        {"no blank line before close", "GET / HTTP/1.0\r\nHost: x\r\n", REQ_DROPPED},
        {"one token", "GET\r\n\r\n", REQ_DROPPED},
        {"second token on the next line only", "GET\r\nHost: 1.2.3.4\r\n\r\n", REQ_DROPPED},
        {"16384 bytes without blank line", "GET / HTTP/1.0\r\nX: " + std::string(16365, 'a'),
         REQ_DROPPED},
        {"blank line just past the limit",
         "GET / HTTP/1.0\r\nX: " + std::string(16362, 'a') + "\r\n\r\n", REQ_DROPPED},
        {"blank line hidden behind a NUL", std::string("GET / HTTP/1.0\r\nX: a\0b\r\n\r\n", 26),
         REQ_DROPPED},
        {"blank line ends exactly at the limit",
         "GET / HTTP/1.0\r\nX: " + std::string(16361, 'a') + "\r\n\r\n", REQ_ACCEPTED},
        {"url of 319 bytes", req("GET " + long_url.substr(0, 319) + " HTTP/1.0"), REQ_ACCEPTED},
        {"url of 320 bytes", req("GET " + long_url + " HTTP/1.0"), REQ_URI_TOO_LONG},
        {"url of 320 bytes without version", req("GET " + long_url), REQ_URI_TOO_LONG},
        {"transfer-encoding, any value",
         req("POST /api/login HTTP/1.0", "Transfer-Encoding: gzip\r\n"), REQ_CHUNKED},
        {"transfer-encoding lower case", req("POST / HTTP/1.0", "transfer-encoding: chunked\r\n"),
         REQ_CHUNKED},
        {"transfer-encoding upper case", req("POST / HTTP/1.0", "TRANSFER-ENCODING: chunked\r\n"),
         REQ_CHUNKED},
        {"chunked before too large",
         req("POST / HTTP/1.0", "Content-Length: 99999999\r\nTransfer-Encoding: chunked\r\n"),
         REQ_CHUNKED},
        {"transfer-encoding only in the url", req("GET /Transfer-Encoding: HTTP/1.0"),
         REQ_ACCEPTED},
        {"transfer-encoding inside a value",
         req("GET / HTTP/1.0", "X-Note: a\r\nX-A: Transfer-Encoding: x\r\n"), REQ_ACCEPTED},
        {"transfer-encoding as a longer name",
         req("GET / HTTP/1.0", "X-Transfer-Encoding: chunked\r\n"), REQ_ACCEPTED},
        {"16385 on /api/login", lenhdr("/api/login", 16385), REQ_TOO_LARGE},
        {"33554433 on /api/upload", lenhdr("/api/upload?name=a", 33554433), REQ_TOO_LARGE},
        {"33554433 on /api/files", lenhdr("/api/files", 33554433), REQ_TOO_LARGE},
        {"33554433 on /api/selfupdate", lenhdr("/api/selfupdate", 33554433), REQ_TOO_LARGE},
        {"huge length does not wrap",
         req("POST /api/upload HTTP/1.0", "Content-Length: 18446744073709551617\r\n"),
         REQ_TOO_LARGE},
        {"32 MiB on a short-body path", lenhdr("/api/status", 33554432), REQ_TOO_LARGE},
        {"bad host name", req("GET / HTTP/1.0", "Host: evil.example\r\n"), REQ_BAD_HOST},
        {"bad host before chunked",
         req("POST / HTTP/1.0", "Host: evil.example\r\nTransfer-Encoding: x\r\n"), REQ_BAD_HOST},
        {"bad host before too large",
         req("POST / HTTP/1.0", "Host: a.b\r\nContent-Length: 99999999\r\n"), REQ_BAD_HOST},
        {"uri too long before bad host", req("GET " + long_url, "Host: evil\r\n"),
         REQ_URI_TOO_LONG},
    };
    // A fresh Read and socketpair for each case, so no bytes or state carry over.
    for (const auto &c : cases) {
        Read r;
        feed(r, c.bytes);
        EXPECT_EQ(c.want, r.out) << c.name;
        // A refused request must not leave an allocated body behind.
        if (c.want != REQ_ACCEPTED) { EXPECT_EQ(nullptr, r.rq.body) << c.name; }
    }
}

// Accepted: four dotted numbers of 0 to 255 or localhost in any case, with optional surrounding
// spaces and an optional port of 1 to 5 digits up to 65535. An empty port, trailing text, a second
// colon, brackets or an empty value are refused.
TEST(ReadRequest, HostForms) {
    struct {
        const char *host;
        bool ok;
    } cases[] = {
        {"127.0.0.1", true},
        {"127.0.0.1:8080", true},
        {"192.168.42.1:80", true},
        {"localhost", true},
        {"LocalHost:8080", true},
        {"0.0.0.0:65535", true},
        {"  10.0.0.1  ", true},
        {"evil.example", false},
        {"localhost.evil.example", false},
        {"127.0.0.1.evil", false},
        {"127.0.0.1:", false},
        {"127.0.0.1:65536", false},
        {"127.0.0.1:80x", false},
        {"256.0.0.1", false},
        {"1.2.3", false},
        {"1.2.3.4.5", false},
        {"1..2.3", false},
        {"[::1]:8080", false},
        {"", false},
        {"1234.0.0.1", false},
        {"localhost:", false},
        {"127.0.0.1:8080:1", false},
    };
    for (const auto &c : cases) {
        Read r;
        feed(r, req("GET / HTTP/1.0", std::string("Host: ") + c.host + "\r\n"));
        EXPECT_EQ(c.ok ? REQ_ACCEPTED : REQ_BAD_HOST, r.out) << "[" << c.host << "]";
    }
    // Only a field named exactly Host is checked; a request without one passes.
    Read none;
    feed(none, req("GET / HTTP/1.0", "X-Host: evil\r\n"));
    EXPECT_EQ(REQ_ACCEPTED, none.out);
}

// The limits themselves are allowed: 16384 bytes on /api/login and SVK_BODY_MAX_LONG, 33554432, on
// /api/upload.
TEST(ReadRequest, BodyLimitsAtTheBoundary) {
    {
        Read r;
        feed(r,
             req("POST /api/login HTTP/1.0", "Content-Length: 16384\r\n", std::string(16384, 'x')));
        EXPECT_EQ(REQ_ACCEPTED, r.out);
        EXPECT_EQ(16384, r.rq.blen);
    }
    {
        // Bigger than any socket buffer: arrives in many pieces.
        Read r;
        // Distinct first and last bytes make a lost, doubled or shifted piece show up in the
        // comparison.
        std::string body(SVK_BODY_MAX_LONG, 'b');
        body[0] = 'A';
        body[body.size() - 1] = 'Z';
        feed(r, req("POST /api/upload?name=a HTTP/1.0", "Content-Length: 33554432\r\n", body));
        ASSERT_EQ(REQ_ACCEPTED, r.out);
        EXPECT_EQ(33554432, r.rq.clen);
        EXPECT_EQ(33554432, r.rq.blen);
        // EXPECT_TRUE on the comparison keeps a failure from printing both 32 MiB strings.
        EXPECT_TRUE(r.body() == body);
    }
}

// The name matches in any case but not with a space before the colon. Spaces and a '+' before the
// digits are skipped and reading stops at the first non-digit. A negative or non-numeric value
// gives 0, and then the sent "abc" is not taken as body.
TEST(ReadRequest, ContentLengthForms) {
    struct {
        const char *header;
        int32_t clen;
    } cases[] = {
        {"Content-Length: 3", 3},    {"content-length:3", 3},     {"CONTENT-LENGTH: 3", 3},
        {"Content-Length:   +3", 3}, {"Content-Length: 3abc", 3}, {"Content-Length: -5", 0},
        {"Content-Length: abc", 0},  {"Content-Length:", 0},      {"X-Content-Length: 3", 0},
        {"Content-Length : 3", 0},
    };
    for (const auto &c : cases) {
        Read r;
        feed(r, req("POST /api/login HTTP/1.0", std::string(c.header) + "\r\n", "abc"));
        ASSERT_EQ(REQ_ACCEPTED, r.out) << c.header;
        EXPECT_EQ(c.clen, r.rq.clen) << c.header;
        EXPECT_EQ(c.clen ? "abc" : "", r.body()) << c.header;
    }
    // Text that looks like the field inside the request line is not a header.
    Read url_only;
    feed(url_only, req("POST /Content-Length:5 HTTP/1.0", "", "abcde"));
    EXPECT_EQ(0, url_only.rq.clen);
}

// When the peer stops before the announced length, the outcome is REQ_SHORT_BODY and the partial
// body is dropped.
TEST(ReadRequest, ShortBodyIsRefused) {
    {
        Read r;
        feed(r, req("POST /api/upload HTTP/1.0", "Content-Length: 100\r\n", std::string(60, 'x')));
        EXPECT_EQ(REQ_SHORT_BODY, r.out);
        EXPECT_EQ(nullptr, r.rq.body);
    }
    {
        // The header alone, then the peer is gone.
        Read r;
        feed(r, req("POST /api/file HTTP/1.0", "Content-Length: 1\r\n"));
        EXPECT_EQ(REQ_SHORT_BODY, r.out);
    }
    {
        // Short only by one byte, of a body larger than the socket buffer.
        Read r;
        // 3000000 is under the upload limit, so only the one missing byte can cause the refusal.
        feed(r, req("POST /api/upload HTTP/1.0", "Content-Length: 3000000\r\n",
                    std::string(2999999, 'x')));
        EXPECT_EQ(REQ_SHORT_BODY, r.out);
    }
}

TEST(ReadRequest, StopsAtTheAnnouncedLength) {
    // A client that keeps its side open must get its answer: nothing past the header block or
    // the announced body may be waited for, and bytes beyond the body are not taken.
    std::string rest;
    Read r;
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    // keep_open is set and the body announces 4 bytes but 9 are sent, so the reader must stop at 4
    // without waiting for end-of-stream.
    feed(r, req("POST /api/login HTTP/1.0", "Content-Length: 4\r\n", "abcdEXTRA"), true, &rest);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    ASSERT_EQ(REQ_ACCEPTED, r.out);
    EXPECT_EQ("abcd", r.body());
    // A reader that waited would return only at the 10-second receive time-out; 8 seconds tells
    // the two apart.
    EXPECT_LT(t1.tv_sec - t0.tv_sec, 8) << "the reader waited for its receive time-out";

    Read g;
    // A request without a body must return at the blank line, with the peer still open.
    feed(g, "GET / HTTP/1.0\r\n\r\n", true);
    EXPECT_EQ(REQ_ACCEPTED, g.out);
}

// Only field names count, in any case; a name inside a value or the url does not. The first
// matching field wins, and values are trimmed.
TEST(ReadRequest, HeaderValuesAreFoundOnlyAsFields) {
    Read r;
    feed(r, req("GET /?Cookie:x HTTP/1.0",
                "X-Data: Cookie: stolen\r\nx-svk-csrf: lower\r\nX-SVK-CSRF: upper\r\n"
                "cookie:  svk_session=1  \r\nCookie: second\r\n"));
    ASSERT_EQ(REQ_ACCEPTED, r.out);
    EXPECT_STREQ("svk_session=1", r.rq.cookie);
    EXPECT_STREQ("lower", r.rq.csrf_hdr);

    Read blanks;
    feed(blanks, req("GET / HTTP/1.0", "X-SVK-CSRF:     \r\n"));
    EXPECT_STREQ("", blanks.rq.csrf_hdr);

    Read longv;
    feed(longv, req("GET / HTTP/1.0", "Cookie: " + std::string(300, 'c') +
                                          "\r\nX-SVK-CSRF: " + std::string(100, 't') + "\r\n"));
    // Over-long values are cut, the cookie to 159 bytes and the CSRF value to 79.
    EXPECT_EQ(std::string(159, 'c'), longv.rq.cookie);
    EXPECT_EQ(std::string(79, 't'), longv.rq.csrf_hdr);
}

// Tokens split on spaces or tabs and the version is optional. A method longer than seven bytes is
// cut to seven, as OPTIONSXYZ becomes OPTIONS, while GETX stays whole. The path ends at the first
// '?' and is not percent-decoded, and a url starting with '?' has an empty path.
TEST(ReadRequest, RequestLineTokens) {
    struct {
        const char *line;
        const char *method, *url, *path;
    } cases[] = {
        {"GETX /api/status HTTP/1.0", "GETX", "/api/status", "/api/status"},
        {"OPTIONSXYZ /a HTTP/1.0", "OPTIONS", "/a", "/a"},
        {"GET\t/a?b?c", "GET", "/a?b?c", "/a"},
        {"GET /%61pi?x=%20", "GET", "/%61pi?x=%20", "/%61pi"},
        {"GET ?q=1 HTTP/1.0", "GET", "?q=1", ""},
    };
    for (const auto &c : cases) {
        Read r;
        feed(r, req(c.line));
        ASSERT_EQ(REQ_ACCEPTED, r.out) << c.line;
        EXPECT_STREQ(c.method, r.rq.method) << c.line;
        EXPECT_STREQ(c.url, r.rq.url) << c.line;
        EXPECT_STREQ(c.path, r.rq.path) << c.line;
    }
}

// http_header looks only at lines after the request line and matches a whole field name in any
// case, so "X" misses "X-Host" and "host" misses it too. The first match wins, with its value
// trimmed. It returns 1 when found, and 0 with out untouched otherwise.
TEST(ReadRequest, HttpHeaderLookup) {
    const char *raw = "GET /Host: x HTTP/1.0\r\nHOST:  a:1 \r\nX-Host: b\r\nEmpty:\r\nHost: second";
    char out[16];
    // The '#' fill shows whether a miss wrote anything to out.
    memset(out, '#', sizeof out);
    EXPECT_EQ(0, http_header(raw, "X", out, sizeof out));
    EXPECT_EQ('#', out[0]);
    EXPECT_EQ(1, http_header(raw, "host", out, sizeof out));
    EXPECT_STREQ("a:1", out);
    EXPECT_EQ(1, http_header(raw, "x-host", out, sizeof out));
    EXPECT_STREQ("b", out);
    EXPECT_EQ(1, http_header(raw, "Empty", out, sizeof out));
    EXPECT_STREQ("", out);
    // With a 3-byte buffer the value "a:1" is cut to two bytes and a NUL.
    EXPECT_EQ(1, http_header(raw, "host", out, 3));
    EXPECT_STREQ("a:", out);
    EXPECT_EQ(0, http_header("GET / HTTP/1.0", "GET / HTTP/1.0", out, sizeof out));
}

// SIGCHLD from an app that ends mid-upload must not cut the upload.
void on_usr1(int) {}

TEST(ReadRequest, InterruptedReceiveIsResumed) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_usr1;  // no SA_RESTART: the receive returns EINTR
    sigaction(SIGUSR1, &sa, nullptr);
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    set_rcv_timeout(sv[0], 10);
    Read r;
    memset(&r.rq, 0, sizeof r.rq);
    r.rq.fd = sv[0];
    // The reader gets its own thread so the signals below can be aimed at it with pthread_kill.
    std::thread reader([&] { r.out = read_request(&r.rq, route_body_limit); });
    // Header plus 3 of the 6 announced bytes, so the reader is left blocked in the middle of the
    // body.
    std::string head = req("POST /api/upload HTTP/1.0", "Content-Length: 6\r\n", "abc");
    send(sv[1], head.data(), head.size(), 0);
    // Five signals 20 ms apart each interrupt the blocked receive; the reader must retry after
    // EINTR rather than end the request.
    for (int i = 0; i < 5; i++) {
        usleep(20000);
        pthread_kill(reader.native_handle(), SIGUSR1);
    }
    send(sv[1], "def", 3, 0);
    reader.join();
    close(sv[0]);
    close(sv[1]);
    // The default handling is restored so later tests do not inherit the empty handler.
    signal(SIGUSR1, SIG_DFL);
    ASSERT_EQ(REQ_ACCEPTED, r.out);
    EXPECT_EQ("abcdef", r.body());
}

// ---- writers -------------------------------------------------------------------------

std::string capture(void (*fn)(int)) {
    // fn writes into sv[1] before anything is read, so this works only for answers that fit the
    // socket buffer. Closing sv[1] lets the read loop end at end-of-stream.
    int sv[2];
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    fn(sv[1]);
    close(sv[1]);
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = recv(sv[0], buf, sizeof buf, 0)) > 0) got.append(buf, (size_t)n);
    close(sv[0]);
    return got;
}

// Builds the exact expected header: HTTP/1.0 status line, fixed cache and security fields, then
// any extra lines, then Connection: close and the blank line.
std::string head(int code, const char *status, const char *ctype, size_t len,
                 const char *extra = "") {
    return std::string("HTTP/1.0 ") + std::to_string(code) + " " + status +
           "\r\nContent-Type: " + ctype + "\r\nContent-Length: " + std::to_string(len) +
           "\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nX-Content-Type-Options: nosniff\r\n"
           "X-Frame-Options: DENY\r\nContent-Security-Policy: " SVK_CSP "\r\n" +
           extra + "Connection: close\r\n\r\n";
}

// Both 302 and 500 carry the phrase "Error". send_err answers 400 with the message JSON-escaped,
// 30 bytes here. send_resp takes its length from the argument, so a NUL inside the body is sent.
TEST(Writers, ExactBytes) {
    const char *txt = "text/plain; charset=utf-8";
    const char *js = "application/json";
    struct {
        void (*fn)(int);
        std::string want;
    } cases[] = {
        {[](int fd) { send_text(fd, 404, "not found\n"); },
         head(404, "Not Found", txt, 10) + "not found\n"},
        {[](int fd) { send_text(fd, 200, ""); }, head(200, "OK", txt, 0)},
        {[](int fd) { send_json(fd, 401, "{\"error\":\"unauthorized\"}"); },
         head(401, "Unauthorized", js, 24) + "{\"error\":\"unauthorized\"}"},
        {[](int fd) { send_text(fd, 403, "x"); }, head(403, "Forbidden", txt, 1) + "x"},
        {[](int fd) { send_text(fd, 429, "x"); }, head(429, "Too Many Requests", txt, 1) + "x"},
        {[](int fd) { send_text(fd, 500, "session init failed\n"); },
         head(500, "Error", txt, 20) + "session init failed\n"},
        {[](int fd) { send_text(fd, 302, "x"); }, head(302, "Error", txt, 1) + "x"},
        {[](int fd) { send_ok(fd); }, head(200, "OK", js, 11) + "{\"ok\":true}"},
        {[](int fd) { send_err(fd, "bad \"name\"\n"); },
         head(400, "Bad Request", js, 30) + "{\"error\":\"bad \\\"name\\\"\\u000a\"}"},
        {[](int fd) {
             // The extra line must end with its own CRLF; it is placed just before Connection:
             // close.
             send_resp_extra(fd, 200, "text/html; charset=utf-8", "<p>", 3,
                             "Set-Cookie: svk_session=ab; Path=/\r\n");
         },
         head(200, "OK", "text/html; charset=utf-8", 3, "Set-Cookie: svk_session=ab; Path=/\r\n") +
             "<p>"},
        {[](int fd) { send_resp(fd, 200, "application/octet-stream", "a\0b", 3); },
         head(200, "OK", "application/octet-stream", 3) + std::string("a\0b", 3)},
    };
    for (const auto &c : cases) EXPECT_EQ(c.want, capture(c.fn));
}

TEST(Writers, SendErrCutsLongTextsIntoValidJson) {
    std::string got = capture([](int fd) { send_err(fd, std::string(500, '"').c_str()); });
    // The body is whatever follows the first blank line.
    std::string body = got.substr(got.find("\r\n\r\n") + 4);
    // 160-byte escape buffer: pairs while position + 7 < 160 -> 77 escaped quotes.
    std::string want = "{\"error\":\"";
    for (int i = 0; i < 77; i++) want += "\\\"";
    want += "\"}";
    EXPECT_EQ(want, body);
}

// The peer is closed before a 1 MiB write, larger than the socket buffer. If the write raised
// SIGPIPE with its default action the test process would die, and a blocking write would never
// return.
TEST(Writers, LargeBodyToAClosedPeerDoesNotHang) {
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    close(sv[0]);
    std::string big(1 << 20, 'x');
    send_resp(sv[1], 200, "text/plain", big.data(),
              (long)big.size());  // must return, no SIGPIPE death
    close(sv[1]);
}

// ---- text helpers --------------------------------------------------------------------

TEST(GetVal, Table) {
    // Keys match whole and case-sensitively, at the start or after '&', never inside a value. %XX
    // decodes in either case, '+' becomes a space, and a bad or short '%' stays as it is. The
    // value ends at '&', CR or LF, and a null or empty source finds nothing.
    struct {
        const char *src, *key;
        int found;
        const char *want;
    } cases[] = {
        {"op=del&name=a", "op", 1, "del"},
        {"op=del&name=a", "name", 1, "a"},
        {"rename=x&name=y", "name", 1, "y"},
        {"rename=x", "name", 0, nullptr},
        {"name&name=z", "name", 1, "z"},
        {"a=name=q&b=1", "name", 0, nullptr},
        {"x=1&name=", "name", 1, ""},
        {"name=a%20b", "name", 1, "a b"},
        {"name=a+b", "name", 1, "a b"},
        {"name=100%", "name", 1, "100%"},
        {"name=%zz", "name", 1, "%zz"},
        {"name=%4", "name", 1, "%4"},
        {"name=%41%42", "name", 1, "AB"},
        {"name=%4a%4A", "name", 1, "JJ"},
        {"name=a%26b&c=d", "name", 1, "a&b"},
        {"name=a\r\nb=c", "name", 1, "a"},
        {"name=a\nb", "name", 1, "a"},
        {"name=%2B+", "name", 1, "+ "},
        {"name=\xc3\xa9", "name", 1, "\xc3\xa9"},
        {"", "name", 0, nullptr},
        {nullptr, "name", 0, nullptr},
        {"Name=1", "name", 0, nullptr},
        {"&name=w", "name", 1, "w"},
    };
    for (const auto &c : cases) {
        char out[32];
        // The sentinel shows that a miss leaves out unchanged.
        strcpy(out, "untouched");
        EXPECT_EQ(c.found, get_val(c.src, c.key, out, sizeof out)) << (c.src ? c.src : "(null)");
        EXPECT_STREQ(c.found ? c.want : "untouched", out) << (c.src ? c.src : "(null)");
    }
}

// The value is cut to fit the buffer with its NUL. A one-byte buffer still reports the key as
// found but holds only the terminator.
TEST(GetVal, CutsToTheBuffer) {
    char out[6];
    EXPECT_EQ(1, get_val("k=abcdefgh", "k", out, sizeof out));
    EXPECT_STREQ("abcde", out);
    // A percent sequence counts as the one byte it gives.
    EXPECT_EQ(1, get_val("k=%41%42%43%44%45%46", "k", out, sizeof out));
    EXPECT_STREQ("ABCDE", out);
    char one[1] = {'x'};
    EXPECT_EQ(1, get_val("k=abc", "k", one, sizeof one));
    EXPECT_EQ(0, one[0]);
}

// Only text after the first '?' of rq.url is searched. In "/a?b?name=c" the key follows a '?'
// rather than '&' and is not found, and a bare "/?" finds nothing.
TEST(GetQuery, Table) {
    struct {
        const char *url, *key;
        int found;
        const char *want;
    } cases[] = {
        {"/api/log?name=a", "name", 1, "a"}, {"/api/log", "name", 0, nullptr},
        {"/api/name=x", "name", 0, nullptr}, {"/api/start?args=-v%20-x&name=b", "args", 1, "-v -x"},
        {"/a?b?name=c", "name", 0, nullptr}, {"/a?x=1?&name=c", "name", 1, "c"},
        {"/?", "name", 0, nullptr},
    };
    for (const auto &c : cases) {
        httpreq rq;
        memset(&rq, 0, sizeof rq);
        strcpy(rq.url, c.url);
        char out[32] = "untouched";
        EXPECT_EQ(c.found, get_query(&rq, c.key, out, sizeof out)) << c.url;
        EXPECT_STREQ(c.found ? c.want : "untouched", out) << c.url;
    }
}

TEST(JsonEscape, Table) {
    struct {
        const char *in;
        size_t len;
        const char *want;
    } cases[] = {
        {"a\"b\\c\td", 96, "a\\\"b\\\\c\\u0009d"},
        {"line\n", 96, "line\\u000a"},
        {"\x01\x1f", 96, "\\u0001\\u001f"},
        {"\x7f\xc3\xa9 ok", 96, "\x7f\xc3\xa9 ok"},
        {"", 96, ""},
        // Room for a byte only while position + 7 < len.
        {"abcdefghij", 10, "abc"},
        {"abcdefghij", 8, "a"},
        {"abcdefghij", 7, ""},
        {"\n\n", 14, "\\u000a\\u000a"},
        {"\n\n", 13, "\\u000a"},
        {"\"\"\"", 10, "\\\"\\\""},
    };
    for (const auto &c : cases) {
        char out[128];
        // The '#' fill shows whether the output is left without its NUL.
        memset(out, '#', sizeof out);
        json_escape(out, c.len, c.in);
        EXPECT_STREQ(c.want, out) << c.in << " len " << c.len;
        EXPECT_LT(strlen(out), c.len);
    }
}

// Checks all 256 byte values: hex digits in either case give their value, and everything else
// gives -1.
TEST(Unhex, AllBytes) {
    for (int c = 0; c < 256; c++) {
        int want = (c >= '0' && c <= '9')   ? c - '0'
                   : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                   : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                            : -1;
        EXPECT_EQ(want, unhex(c)) << c;
    }
}

}  // namespace
