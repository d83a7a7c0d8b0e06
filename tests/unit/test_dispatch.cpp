// The dispatcher against the real reader and writer: one end of a socketpair goes to
// handle_client, the test speaks HTTP on the other.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <regex>
#include <string>
#include <thread>

#include "access_fixture.h"
#include "connection.h"
#include "dispatch.h"
#include "page.h"
#include "sha256.h"
#include "text.h"
#include "test_support.h"

static const uint32_t ADMIN_IP = 0x7f000001;
static const uint32_t OTHER_IP = 0xc0a82a09;
static const char PASSWORD[] = "correct horse 42";

struct Answer {
    int status = 0;
    std::string head, body;
    std::string header(const std::string &name) const {
        std::smatch m;
        std::regex re("\r\n" + name + ": ([^\r]*)\r\n", std::regex::icase);
        return std::regex_search(head, m, re) ? m[1].str() : "";
    }
    std::string cookie() const {
        std::smatch m;
        std::string sc = header("Set-Cookie");
        return std::regex_search(sc, m, std::regex("^svk_session=([0-9a-f]{64});")) ? m[1].str()
                                                                                    : "";
    }
    std::string page_csrf() const {
        std::smatch m;
        return std::regex_search(body, m,
                                 std::regex("<meta name=\"svk-csrf\" content=\"([^\"]*)\""))
                   ? m[1].str()
                   : "";
    }
};

struct Req {
    std::string method = "GET", path = "/", cookie, csrf, body;
    std::string host = "127.0.0.1:8080";
    uint32_t ip = ADMIN_IP;
};

static Answer call(const Req &r) {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::string raw = r.method + " " + r.path + " HTTP/1.0\r\n";
    if (!r.host.empty()) raw += "Host: " + r.host + "\r\n";
    if (!r.cookie.empty()) raw += "Cookie: svk_session=" + r.cookie + "\r\n";
    if (!r.csrf.empty()) raw += "X-SVK-CSRF: " + r.csrf + "\r\n";
    if (r.method.rfind("POST", 0) == 0 || !r.body.empty())
        raw += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
    raw += "\r\n" + r.body;
    std::string got;
    // The page is larger than a socket buffer: read while the dispatcher writes.
    std::thread reader([&] {
        (void)!write(sv[1], raw.data(), raw.size());
        shutdown(sv[1], SHUT_WR);
        char buf[65536];
        for (ssize_t n; (n = read(sv[1], buf, sizeof buf)) > 0;) got.append(buf, (size_t)n);
    });
    handle_client(sv[0], r.ip);
    reader.join();
    close(sv[1]);
    Answer a;
    size_t end = got.find("\r\n\r\n");
    if (end == std::string::npos) return a;
    a.head = got.substr(0, end + 2);
    a.body = got.substr(end + 4);
    if (a.head.size() > 12) a.status = atoi(a.head.c_str() + 9);
    return a;
}

// What the page's script does: holds the cookie and the page's token.
struct Browser {
    std::string cookie, csrf;
    uint32_t ip = ADMIN_IP;
    Answer load() {
        Req r;
        r.cookie = cookie;
        r.ip = ip;
        Answer a = call(r);
        if (!a.cookie().empty()) cookie = a.cookie();
        csrf = a.page_csrf();
        return a;
    }
    Answer post(const std::string &path, const std::string &body, bool with_csrf = true) {
        Req r;
        r.method = "POST";
        r.path = path;
        r.cookie = cookie;
        r.csrf = with_csrf ? csrf : "";
        r.body = body;
        r.ip = ip;
        Answer a = call(r);
        if (!a.cookie().empty()) cookie = a.cookie();
        return a;
    }
};

class Dispatch : public AccessTest {
protected:
    void SetUp() override {
        AccessTest::SetUp();
        // An in-memory password with a small count keeps the test fast.
        g_auth_iter = 1000;
        memset(g_auth_salt, 0x5a, sizeof g_auth_salt);
        pbkdf2_hmac_sha256(PASSWORD, strlen(PASSWORD), g_auth_salt, 16, g_auth_iter, g_auth_hash);
        g_have_auth = 1;
    }
    Browser admin() {
        Browser b;
        b.load();
        Answer a = b.post("/api/login", std::string("password=") + "correct+horse+42");
        EXPECT_EQ(a.status, 200) << a.body;
        b.load();
        return b;
    }
};

