/*
 * Holds the panel password state in globals and moves it between the auth file and memory.
 * auth_load fills the globals at start-up through auth_read, and marks a file that exists but
 * cannot be opened or parsed as damaged rather than absent. auth_pw_ok derives a
 * PBKDF2-HMAC-SHA256 key from a candidate with the loaded salt and iteration count and compares it
 * with ct_eq. auth_configure makes a fresh salt and hash, writes the file, and only then swaps the
 * in-memory state, so a failed write leaves the old password active.
 */
#include "auth.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include "config.h"
#include "manager_log.h"
#include "session.h"
#include "sha256.h"
#include "svk_durable.h"
#include "text.h"

int g_have_auth = 0;
int g_auth_damaged = 0;
unsigned long g_auth_iter = AUTH_ITER_NEW;
uint8_t g_auth_salt[16];
uint8_t g_auth_hash[32];

void auth_path(char out[300]) { svk_fmt(out, 300, "%s/auth", g_data_dir); }

void auth_load(void) {
    char path[300];
    auth_path(path);
    // Both flags are cleared first, so a reload starts from "no password". The salt and hash
    // globals keep their old bytes until a valid file replaces them.
    g_have_auth = 0;
    g_auth_damaged = 0;
    FILE *f = fopen(path, "re");
    // Only a file that is not there means a fresh card. Treating a damaged one the same way
    // would hand the panel to the first stranger on the Wi-Fi after a cut during a change.
    if (!f && errno == ENOENT) return;
    unsigned long it;
    uint8_t salt[16], hash[32];
    // An open that failed with any errno but ENOENT reaches here with f null, so ok is 0 and the
    // file counts as damaged.
    int ok = f && auth_read(f, &it, salt, hash);
    if (f) fclose(f);
    if (!ok) {
        g_auth_damaged = 1;
        qlog("auth file damaged; setup stays closed until %s is deleted from the SD card", path);
        return;
    }
    // The globals change only after the whole file parsed, so a damaged file never leaves a
    // half-loaded key.
    g_auth_iter = it;
    memcpy(g_auth_salt, salt, sizeof salt);
    memcpy(g_auth_hash, hash, sizeof hash);
    g_have_auth = 1;
}

void auth_damaged_json(char *out, size_t len) {
    char path[300], esc[620];
    auth_path(path);
    json_escape(esc, sizeof esc, path);
    svk_fmt(out, len,
            "{\"error\":\"password file damaged \xe2\x80\x94 delete %s from the SD card to "
            "reset the password\"}",
            esc);
}

int pw_policy_ok(const char *pw) {
    size_t n = strlen(pw);
    // The password must be 8 to 72 bytes of printable ASCII (0x20 to 0x7e). For example "pass
    // word1" (10 bytes) passes, while a tab or any non-ASCII byte fails.
    if (n < 8 || n > 72) return 0;
    for (size_t i = 0; i < n; i++)
        if ((unsigned char)pw[i] < 0x20 || (unsigned char)pw[i] > 0x7e) return 0;
    return 1;
}

int auth_pw_ok(const char *pw) {
    uint8_t out[32];
    // This uses the count read from the file, which may differ from AUTH_ITER_NEW but is at least
    // AUTH_ITER_MIN, so files written with another count still verify.
    pbkdf2_hmac_sha256(pw, strlen(pw), g_auth_salt, sizeof g_auth_salt, g_auth_iter, out);
    return ct_eq(out, g_auth_hash, sizeof out);
}

dur_outcome auth_configure(const char *pw) {
    uint8_t salt[16], hash[32];
    if (rand_bytes(salt, sizeof salt) != 0) return DUR_FAILED;
    pbkdf2_hmac_sha256(pw, strlen(pw), salt, sizeof salt, AUTH_ITER_NEW, hash);

    char path[300];
    auth_path(path);
    struct stat st;
    if (stat(g_data_dir, &st) != 0) {
        if (errno != ENOENT || mkdir(g_data_dir, 0700) != 0) return DUR_FAILED;
    }
    // Syncing the directory and its parent makes a just-created data directory's entry durable
    // before the file goes into it.
    if (sync_dir(g_data_dir) != 0 || sync_parent_of(g_data_dir) != 0) return DUR_FAILED;

    char salt_hex[33], hash_hex[65], text[256];
    hexs(salt, sizeof salt, salt_hex);
    hexs(hash, sizeof hash, hash_hex);
    if (!svk_fmt(text, sizeof text,
                 "# SARVIK manager auth v1 (managed file)\nscheme=pbkdf2-hmac-sha256\niter=%lu\n"
                 "salt=%s\nhash=%s\n",
                 AUTH_ITER_NEW, salt_hex, hash_hex))
        return DUR_FAILED;
    dur_outcome r = write_file_durable_mode(path, text, (long)strlen(text), 0600);
    // DUR_UNCONFIRMED falls through: the file may be on the card, so the new password becomes
    // active and the outcome is passed up.
    if (r == DUR_FAILED) return r;
    g_auth_iter = AUTH_ITER_NEW;
    memcpy(g_auth_salt, salt, sizeof salt);
    memcpy(g_auth_hash, hash, sizeof hash);
    g_have_auth = 1;
    return r;
}
