/*
 * Exercises the session table through the access fixture. Sessions come from sess_new, which draws
 * secrets from a random device that rand_set_device can redirect; sess_find_cookie looks them up
 * against the fake clock g_fake_now, sess_upgrade promotes them, and sess_sweep clears expired
 * ones. The tests move g_fake_now by hand to step across the 1800-second idle limit and the
 * 43200-second absolute limit. They also fill sess directly to check which slot sess_new takes
 * when an address is at its cap or the table is full, and check csrf_ok against a form field and
 * the header.
 */
#include <string>
#include <vector>

#include "access_fixture.h"
#include "route_access.h"
#include "text.h"

using Session = AccessTest;

// hexs writes two lowercase digits per byte plus a NUL, so 129 bytes fit a 64-byte input; the
// 32-byte tokens here give 64 characters.
static std::string hex_of(const uint8_t *b, size_t n) {
    char out[129];
    hexs(b, n, out);
    return out;
}

// Used to show that hex secrets are matched without regard to letter case.
static std::string upper(std::string s) {
    for (auto &c : s) c = (char)toupper((unsigned char)c);
    return s;
}

// ct_eq gives 1 for equal buffers and 0 otherwise; hexs pads each byte to two digits, so 0x00
// becomes "00".
TEST(SessionHelpers, HexAndConstantTimeCompare) {
    const uint8_t b[] = {0x00, 0x0f, 0xa5, 0xff};
    char out[9];
    hexs(b, 4, out);
    EXPECT_STREQ(out, "000fa5ff");
    uint8_t x[32], y[32];
    memset(x, 7, 32);
    memcpy(y, x, 32);
    EXPECT_EQ(ct_eq(x, y, 32), 1);
    for (int i : {0, 17, 31}) {  // a difference anywhere, including the very last byte
        y[i] ^= 0x80;
        EXPECT_EQ(ct_eq(x, y, 32), 0) << i;
        y[i] ^= 0x80;
    }
}

// rand_bytes returns 0 on success and -1 on failure, and a failed draw must leave no half-made
// session behind in the table.
TEST_F(Session, RandomDeviceFailureGivesNoSession) {
    uint8_t buf[8];
    EXPECT_EQ(rand_bytes(buf, sizeof buf), 0);
    rand_set_device("/nonexistent/urandom");
    EXPECT_EQ(rand_bytes(buf, sizeof buf), -1);
    EXPECT_EQ(sess_new(1), nullptr);
    EXPECT_EQ(used_slots(), 0);
    // A device that ends early is a failure too, not a short secret.
    rand_set_device("/dev/null");
    EXPECT_EQ(rand_bytes(buf, sizeof buf), -1);
}

// A fresh session is in use but not signed in, and is stamped with the current fake time. Its
// cookie line carries the 64-digit token with a fixed attribute set and its own CRLF.
TEST_F(Session, NewSessionsAreAnonymousWithDistinctSecrets) {
    session *a = sess_new(0x7f000001);
    session *b = sess_new(0x7f000001);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->used, 1);
    EXPECT_EQ(a->authed, 0);
    EXPECT_EQ(a->created, g_fake_now);
    EXPECT_NE(hex_of(a->token, 32), hex_of(b->token, 32));
    EXPECT_NE(hex_of(a->token, 32), hex_of(a->csrf, 32));
    char line[200];
    cookie_hdr(line, sizeof line, a);
    EXPECT_EQ(std::string(line), "Set-Cookie: svk_session=" + hex_of(a->token, 32) +
                                     "; Path=/; HttpOnly; SameSite=Strict\r\n");
}

// The name must start the header or follow a ';' and optional spaces or tabs. Only the first 64
// hex digits are read, in either case, so trailing text is ignored, while 63 digits or a non-hex
// digit fail. Only the first svk_session pair is tried.
TEST_F(Session, CookieIsFoundOnlyUnderItsOwnName) {
    session *s = sess_new(1);
    ASSERT_TRUE(s);
    std::string t = hex_of(s->token, 32);
    struct {
        std::string cookie;
        bool found;
    } cases[] = {
        {"svk_session=" + t, true},
        {"theme=dark; svk_session=" + t, true},
        {"theme=dark;svk_session=" + t, true},
        {"a=1;  \tsvk_session=" + t + "; b=2", true},
        {"svk_session=" + upper(t), true},
        {"svk_session=" + t + "trailing", true},
        {"svk_session=" + t.substr(0, 63), false},
        {"svk_session=" + t.substr(0, 40) + "g" + t.substr(41), false},
        {"xsvk_session=" + t, false},
        {"other=svk_session=" + t, false},
        {"svk_session=00; svk_session=" + t, false},  // only the first pair counts
        {"svk_session=" + t + "; svk_session=00", true},
        {"", false},
    };
    for (auto &c : cases) {
        EXPECT_EQ(sess_find_cookie(c.cookie.c_str(), 2) == s, c.found) << c.cookie;
    }
    // A successful lookup stores the caller's address, here 2, over the creating address 1.
    EXPECT_EQ(s->ip, 2u);  // the last user's address is recorded
}