static const std::string UNAUTHORIZED = "{\"error\":\"unauthorized\"}";
static const std::string BAD_CSRF = "{\"error\":\"bad csrf; reload the page\"}";

TEST_F(Dispatch, TableIsOrderedByGateAndOnlyTheLoginFlowIsOpen) {
    int n = 0;
    const route *t = route_table(&n);
    ASSERT_GT(n, 0);
    std::map<std::string, int> open;
    for (int i = 0; i < n; i++) {
        if (i > 0) EXPECT_GE(t[i].gate, t[i - 1].gate) << t[i].path;
        if (t[i].gate == GATE_OPEN) open[std::string(t[i].method) + " " + t[i].path] = 1;
        // Every state-changing route stands behind the CSRF gate, apart from the login flow.
        if (!strcmp(t[i].method, "POST") && t[i].gate != GATE_OPEN) EXPECT_EQ(t[i].gate, GATE_CSRF);
    }
    EXPECT_EQ(open, (std::map<std::string, int>{{"GET /", 1},
                                                {"POST /api/setup", 1},
                                                {"POST /api/login", 1},
                                                {"POST /api/logout", 1}}));
}

TEST_F(Dispatch, EveryProtectedRouteRefusesWithoutSessionOrToken) {
    Browser b = admin();
    int n = 0;
    const route *t = route_table(&n);
    for (int i = 0; i < n; i++) {
        if (t[i].gate == GATE_OPEN) continue;
        SCOPED_TRACE(std::string(t[i].method) + " " + t[i].path);
        Req r;
        r.method = t[i].method;
        r.path = t[i].path;
        r.body = r.method == "POST" ? "x=1" : "";
        // No cookie, an unknown cookie, and an anonymous session: 401, and nothing else runs.
        for (std::string cookie : {std::string(), std::string(64, 'e')}) {
            r.cookie = cookie;
            Answer a = call(r);
            EXPECT_EQ(a.status, 401);
            EXPECT_EQ(a.body, UNAUTHORIZED);
            EXPECT_EQ(a.header("Set-Cookie"), "");  // the fresh session's cookie is not sent
        }
        Browser anon;
        anon.ip = OTHER_IP;
        anon.load();
        r.cookie = anon.cookie;
        r.csrf = anon.csrf;
        EXPECT_EQ(call(r).status, 401);
        if (t[i].gate != GATE_CSRF || r.method != "POST") continue;
        // Logged in, but without the token, with a wrong one, or with the token of another session.
        r.cookie = b.cookie;
        for (std::string tok : {std::string(), std::string(64, '0'), anon.csrf}) {
            r.csrf = tok;
            Answer a = call(r);
            EXPECT_EQ(a.status, 403);
            EXPECT_EQ(a.body, BAD_CSRF);
        }
        r.csrf = b.csrf;
        r.body = "csrf=" + std::string(64, '1');
        if (t[i].body_max > SVK_BODY_MAX_SMALL) {
            // A raw body (a program, an asset) is content, not a form: only the header counts,
            // and the gate decides before a byte of the body is read.
            EXPECT_NE(call(r).status, 403);
        } else {
            EXPECT_EQ(call(r).status, 403);  // a wrong form field beats a right header
        }
    }
}

TEST_F(Dispatch, GatesForPathsWithoutRoute) {
    Browser b = admin();
    struct {
        std::string method, path;
        bool authed, token;
        int status;
    } cases[] = {
        {"POST", "/api/nothing", true, false, 403},
        {"POST", "/api/nothing", true, true, 404},
        {"POST", "/api/nothing", false, true, 401},
        {"GET", "/api/nothing", true, false, 404},
        {"GET", "/api/password", true, false, 404},    // POST-only route
        {"POST", "/api/password/", true, true, 404},   // paths compare whole
        {"POST", "/api/p%61ssword", true, true, 404},  // and undecoded
        {"HEAD", "/", false, false, 401},
        {"HEAD", "/", true, false, 404},
        {"GETX", "/", false, false, 200},  // a method beginning with GET is a GET
    };
    for (auto &c : cases) {
        Req r;
        r.method = c.method;
        r.path = c.path;
        if (c.authed) r.cookie = b.cookie;
        if (c.token) r.csrf = b.csrf;
        EXPECT_EQ(call(r).status, c.status) << c.method << " " << c.path;
    }
    // A method other than GET or POST never opens a session.
    int before = used_slots();
    Req h;
    h.method = "HEAD";
    call(h);
    EXPECT_EQ(used_slots(), before);
}

