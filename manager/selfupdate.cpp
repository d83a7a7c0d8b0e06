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

// Hashes a file a block at a time: a staged program may be larger than what is ever read whole.
static int file_sha_hex(const char *path, char out[65]) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    sha256_ctx c;
    sha256_init(&c);
    char buf[16384];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            close(fd);
            return -1;
        }
        if (n == 0) break;
        sha256_update(&c, buf, (size_t)n);
    }
    close(fd);
    uint8_t h[32];
    sha256_final(&c, h);
    hexs(h, sizeof h, out);
    return 0;
}

// The largest program file on the card that an update reads back (to compare, back up, roll
// back or restore it), as for any file read whole before.
static const long PROGRAM_MAX = 8L * 1024 * 1024;

// Program files pass through this buffer in pieces, never whole in memory: the goggles have a
// few MiB to spare, and an update keeps two programs in play.
static char piece[64 * 1024];

// Opens a program file of at most PROGRAM_MAX bytes; -1 when it is missing or larger.
static int open_program(const char *path, long *size) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    off_t n = lseek(fd, 0, SEEK_END);
    if (n < 0 || n > PROGRAM_MAX || lseek(fd, 0, SEEK_SET) != 0) {
        close(fd);
        return -1;
    }
    *size = (long)n;
    return fd;
}

static ssize_t read_piece(int fd, long left) {
    for (;;) {
        ssize_t r =
            read(fd, piece, (size_t)(left < (long)sizeof piece ? left : (long)sizeof piece));
        if (r < 0 && errno == EINTR) continue;
        return r;
    }
}

// Length, SHA-256 (hex) and first bytes of a program file; -1 when it cannot be read whole.
static int program_digest(const char *path, long *len, char hex[65], unsigned char head[64]) {
    long size = 0;
    int fd = open_program(path, &size);
    if (fd < 0) return -1;
    sha256_ctx c;
    sha256_init(&c);
    memset(head, 0, 64);
    long got = 0;
    while (got < size) {
        ssize_t r = read_piece(fd, size - got);
        if (r <= 0) break;
        if (got < 64) memcpy(head + got, piece, (size_t)(64 - got < r ? 64 - got : r));
        sha256_update(&c, piece, (size_t)r);
        got += (long)r;
    }
    close(fd);
    // A file that shrank while it was read is not the program it was.
    if (got < size) return -1;
    uint8_t h[32];
    sha256_final(&c, h);
    hexs(h, sizeof h, hex);
    *len = size;
    return 0;
}

// Copies the program file src over dst durably, as write_file_durable_mode would write it. A
// source that cannot be read whole sets *read_failed and leaves dst as it was.
static dur_outcome copy_program(const char *src, const char *dst, bool *read_failed) {
    *read_failed = false;
    long size = 0;
    int in = open_program(src, &size);
    if (in < 0) {
        *read_failed = true;
        return DUR_FAILED;
    }
    durable_file f;
    if (durable_open(&f, dst, 0700) != 0) {
        close(in);
        return DUR_FAILED;
    }
    long got = 0;
    while (got < size) {
        ssize_t r = read_piece(in, size - got);
        if (r <= 0) break;
        if (durable_append(&f, piece, (long)r) != 0) break;
        got += (long)r;
    }
    close(in);
    if (f.failed) return DUR_FAILED;
    if (got < size) {
        durable_drop(&f);
        *read_failed = true;
        return DUR_FAILED;
    }
    return durable_finish(&f);
}

// Where the new program comes from: a staged file its body already went into (still open), a
// program file on the card (a rollback), or bytes in memory.
struct program_src {
    durable_file *streamed;
    const char *copy_from;
    const char *data;
    long len;
};

// Writes the new program to the staged name; a streamed body only needs finishing there.
static dur_outcome stage_program(const program_src *src, const char *staged) {
    if (src->streamed) return durable_finish(src->streamed);
    if (src->copy_from) {
        bool read_failed;
        return copy_program(src->copy_from, staged, &read_failed);
    }
    return write_file_durable_mode(staged, src->data, src->len, 0700);
}