TEST_F(Session, IdleAndAbsoluteLimits) {
    session *s = sess_new(1);
    std::string c = "svk_session=" + hex_of(s->token, 32);
    // 1800 s idle is the limit itself and still passes; the next step makes it 1801 s idle since
    // the last lookup, which frees the slot.
    g_fake_now += 1800;
    EXPECT_EQ(sess_find_cookie(c.c_str(), 1), s);  // exactly the limit is still valid
    g_fake_now += 1801;
    EXPECT_EQ(sess_find_cookie(c.c_str(), 1), nullptr);
    EXPECT_EQ(s->used, 0);

    // Activity does not extend the absolute limit.
    s = sess_new(1);
    c = "svk_session=" + hex_of(s->token, 32);
    // Each lookup comes 1800 s after the last, so the idle limit is never passed; 24 steps reach
    // 43200 s, exactly the absolute limit.
    for (int i = 0; i < 24; i++) {
        g_fake_now += 1800;
        ASSERT_EQ(sess_find_cookie(c.c_str(), 1), s) << i;
    }
    g_fake_now += 1;  // 43201 s after creation, last seen a second ago
    EXPECT_EQ(sess_find_cookie(c.c_str(), 1), nullptr);

    // An upgrade restarts the absolute clock and rotates both secrets.
    s = sess_new(1);
    for (int i = 0; i < 24; i++) {
        g_fake_now += 1800;
        ASSERT_EQ(sess_find_cookie(("svk_session=" + hex_of(s->token, 32)).c_str(), 1), s);
    }
    std::string old_tok = hex_of(s->token, 32), old_csrf = hex_of(s->csrf, 32);
    sess_upgrade(s);
    EXPECT_EQ(s->authed, 1);
    EXPECT_NE(hex_of(s->token, 32), old_tok);
    EXPECT_NE(hex_of(s->csrf, 32), old_csrf);
    EXPECT_EQ(sess_find_cookie(("svk_session=" + old_tok).c_str(), 1), nullptr);
    // The upgrade happened at 43200 s, so 1000 s later the session is 44200 s old but only 1000 s
    // past its new start.
    g_fake_now += 1000;  // past the first 43200 s, within those counted from the upgrade
    EXPECT_EQ(sess_find_cookie(("svk_session=" + hex_of(s->token, 32)).c_str(), 1), s);
}

TEST_F(Session, SweepClearsOnlyExpiredSessions) {
    session *old = sess_new(1);
    // old is 1801 s idle when the sweep runs and young only 801 s, so only old passes the 1800 s
    // limit.
    g_fake_now += 1000;
    session *young = sess_new(1);
    g_fake_now += 801;
    sess_sweep();
    EXPECT_EQ(old->used, 0);
    EXPECT_EQ(young->used, 1);
}

// When fresh secrets cannot be drawn, the upgrade frees the session instead of keeping the old
// token with raised rights.
TEST_F(Session, UpgradeWithoutRandomnessEndsTheSession) {
    session *s = sess_new(1);
    rand_set_device("/nonexistent/urandom");
    sess_upgrade(s);
    EXPECT_EQ(s->used, 0);
    EXPECT_EQ(s->authed, 0);
}

// A stranger's burst of cookie-less requests must not sign the administrator out.
TEST_F(Session, FullTableEvictsAnonymousBeforeAuthenticated) {
    session *admin = sess_new(1);
    sess_upgrade(admin);
    // 40 anonymous sessions from 8 addresses, one second apart, fill the table; the signed-in slot
    // must survive all the evictions.
    for (int i = 0; i < 40; i++) {
        g_fake_now++;
        ASSERT_TRUE(sess_new(2 + (uint32_t)(i % 8)));
    }
    EXPECT_EQ(admin->used, 1);
    EXPECT_EQ(admin->authed, 1);
    EXPECT_EQ(used_slots(), SESS_SLOTS);

    // Every slot authenticated: the least recently seen of them goes.
    for (auto &s : sess) s.authed = 1;
    sess[9].last_seen = 0;
    EXPECT_EQ(sess_new(4), &sess[9]);
}