TEST_F(Dispatch, ReaderRefusalsComeBeforeAnySession) {
    struct {
        std::string raw;
        std::string text;
    } cases[] = {
        {"GET / HTTP/1.0\r\nHost: evil.example\r\n\r\n", "bad host\n"},
        {"POST /api/login HTTP/1.0\r\nHost: rebind.example:8080\r\nContent-Length: 0\r\n\r\n",
         "bad host\n"},
        {"GET /" + std::string(400, 'a') + " HTTP/1.0\r\n\r\n", "uri too long\n"},
        {"POST /api/login HTTP/1.0\r\nContent-Length: 10\r\n\r\nabc", "incomplete body\n"},
        {"POST /api/login HTTP/1.0\r\nContent-Length: 20000\r\n\r\n", "body too large\n"},
        {"POST /api/login HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n",
         "chunked bodies not supported\n"},
    };
    for (auto &c : cases) {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        ASSERT_EQ(write(sv[1], c.raw.data(), c.raw.size()), (ssize_t)c.raw.size());
        shutdown(sv[1], SHUT_WR);
        handle_client(sv[0], OTHER_IP);
        char buf[4096];
        ssize_t n = read(sv[1], buf, sizeof buf);
        close(sv[1]);
        std::string got(buf, n > 0 ? (size_t)n : 0);
        EXPECT_EQ(got.substr(0, 12), "HTTP/1.0 400") << c.text;
        EXPECT_EQ(got.substr(got.size() - c.text.size()), c.text);
        EXPECT_EQ(got.find("Set-Cookie"), std::string::npos);
        EXPECT_EQ(used_slots(), 0) << c.text;
    }
    Req local;
    local.host = "localhost:8080";
    EXPECT_EQ(call(local).status, 200);
}

TEST_F(Dispatch, RefusalEndsTheAnswerAndDrainsOnlyBriefly) {
    // A client that announced too much, sent part of it and then neither sends nor closes: the
    // answer ends with an orderly end of stream while the client's bytes are still unread, and
    // the daemon moves on after a bounded wait.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::string raw = "POST /api/upload HTTP/1.0\r\nContent-Length: 99999999\r\n\r\n";
    raw += std::string(20000, 'x');
    std::string got;
    auto t0 = std::chrono::steady_clock::now();
    double end_seen = 0;
    std::thread client([&] {
        (void)!write(sv[1], raw.data(), raw.size());
        char buf[4096];
        for (ssize_t n; (n = read(sv[1], buf, sizeof buf)) > 0;) got.append(buf, (size_t)n);
        end_seen = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    });
    handle_client(sv[0], OTHER_IP);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    client.join();
    close(sv[1]);
    EXPECT_LT(secs, 10.0);
    EXPECT_LT(end_seen + 1.0, secs);  // the answer ended well before the connection was closed
    EXPECT_EQ(got.substr(0, 12), "HTTP/1.0 400");
    EXPECT_EQ(got.substr(got.size() - 15), "body too large\n");
}

