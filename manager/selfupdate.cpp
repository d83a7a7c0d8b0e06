#include "selfupdate.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "boot_hook.h"
#include "config.h"
#include "manager_log.h"
#include "sha256.h"
#include "svk_durable.h"
#include "text.h"

int elf32_arm_ok(const void *d, long n) {
    const unsigned char *b = (const unsigned char *)d;
    if (!b || n < 53) return 0;
    return b[0] == 0x7F && b[1] == 'E' && b[2] == 'L' && b[3] == 'F' && b[4] == 1 && b[5] == 1 &&
           b[18] == 0x28 && b[19] == 0x00;
}

static void sha_hex_of(const void *data, long len, char out[65]) {
    uint8_t h[32];
    sha256(data, (size_t)len, h);
    hexs(h, sizeof h, out);
}

const char *restore_prev_binary(const char *cur, const char *prev) {
    long n = 0;
    char *old = read_whole(prev, &n);
    if (!old) return "restore read failed";
    dur_outcome r = write_file_durable_mode(cur, old, n, 0700);
    free(old);
    if (r == DUR_FAILED) return "restore write failed (card keeps the NEW binary)";
    if (r == DUR_UNCONFIRMED) return "restore renamed but durability unconfirmed";
    return nullptr;
}

// Same program already in place: flush what is there instead of writing it again, then pin it.
static const char *confirm_identical(const char *cur, const char *sha_hex) {
    int fd = open(cur, O_RDONLY);
    if (fd < 0) return "cannot reopen identical binary for confirmation";
    int r;
    do { r = fsync(fd); } while (r != 0 && errno == EINTR);
    int c = close(fd);
    if (r != 0 || c != 0 || sync_parent_of(cur) != 0)
        return "identical binary present but durability unconfirmed";
    const char *pin = hook_update_pin(sha_hex, nullptr);
    if (pin) return pin;
    qlog("selfupdate: identical binary and pin confirmed");
    return nullptr;
}

const char *selfupdate_install(const char *data, long len, const char *sha_hex) {
    dur_outcome md = mkdir_persist(g_mgr_dir);
    if (md == DUR_FAILED) return "cannot create manager dir";
    if (md == DUR_UNCONFIRMED) return "manager dir present but durability unconfirmed";

    char cur[300], prev[300], staged[300];
    svk_fmt(cur, sizeof cur, "%s/svkmgr", g_mgr_dir);
    svk_fmt(prev, sizeof prev, "%s/svkmgr.prev", g_mgr_dir);
    svk_fmt(staged, sizeof staged, "%s/svkmgr.new", g_mgr_dir);

    struct stat st;
    bool present = q_stat(cur, &st) == 0;
    char *old = nullptr;
    long oldlen = 0;
    if (present) {
        old = read_whole(cur, &oldlen);
        if (!old) return "cannot read current manager for backup";
        if (oldlen == len && memcmp(old, data, (size_t)len) == 0) {
            free(old);
            return confirm_identical(cur, sha_hex);
        }
    }

    if (write_file_durable_mode(staged, data, len, 0700) != DUR_OK) {
        free(old);
        return "staging write failed";
    }
    if (present) {
        dur_outcome b = write_file_durable_mode(prev, old, oldlen, 0700);
        free(old);
        old = nullptr;
        if (b != DUR_OK) return "backup write failed";
    }
    if (rename(staged, cur) != 0) {
        unlink(staged);
        return "swap rename failed";
    }
    if (sync_parent_of(cur) != 0) {
        if (!present) return "swap done but durability unconfirmed (no previous binary to restore)";
        const char *why = restore_prev_binary(cur, prev);
        if (why) {
            qlog(
                "selfupdate: swap-sync failed; %s (pin still OLD — boot would refuse; re-run the update)",
                why);
            return why;
        }
        return "swap done but durability unconfirmed (previous binary restored, old pin)";
    }

    int renamed = 0;
    const char *pin = hook_update_pin(sha_hex, &renamed);
    if (!pin) return nullptr;
    if (renamed) {
        // The new pin matches the new program; putting the old program back would break that.
        qlog(
            "selfupdate: pin durability unconfirmed — keeping the matching new binary (re-run the update to confirm)");
        return "pin updated but durability unconfirmed (matching new binary kept)";
    }
    if (!present) return pin;
    const char *why = restore_prev_binary(cur, prev);
    if (why) {
        qlog(
            "selfupdate: pin failed BEFORE its rename; %s (pin still OLD, binary may be NEW — re-run the update)",
            why);
        return why;
    }
    return "pin update failed (previous binary restored, old pin kept)";
}

const char *api_selfupdate(const char *sha_param, const char *op, const char *body, long blen) {
    if (op && strcmp(op, "rollback") == 0) {
        char prev[300];
        svk_fmt(prev, sizeof prev, "%s/svkmgr.prev", g_mgr_dir);
        long n = 0;
        char *bytes = read_whole(prev, &n);
        if (!bytes) return "svkmgr.prev missing";
        if (!elf32_arm_ok(bytes, n)) {
            free(bytes);
            return "svkmgr.prev is not an ARM ELF";
        }
        char hex[65];
        sha_hex_of(bytes, n, hex);
        const char *err = selfupdate_install(bytes, n, hex);
        free(bytes);
        if (err) return err;
        qlog("selfupdate rollback pin=%s", hex);
        return nullptr;
    }
    if (!body || blen <= 0) return "empty body";
    if (!elf32_arm_ok(body, blen)) return "body is not an ARM ELF32 binary";
    char hex[65];
    sha_hex_of(body, blen, hex);
    if (!sha_param || strcmp(sha_param, hex) != 0) return "sha256 mismatch (body vs query)";
    const char *err = selfupdate_install(body, blen, hex);
    if (err) return err;
    qlog("selfupdate install pin=%s bytes=%ld", hex, blen);
    return nullptr;
}