// An install that ends before the program was staged: a streamed body's file goes.
static void drop_program(const program_src *src) {
    if (src->streamed) durable_drop(src->streamed);
}

// 64 lower-case hex digits, then the end of the text, a newline or a blank.
static int is_sha_hex(const char *s) {
    for (int i = 0; i < 64; i++)
        if (!((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) return 0;
    return s[64] == 0 || s[64] == '\n' || s[64] == ' ';
}

static void mgr_file(char *out, size_t n, const char *name) {
    svk_fmt(out, n, "%s/%s", g_mgr_dir, name);
}

// What the boot hook reported: the program it started, and a program it gave up on.
static char boot_sha[65];
static bool came_up_done = true;
static char fallback_sha[65];
static int fallback_boots;

// The boot hook's count belongs to the program it names, and its note of a fallback stands
// until the pilot's next word; a program just installed or rolled back to starts afresh.
static void forget_boot_notes(bool fallback_too) {
    char p[300];
    mgr_file(p, sizeof p, "svkmgr.tries");
    bool gone = unlink(p) == 0;
    if (fallback_too) {
        mgr_file(p, sizeof p, "svkmgr.fallback");
        gone = unlink(p) == 0 || gone;
        fallback_sha[0] = 0;
        fallback_boots = 0;
    }
    if (gone) sync_parent_of(p);
}

// Puts the pins back as they were; the staged program may go only then, because a staged
// program that carries the pin is what the boot hook starts.
static void undo_pins(const char *staged, const char *want, const char *back) {
    if (hook_update_pins(want, back, nullptr) == nullptr) {
        unlink(staged);
        sync_parent_of(staged);
    }
}

// Pins first, program last, so that at every step the boot hook finds a program a pin names:
// before the pins move "svkmgr" matches "want"; after, "svkmgr.new" matches "want" and "svkmgr"
// matches "back", until the rename makes "svkmgr" the new program. The backup is written only
// once the pins have moved, so a rollback's source (the old "svkmgr.prev", staged and pinned by
// then) is never overwritten while it is the only copy the pins point to.
static const char *install_two_pins(const program_src *src, const char *sha_hex, const char *cur,
                                    const char *prev, const char *staged, bool present,
                                    const char *old_hex, const char *want0, const char *back0) {
    char back[65];
    svk_copy(back, sizeof back, present ? old_hex : back0);

    if (stage_program(src, staged) != DUR_OK) return "staging write failed";
    int renamed = 0;
    const char *pin = hook_update_pins(sha_hex, back, &renamed);
    if (pin && !renamed) {
        unlink(staged);
        sync_parent_of(staged);
        return present ? "pin update failed (previous binary restored, old pin kept)" : pin;
    }
    if (present) {
        bool read_failed;
        if (copy_program(cur, prev, &read_failed) != DUR_OK) {
            undo_pins(staged, want0, back0);
            return "backup write failed";
        }
    }
    // On vfat a plain rename plus a directory flush is lost at a power cut; see rename_durable.
    dur_outcome swap = rename_durable(staged, cur);
    if (swap == DUR_FAILED) {
        undo_pins(staged, want0, back0);
        return "swap rename failed";
    }
    // Program and pins agree already; should the rename be lost, "svkmgr.new" keeps the pin.
    if (swap != DUR_OK)
        return present ? "swap done but durability unconfirmed (new binary and new pin kept)"
                       : "swap done but durability unconfirmed (no previous binary to restore)";
    if (pin) {
        qlog(
            "selfupdate: pin durability unconfirmed — keeping the matching new binary (re-run the update to confirm)");
        return "pin updated but durability unconfirmed (matching new binary kept)";
    }
    return nullptr;
}

const char *restore_prev_binary(const char *cur, const char *prev) {
    bool read_failed;
    dur_outcome r = copy_program(prev, cur, &read_failed);
    if (read_failed) return "restore read failed";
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

static const char *mgr_dir_ready(void) {
    dur_outcome md = mkdir_persist(g_mgr_dir);
    if (md == DUR_FAILED) return "cannot create manager dir";
    if (md == DUR_UNCONFIRMED) return "manager dir present but durability unconfirmed";
    return nullptr;
}

// The install once the manager directory is there. The new program (src, src->len bytes with
// the SHA-256 sha_hex) is staged, or its streamed file dropped, on every path.
static const char *install_program(const program_src *src, const char *sha_hex) {
    char cur[300], prev[300], staged[300];
    svk_fmt(cur, sizeof cur, "%s/svkmgr", g_mgr_dir);
    svk_fmt(prev, sizeof prev, "%s/svkmgr.prev", g_mgr_dir);
    svk_fmt(staged, sizeof staged, "%s/svkmgr.new", g_mgr_dir);

    struct stat st;
    bool present = q_stat(cur, &st) == 0;
    char old_hex[65] = "";
    if (present) {
        long oldlen = 0;
        unsigned char head[64];
        if (program_digest(cur, &oldlen, old_hex, head) != 0) {
            drop_program(src);
            return "cannot read current manager for backup";
        }
        // The same length and the same SHA-256: the same program.
        if (oldlen == src->len && strcmp(old_hex, sha_hex) == 0) {
            const char *r = confirm_identical(cur, sha_hex);
            drop_program(src);
            return r;
        }
    }

    // A hook with both pin lines lets the pins move first; one with a single line (copied before
    // the second existed) can only follow the program, as it always did.
    char want0[65], back0[65];
    if (hook_read_pins(want0, back0) == 0 && back0[0])
        return install_two_pins(src, sha_hex, cur, prev, staged, present, old_hex, want0, back0);

    if (stage_program(src, staged) != DUR_OK) return "staging write failed";
    if (present) {
        bool read_failed;
        if (copy_program(cur, prev, &read_failed) != DUR_OK) return "backup write failed";
    }
    dur_outcome swap = rename_durable(staged, cur);
    if (swap == DUR_FAILED) {
        unlink(staged);
        return "swap rename failed";
    }
    if (swap != DUR_OK) {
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

const char *selfupdate_install(const char *data, long len, const char *sha_hex) {
    const char *err = mgr_dir_ready();
    if (err) return err;
    program_src src = {nullptr, nullptr, data, len};
    return install_program(&src, sha_hex);
}

const char *selfupdate_stream_begin(durable_file *staged) {
    durable_init(staged);
    const char *err = mgr_dir_ready();
    if (err) return err;
    char p[300];
    svk_fmt(p, sizeof p, "%s/svkmgr.new", g_mgr_dir);
    // A file that cannot be opened shows as the staging failure, once the install gets there.
    durable_open(staged, p, 0700);
    return nullptr;
}

const char *selfupdate_stream_end(const char *sha_param, const char *held_err, durable_file *staged,
                                  const unsigned char *head, long len, const uint8_t digest[32]) {
    char hex[65];
    hexs(digest, 32, hex);
    // The body's own checks come first, as for a body in memory, then what begin found.
    const char *err = nullptr;
    if (len <= 0) err = "empty body";
    else if (!elf32_arm_ok(head, len)) err = "body is not an ARM ELF32 binary";
    else if (!sha_param || strcmp(sha_param, hex) != 0) err = "sha256 mismatch (body vs query)";
    else err = held_err;
    if (err) {
        durable_drop(staged);
        return err;
    }
    program_src src = {staged, nullptr, nullptr, len};
    err = install_program(&src, hex);
    if (err) return err;
    forget_boot_notes(true);
    qlog("selfupdate install pin=%s bytes=%ld", hex, len);
    return nullptr;
}

const char *api_selfupdate(const char *sha_param, const char *op, const char *body, long blen) {
    if (op && strcmp(op, "rollback") == 0) {
        char prev[300];
        svk_fmt(prev, sizeof prev, "%s/svkmgr.prev", g_mgr_dir);
        long n = 0;
        char hex[65];
        unsigned char head[64];
        if (program_digest(prev, &n, hex, head) != 0) return "svkmgr.prev missing";
        if (!elf32_arm_ok(head, n)) return "svkmgr.prev is not an ARM ELF";
        const char *err = mgr_dir_ready();
        if (err) return err;
        program_src src = {nullptr, prev, nullptr, n};
        err = install_program(&src, hex);
        if (err) return err;
        forget_boot_notes(true);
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
    forget_boot_notes(true);
    qlog("selfupdate install pin=%s bytes=%ld", hex, blen);
    return nullptr;
}

// ---- start-up and health --------------------------------------------------------------------

// An update cut short leaves "svkmgr.new". When the pins had moved to it, the update is finished
// (the old program kept as "svkmgr.prev" first, if that had not happened yet); otherwise it is
// undone. Nothing is pinned here: only files whose hashes the hook already trusts move.
static void repair_interrupted_update(void) {
    char cur[300], prev[300], staged[300];
    mgr_file(cur, sizeof cur, "svkmgr");
    mgr_file(prev, sizeof prev, "svkmgr.prev");
    mgr_file(staged, sizeof staged, "svkmgr.new");
    struct stat st;
    if (q_stat(staged, &st) != 0) return;
    char want[65], back[65];
    if (hook_read_pins(want, back) < 0) {
        // Whether it still carries a pin cannot be told; it may be the only copy of a program.
        qlog("selfupdate: svkmgr.new kept: the boot hook's pins cannot be read");
        return;
    }
    char h_new[65], h_cur[65] = "", h_prev[65] = "";
    if (file_sha_hex(staged, h_new) != 0) {
        qlog("selfupdate: svkmgr.new kept: it cannot be read");
        return;
    }
    bool have_cur = file_sha_hex(cur, h_cur) == 0;
    bool have_prev = file_sha_hex(prev, h_prev) == 0;

    if (want[0] && strcmp(h_new, want) == 0 && !(have_cur && strcmp(h_cur, want) == 0)) {
        if (have_cur && back[0] && strcmp(h_cur, back) == 0 &&
            !(have_prev && strcmp(h_prev, h_cur) == 0)) {
            long n = 0;
            char *b = read_whole(cur, &n);
            dur_outcome w = b ? write_file_durable_mode(prev, b, n, 0700) : DUR_FAILED;
            free(b);
            if (w != DUR_OK) {
                qlog(
                    "selfupdate: cannot finish an interrupted update pin=%s (backup write failed); svkmgr.new kept",
                    want);
                return;
            }
        }
        if (rename_durable(staged, cur) == DUR_FAILED) {
            qlog(
                "selfupdate: cannot finish an interrupted update pin=%s (swap rename failed); svkmgr.new kept",
                want);
            return;
        }
        qlog("selfupdate: finished an interrupted update pin=%s", want);
        return;
    }
    const char *pin = want[0] ? want : "none";
    // A rollback cut short after its backup, under a hook with one pin line: the program it was
    // going back to is left only in "svkmgr.new", so it becomes "svkmgr.prev" again.
    if (have_cur && have_prev && strcmp(h_cur, h_prev) == 0 && strcmp(h_new, h_cur) != 0 &&
        rename_durable(staged, prev) != DUR_FAILED) {
        qlog("selfupdate: undid an interrupted update pin=%s (svkmgr.new kept as svkmgr.prev)",
             pin);
        return;
    }
    if (unlink(staged) != 0) {
        qlog("selfupdate: cannot undo an interrupted update (svkmgr.new cannot be removed)");
        return;
    }
    sync_parent_of(staged);
    qlog("selfupdate: undid an interrupted update pin=%s", pin);
}

static void read_fallback_note(void) {
    char p[300];
    mgr_file(p, sizeof p, "svkmgr.fallback");
    long n = 0;
    char *b = read_whole(p, &n);
    if (!b) return;
    int boots = 0;
    if (n >= 66 && is_sha_hex(b) && b[64] == ' ')
        for (long i = 65; i < n && b[i] >= '0' && b[i] <= '9' && boots < 1000000; i++)
            boots = boots * 10 + (b[i] - '0');
    if (boots > 0) {
        memcpy(fallback_sha, b, 64);
        fallback_sha[64] = 0;
        fallback_boots = boots;
    }
    free(b);
}

// The hook's notes begin with the pin they are about.
static bool note_names(const char *path, const char *sha) {
    long n = 0;
    char *b = read_whole(path, &n);
    bool named = b && n >= 64 && memcmp(b, sha, 64) == 0;
    free(b);
    return named;
}

// Removes the hook's boot count when it is the count of sha.
static void forget_count_of(const char *sha) {
    char tries[300];
    mgr_file(tries, sizeof tries, "svkmgr.tries");
    if (note_names(tries, sha) && unlink(tries) == 0) sync_parent_of(tries);
}

// The hook started "svkmgr.prev" because the program under "want" never came up. Switching
// back for good (a rollback) keeps the next update from backing up the failed program over the
// one that works, and spares every later boot the count and the extra hashing.
static void settle_fallback(void) {
    char want[65], back[65];
    if (hook_read_pins(want, back) != 0) return;
    if (strcmp(want, fallback_sha) != 0) {
        // Switched back already: a power cut can fall between the switch and the removal of the
        // failed program's count, which would otherwise stay on the card for good.
        if (strcmp(back, fallback_sha) == 0) forget_count_of(fallback_sha);
        return;
    }
    char cur[300], prev[300], h_cur[65];
    mgr_file(cur, sizeof cur, "svkmgr");
    mgr_file(prev, sizeof prev, "svkmgr.prev");
    if (file_sha_hex(cur, h_cur) != 0 || strcmp(h_cur, want) != 0) return;
    long n = 0;
    char *b = read_whole(prev, &n);
    char h[65] = "";
    if (b) sha_hex_of(b, n, h);
    const char *err = "svkmgr.prev does not match the boot hook's back pin";
    if (b && back[0] && strcmp(h, back) == 0) err = selfupdate_install(b, n, h);
    free(b);
    if (err) {
        qlog("selfupdate: fallback: %s did not come up in %d boots; switching back failed: %s",
             fallback_sha, fallback_boots, err);
        return;
    }
    forget_boot_notes(false);
    qlog("selfupdate: fallback: %s did not come up in %d boots; switched back to pin=%s",
         fallback_sha, fallback_boots, h);
}

void selfupdate_startup(void) {
    const char *env = getenv("SVK_BOOT_SHA");
    if (env && strlen(env) == 64 && is_sha_hex(env)) {
        svk_copy(boot_sha, sizeof boot_sha, env);
        came_up_done = false;
    }
    // Apps started later need not see it.
    unsetenv("SVK_BOOT_SHA");
    repair_interrupted_update();
    read_fallback_note();
    if (fallback_boots) settle_fallback();
}

void selfupdate_came_up(void) {
    if (came_up_done) return;
    came_up_done = true;
    char good[300];
    mgr_file(good, sizeof good, "svkmgr.good");
    if (!note_names(good, boot_sha)) {
        char line[66];
        memcpy(line, boot_sha, 64);
        line[64] = '\n';
        if (write_file_durable_mode(good, line, 65, 0644) != DUR_OK) {
            qlog("selfupdate: pin=%s came up but cannot be marked good", boot_sha);
            return;
        }
        qlog("selfupdate: pin=%s came up; marked good", boot_sha);
    }
    // The count may name the program the hook gave up on, which must stay given up.
    forget_count_of(boot_sha);
}

void selfupdate_fallback_json(char *out, size_t n) {
    if (!fallback_boots) svk_copy(out, n, "null");
    else svk_fmt(out, n, "{\"failed\":\"%s\",\"boots\":%d}", fallback_sha, fallback_boots);
}