// Which slot the next session of an address takes, for tables laid out slot by slot as
// (address, anonymous or authenticated, last seen).
TEST_F(Session, NoAddressPushesOutAnotherAddressSignInInProgress) {
    // One entry per slot, filled from slot 0; slots past the table are left free.
    struct slot {
        uint32_t ip;
        int authed;
        int64_t seen;
    };
    struct {
        const char *what;
        std::vector<slot> table;
        uint32_t newcomer;
        int taken;
    } cases[] = {
        {"a free slot", {{1, 0, 5}, {2, 0, 6}}, 3, 2},
        {"at its cap, an address replaces its own oldest even with slots free",
         {{7, 0, 50}, {1, 0, 1}, {7, 0, 40}, {7, 0, 60}, {7, 0, 70}},
         7,
         2},
        {"authenticated sessions do not count towards the cap",
         {{7, 1, 1}, {7, 1, 2}, {7, 1, 3}, {7, 1, 4}, {7, 0, 9}},
         7,
         5},
        {"full: the address holding the most anonymous sessions gives one up",
         {{1, 0, 1},
          {2, 0, 50},
          {2, 0, 40},
          {3, 0, 2},
          {4, 0, 3},
          {5, 0, 4},
          {6, 0, 5},
          {8, 0, 6},
          {9, 0, 7},
          {10, 0, 8},
          {11, 0, 9},
          {12, 0, 10},
          {13, 0, 11},
          {14, 0, 12},
          {15, 0, 13},
          {16, 1, 0}},
         20,
         2},
        {"full, one each: the least recently seen anonymous one",
         {{1, 0, 9},
          {2, 0, 50},
          {3, 1, 0},
          {4, 0, 3},
          {5, 0, 4},
          {6, 0, 5},
          {8, 0, 6},
          {9, 0, 7},
          {10, 0, 8},
          {11, 0, 2},
          {12, 0, 10},
          {13, 0, 11},
          {14, 0, 12},
          {15, 0, 13},
          {16, 0, 14},
          {17, 0, 15}},
         20,
         9},
    };
    for (const auto &c : cases) {
        memset(sess, 0, sizeof sess);
        for (size_t i = 0; i < c.table.size(); i++) {
            sess[i].used = 1;
            sess[i].ip = c.table[i].ip;
            sess[i].authed = c.table[i].authed;
            sess[i].last_seen = c.table[i].seen;
            // created equals last_seen, and the clock is set to 100 below, so no session here is
            // past either time limit and only the choice rule decides.
            sess[i].created = c.table[i].seen;
        }
        g_fake_now = 100;
        // The pointer difference gives the slot index. In the full, most-anonymous case address 2
        // holds two sessions and its older one, seen at 40 in slot 2, goes. In the one-each case
        // slot 9, seen at 2, is the oldest anonymous slot, since slot 2 is signed in.
        EXPECT_EQ(sess_new(c.newcomer) - sess, c.taken) << c.what;
    }
}

// A csrf form field in the body decides when present, even if wrong or empty; otherwise the header
// decides. Both compare the first 64 hex digits in either case.
TEST_F(Session, CsrfTokenFromFormFieldOrHeader) {
    session *s = sess_new(1);
    std::string tok = hex_of(s->csrf, 32);
    std::string wrong(64, '0');
    // Bytes with a NUL at index 7, so the csrf field after it lies beyond what a C-string search
    // of the body sees.
    std::string elf = std::string(
                          "\x7f"
                          "ELF\x01\x01\x01\x00",
                          8) +
                      "csrf=" + wrong;
    struct {
        std::string body;
        std::string hdr;
        int ok;
    } cases[] = {
        {"", tok, 1},
        {"", upper(tok), 1},
        {"", tok + "extra", 1},
        {"", tok.substr(0, 63), 0},
        {"", "", 0},
        {"", wrong, 0},
        {"csrf=" + tok + "&pw1=x", "", 1},
        {"pw1=x&csrf=" + tok, "", 1},
        {"csrf=" + wrong, tok, 0},  // a wrong form field wins over a right header
        {"csrf=&pw=x", tok, 0},     // so does an empty one
        {"pw=x", tok, 1},           // no field: the header decides
        {"xcsrf=" + tok, "", 0},    // a field only counts under its own name
        {elf, tok, 1},              // a binary body is not searched past its first NUL
    };
    for (auto &c : cases) {
        httpreq rq;
        memset(&rq, 0, sizeof rq);
        std::string body = c.body;
        // An empty case is given no body pointer at all, as read_request leaves it when no body
        // was sent.
        rq.body = c.body.empty() ? nullptr : body.data();
        rq.clen = rq.blen = (int32_t)body.size();
        svk_copy(rq.csrf_hdr, sizeof rq.csrf_hdr, c.hdr.c_str());
        EXPECT_EQ(csrf_ok(&rq, s), c.ok) << c.body << " | " << c.hdr;
    }
}