TEST_F(Dispatch, LoginRotatesCookieAndToken) {
    Browser b;
    b.load();
    std::string old_cookie = b.cookie, old_csrf = b.csrf;
    ASSERT_EQ(old_csrf.size(), 64u);
    Answer a = b.post("/api/login", "csrf=" + old_csrf + "&password=correct%20horse%2042", false);
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "{\"ok\":true}");
    EXPECT_NE(b.cookie, old_cookie);
    EXPECT_EQ(a.header("Set-Cookie"),
              "svk_session=" + b.cookie + "; Path=/; HttpOnly; SameSite=Strict");

    // The old cookie names nothing any more: treated as cookie-less, so not signed in.
    Req r;
    r.method = "POST";
    r.path = "/api/password";
    r.cookie = old_cookie;
    r.csrf = old_csrf;
    r.body = "current=x";
    EXPECT_EQ(call(r).body, UNAUTHORIZED);
    // The new cookie with the token of the page loaded before the login is refused.
    r.cookie = b.cookie;
    EXPECT_EQ(call(r).body, BAD_CSRF);
    // After the reload the new token passes the gate and the route answers.
    Answer page = b.load();
    EXPECT_NE(b.csrf, old_csrf);
    EXPECT_NE(page.body.find("data-mode=\"app\""), std::string::npos);
    r.csrf = b.csrf;
    EXPECT_EQ(call(r).body, "{\"error\":\"wrong current password\"}");
}

TEST_F(Dispatch, SetupRotatesCookieAndToken) {
    svk_test::TempDir dir("svk_disp");
    ASSERT_TRUE(dir.ok());
    svk_copy(g_data_dir, sizeof g_data_dir, dir.c_str());
    g_have_auth = 0;
    Browser b;
    Answer page = b.load();
    EXPECT_NE(page.body.find("data-mode=\"setup\""), std::string::npos);
    std::string old_cookie = b.cookie, old_csrf = b.csrf;
    EXPECT_EQ(b.post("/api/setup", "pw1=short&pw2=short").status, 400);
    Answer a = b.post("/api/setup", "pw1=new+password+1&pw2=new+password+1");
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_NE(b.cookie, old_cookie);
    Req r;
    r.method = "POST";
    r.path = "/api/password";
    r.cookie = old_cookie;
    r.csrf = old_csrf;
    EXPECT_EQ(call(r).status, 401);
    r.cookie = b.cookie;
    EXPECT_EQ(call(r).status, 403);
    // Configured now: a second setup is refused, even from another browser.
    Browser other;
    other.ip = OTHER_IP;
    other.load();
    EXPECT_EQ(other.post("/api/setup", "pw1=another+pw+2&pw2=another+pw+2").body,
              "{\"error\":\"already configured\"}");
}

TEST_F(Dispatch, BurstOfCookielessRequestsDoesNotSignOutTheAdministrator) {
    Browser b = admin();
    for (int i = 0; i < 20; i++) {
        g_fake_now++;
        Req r;
        r.ip = OTHER_IP + (uint32_t)(i % 8);  // several addresses, so the table fills up
        r.method = i % 4 ? "GET" : "POST";
        r.path = i % 4 ? "/" : "/api/login";
        call(r);
    }
    EXPECT_EQ(used_slots(), SESS_SLOTS);
    Answer a = b.load();
    EXPECT_EQ(a.header("Set-Cookie"), "");
    EXPECT_NE(a.body.find("data-mode=\"app\""), std::string::npos);
}

TEST_F(Dispatch, FiveWrongPasswordsLockEvenTheRightOne) {
    Browser b;
    b.load();
    for (int i = 0; i < 5; i++) {
        Answer a = b.post("/api/login", "password=wrong");
        EXPECT_EQ(a.status, 401);
        EXPECT_EQ(a.body, "{\"error\":\"wrong password\"}");
        EXPECT_EQ(a.header("Set-Cookie"), "");
    }
    Answer a = b.post("/api/login", "password=correct+horse+42");
    EXPECT_EQ(a.status, 429);
    EXPECT_EQ(a.body, "{\"error\":\"locked\",\"retry\":60}");
    g_fake_now += 59;
    EXPECT_EQ(b.post("/api/login", "password=correct+horse+42").body,
              "{\"error\":\"locked\",\"retry\":1}");
    // Another address is not locked.
    Browser other;
    other.ip = OTHER_IP;
    other.load();
    EXPECT_EQ(other.post("/api/login", "password=correct+horse+42").status, 200);
    g_fake_now += 1;
    b.load();  // the browser's session is still alive (59 s idle)
    EXPECT_EQ(b.post("/api/login", "password=correct+horse+42").status, 200);
}

