/*
 * Covers the auth file reader, the password policy, and the writing and loading of the auth file.
 * Reader cases run on text held in memory through fmemopen, so no file is involved. AuthDir builds
 * on AccessTest's fresh state and points g_data_dir at a private temporary directory. The
 * configure and load tests then check the file's text and modes against the globals g_auth_salt,
 * g_auth_hash, g_auth_iter, g_have_auth and g_auth_damaged, which those calls set.
 */
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "access_fixture.h"
#include "sha256.h"
#include "text.h"
#include "test_support.h"

using Auth = AccessTest;

// Thirty-two hex digits decode to 16 bytes ending in 0xff, and 64 'a' digits decode to 32 bytes of
// 0xaa; the Reader test checks exactly those bytes.
static const std::string SALT = "00112233445566778899aabbccddeeff";
static const std::string HASH(64, 'a');

// Opens the string's own bytes as a read-only stream, so each case feeds auth_read exactly the
// text given, with no trailing NUL.
static int read_text(const std::string &text, unsigned long *iter, uint8_t *salt, uint8_t *hash) {
    FILE *f = fmemopen((void *)text.data(), text.size(), "r");
    int r = auth_read(f, iter, salt, hash);
    fclose(f);
    return r;
}

// Accepted files need an iter of at least 1000 plus a salt of exactly 32 hex digits and a hash of
// exactly 64, under lower-case keys; a scheme line with another value does not cause a refusal.
TEST(AuthFile, Reader) {
    struct {
        std::string text;
        int ok;
        unsigned long iter;
    } cases[] = {
        {"# c\nscheme=pbkdf2-hmac-sha256\niter=50000\nsalt=" + SALT + "\nhash=" + HASH + "\n", 1,
         50000},
        {"iter=1000\nsalt=" + SALT + "\nhash=" + HASH, 1, 1000},  // no final newline
        {"iter=999\nsalt=" + SALT + "\nhash=" + HASH + "\n", 0, 0},
        {"iter=\nsalt=" + SALT + "\nhash=" + HASH + "\n", 0, 0},
        {"iter=-5\nsalt=" + SALT + "\nhash=" + HASH + "\n", 0, 0},
        {"iter=4000000\nscheme=other\nsalt=" + SALT + "\nhash=" + HASH + "\n", 1, 4000000},
        {"iter=1000\nsalt=" + SALT + "\n", 0, 0},
        {"iter=1000\nsalt=" + SALT.substr(0, 30) + "\nhash=" + HASH + "\n", 0, 0},
        {"iter=1000\nsalt=" + SALT + "\nhash=" + HASH.substr(1) + "\n", 0, 0},
        {"iter=1000\nSALT=" + SALT + "\nhash=" + HASH + "\n", 0, 0},
        {"iter=1000\nsalt=" + SALT.substr(0, 31) + "x\nhash=" + HASH + "\n", 0, 0},
        // Upper-case hex is accepted; a later broken salt line does not undo a good one.
        {"iter=1000\nsalt=00112233445566778899AABBCCDDEEFF\nhash=" + HASH + "\nsalt=zz\n", 1, 1000},
        {"", 0, 0},
    };
    for (auto &c : cases) {
        unsigned long iter = 0;
        uint8_t salt[16], hash[32];
        EXPECT_EQ(read_text(c.text, &iter, salt, hash), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(iter, c.iter);
            // One byte from each end is enough to show that both hex strings were decoded, and in
            // order.
            EXPECT_EQ(salt[15], 0xff);
            EXPECT_EQ(hash[0], 0xaa);
        }
    }
}

// The accepted length runs from 8 to 72 bytes; space passes, while tab, DEL and any byte of a
// UTF-8 sequence fail.
TEST(AuthFile, PasswordPolicy) {
    struct {
        std::string pw;
        int ok;
    } cases[] = {
        {"1234567", 0},
        {"12345678", 1},
        {std::string(72, '~'), 1},
        {std::string(73, 'x'), 0},
        {"with spaces ok", 1},
        {"tab\there12", 0},
        {"caf\xc3\xa9 latte", 0},
        {"del\x7f"
         "chars",
         0},
    };
    for (auto &c : cases) EXPECT_EQ(pw_policy_ok(c.pw.c_str()), c.ok) << c.pw;
}