TEST_F(Dispatch, LoginAnswersBeforeThePassword) {
    Browser b;
    b.load();
    EXPECT_EQ(b.post("/api/login", "password=correct+horse+42", false).body, BAD_CSRF);
    EXPECT_EQ(b.post("/api/login", "").body, "{\"error\":\"wrong password\"}");
    EXPECT_EQ(b.post("/api/setup", "pw1=aaaaaaaa&pw2=aaaaaaaa").body,
              "{\"error\":\"already configured\"}");
    g_have_auth = 0;
    EXPECT_EQ(b.post("/api/login", "password=x").body, "{\"error\":\"not configured\"}");
    // Setup refuses a locked address with the fixed retry value.
    for (int i = 0; i < 5; i++) b.post("/api/setup", "pw1=aaaaaaaa&pw2=bbbbbbbb");
    EXPECT_EQ(b.post("/api/setup", "pw1=aaaaaaaa&pw2=aaaaaaaa").body,
              "{\"error\":\"too many attempts\",\"retry\":1}");
}

TEST_F(Dispatch, ExpiredSessionMeetsTheGate) {
    Browser b = admin();
    g_fake_now += 1801;
    Req r;
    r.method = "POST";
    r.path = "/api/password";
    r.cookie = b.cookie;
    r.csrf = b.csrf;
    EXPECT_EQ(call(r).status, 401);
}

TEST_F(Dispatch, LogoutEndsTheSessionAndClearsTheCookie) {
    Browser b = admin();
    Answer a = b.post("/api/logout", "", false);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "{\"ok\":true}");
    EXPECT_EQ(a.header("Set-Cookie"), "svk_session=; Path=/; Max-Age=0");
    EXPECT_EQ(used_slots(), 0);
    Req r;
    r.method = "POST";
    r.path = "/api/logout";
    EXPECT_EQ(call(r).status, 200);  // without any session as well
    EXPECT_EQ(used_slots(), 0);
}

TEST_F(Dispatch, PageModesCookieAndToken) {
    Browser b;
    Answer first = b.load();
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(first.body.find("data-mode=\"login\""), std::string::npos);
    EXPECT_TRUE(std::regex_match(b.csrf, std::regex("[0-9a-f]{64}")));
    char want[65];
    hexs(sess_find_cookie(("svk_session=" + b.cookie).c_str(), ADMIN_IP)->csrf, 32, want);
    EXPECT_EQ(b.csrf, want);
    size_t page_len = strlen(SVK_PAGE);
    EXPECT_EQ(first.body.size(), page_len - 12 + 64 - 12 + 5);
    EXPECT_EQ(first.header("Content-Length"), std::to_string(first.body.size()));
    // Sent in pieces, it must read as the page filled in one buffer.
    std::string filled(page_len + 128, '\0');
    filled.resize((size_t)page_fill(SVK_PAGE, "login", want, filled.data()));
    EXPECT_TRUE(first.body == filled);
    std::string tok = b.csrf;
    Answer again = b.load();
    EXPECT_EQ(again.header("Set-Cookie"), "");
    EXPECT_EQ(b.csrf, tok);
    Req q;
    q.path = "/?x=1";
    q.cookie = b.cookie;
    EXPECT_EQ(call(q).status, 200);

    rand_set_device("/nonexistent/urandom");
    Answer fail = call(Req());
    EXPECT_EQ(fail.status, 500);
    EXPECT_EQ(fail.body, "session init failed\n");
}

TEST(PageFill, EveryPlaceholderLeftToRight) {
    const char page[] = "a__SVK_MODE____SVK_CSRF__b__SVK_VERSION__c__SVK_CSRF____SVK_MODE";
    std::string csrf(64, 'f');
    char out[sizeof page + 128];
    long n = page_fill(page, "login", csrf.c_str(), out);
    std::string want = "alogin" + csrf + "b1.4.7c" + csrf + "__SVK_MODE";
    EXPECT_EQ(std::string(out, (size_t)n), want);
    // A replacement is never searched again.
    n = page_fill("x__SVK_MODE__y", "__SVK_VERSION__", csrf.c_str(), out);
    EXPECT_EQ(std::string(out, (size_t)n), "x__SVK_VERSION__y");
}