// The data directory is root/data, which does not exist until auth_configure makes it.
class AuthDir : public AccessTest {
protected:
    svk_test::TempDir root{"svk_auth"};
    void SetUp() override {
        AccessTest::SetUp();
        ASSERT_TRUE(root.ok());
        svk_fmt(g_data_dir, sizeof g_data_dir, "%s/data", root.c_str());
    }
    // An absent file reads as the empty string, so tests can compare contents before and after
    // without a separate existence check.
    std::string file() {
        char p[300];
        auth_path(p);
        FILE *f = fopen(p, "r");
        if (!f) return "";
        char buf[512];
        size_t n = fread(buf, 1, sizeof buf, f);
        fclose(f);
        return std::string(buf, n);
    }
};

TEST_F(AuthDir, ConfigureWritesTheFiveLineFileAndActivatesIt) {
    ASSERT_EQ(auth_configure("first password"), 0);  // creates the missing data directory
    struct stat st;
    ASSERT_EQ(stat(g_data_dir, &st), 0);
    // The directory must be private to its owner (0700) and the auth file owner read-write only
    // (0600).
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    char p[300];
    auth_path(p);
    EXPECT_EQ(std::string(p), std::string(g_data_dir) + "/auth");
    ASSERT_EQ(stat(p, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    char salt_hex[33], hash_hex[65];
    hexs(g_auth_salt, 16, salt_hex);
    hexs(g_auth_hash, 32, hash_hex);
    EXPECT_EQ(file(),
              std::string("# SARVIK manager auth v1 (managed file)\nscheme=pbkdf2-hmac-sha256\n"
                          "iter=50000\nsalt=") +
                  salt_hex + "\nhash=" + hash_hex + "\n");
    uint8_t want[32];
    // Recomputes the hash independently: 14 is the byte length of "first password", and 50000 is
    // the count written to the file.
    pbkdf2_hmac_sha256("first password", 14, g_auth_salt, 16, 50000, want);
    EXPECT_EQ(memcmp(want, g_auth_hash, 32), 0);
    EXPECT_EQ(g_have_auth, 1);
    EXPECT_EQ(auth_pw_ok("first password"), 1);
    EXPECT_EQ(auth_pw_ok("first passwore"), 0);

    // A second configuration gets a new salt; what start-up loads is what was written.
    std::string before = file();
    ASSERT_EQ(auth_configure("second password"), 0);
    EXPECT_NE(file(), before);
    // Clearing the flag and the hash first proves that auth_load takes its values from the file
    // rather than from what configure left in memory.
    g_have_auth = 0;
    memset(g_auth_hash, 0, 32);
    auth_load();
    EXPECT_EQ(g_have_auth, 1);
    EXPECT_EQ(g_auth_iter, 50000u);
    EXPECT_EQ(auth_pw_ok("second password"), 1);
}

TEST_F(AuthDir, FailedConfigureChangesNothing) {
    ASSERT_EQ(auth_configure("first password"), 0);
    std::string before = file();
    uint8_t hash[32];
    memcpy(hash, g_auth_hash, 32);

    // With the random device pointing at a missing path, no salt can be drawn, so configure must
    // fail before it writes anything.
    rand_set_device("/nonexistent/urandom");
    EXPECT_EQ(auth_configure("second password"), -1);
    rand_set_device(nullptr);
    // The data directory cannot be made (its parent is missing).
    char saved[256];
    // g_data_dir is saved and restored around the bad path so the final comparison reads the
    // original file.
    memcpy(saved, g_data_dir, sizeof saved);
    svk_fmt(g_data_dir, sizeof g_data_dir, "%s/missing/data", root.c_str());
    EXPECT_EQ(auth_configure("second password"), -1);
    memcpy(g_data_dir, saved, sizeof saved);

    // Neither failed attempt may have replaced the file or the hash in memory, so the first
    // password still works.
    EXPECT_EQ(file(), before);
    EXPECT_EQ(memcmp(hash, g_auth_hash, 32), 0);
    EXPECT_EQ(auth_pw_ok("first password"), 1);
}

TEST_F(AuthDir, LoadWithoutOrWithBrokenFileIsUnconfigured) {
    g_have_auth = 1;
    g_auth_damaged = 1;
    auth_load();  // no data directory at all: a fresh card
    EXPECT_EQ(g_have_auth, 0);
    EXPECT_EQ(g_auth_damaged, 0);
    mkdir(g_data_dir, 0700);
    char p[300];
    auth_path(p);
    FILE *f = fopen(p, "w");
    // The file has an iteration count below the minimum and an empty hash line, so it exists but
    // cannot be accepted.
    fputs("iter=999\nsalt=00112233445566778899aabbccddeeff\nhash=", f);
    fclose(f);
    g_have_auth = 1;
    auth_load();
    EXPECT_EQ(g_have_auth, 0);
    EXPECT_EQ(g_auth_damaged, 1);  // present but not valid: setup stays closed
}
