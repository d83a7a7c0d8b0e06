/*
 * Keeps the autorun file and the apps table in step, and runs boot autorun. autorun_load clears
 * every flag, then sets it for each valid name line that matches a record. autorun_save writes the
 * header and every marked name in table order. boot_autorun waits the boot delay, then starts each
 * marked app through api_start. All three work on the current table, so names absent from it are
 * dropped on load and never written on save.
 */
#include "autorun.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "apps.h"
#include "config.h"
#include "processes.h"
#include "manager_log.h"
#include "svk_durable.h"
#include "text.h"

static const char autorun_header[] =
    "# SARVIK autorun apps - one name per line; delete a line (or this file) to disable\n";

void autorun_path(char *out, size_t len) { svk_fmt(out, len, "%s/autorun", g_data_dir); }

int autorun_line_name(char *line) {
    // strcspn finds the first CR or LF, so "foo\r\n" becomes "foo" and a file edited with CRLF
    // endings reads the same.
    line[strcspn(line, "\r\n")] = 0;
    if (!line[0] || line[0] == '#') return 0;
    return valid_name(line);
}

int autorun_load(void) {
    // Flags are cleared before the read, so a failed read (-1) leaves no app marked, and a name
    // taken out of the file loses its mark.
    for (int i = 0; i < napps; i++) apps[i].autorun = 0;
    char p[SVK_PATH_LEN];
    autorun_path(p, sizeof p);
    errno = 0;
    long len = 0;
    char *text = read_whole(p, &len);
    // errno was cleared before the read, so ENOENT can be told apart from other failures. A
    // missing file means no autorun apps.
    if (!text) return errno == ENOENT ? 0 : -1;
    // A line longer than the buffer is read in pieces, each examined as a line of its own.
    char line[128];
    long pos = 0;
    while (text_piece(text, len, &pos, line, sizeof line)) {
        if (!autorun_line_name(line)) continue;
        app *a = find_app(line);
        if (a) a->autorun = 1;
    }
    free(text);
    return 0;
}

dur_outcome autorun_save(void) {
    // The 128 bytes hold the header, and each marked name adds its length plus a newline. The size
    // check in the copy loop uses the same records, so it does not cut a name here.
    size_t cap = 128;
    for (int i = 0; i < napps; i++)
        if (apps[i].autorun) cap += strlen(apps[i].name) + 1;
    char *buf = (char *)malloc(cap);
    if (!buf) return DUR_FAILED;
    size_t used = 0;
    memcpy(buf, autorun_header, sizeof autorun_header - 1);
    used = sizeof autorun_header - 1;
    for (int i = 0; i < napps; i++) {
        if (!apps[i].autorun) continue;
        size_t n = strlen(apps[i].name);
        if (used + n + 1 > cap) break;
        memcpy(buf + used, apps[i].name, n);
        buf[used + n] = '\n';
        used += n + 1;
    }
    char p[SVK_PATH_LEN];
    autorun_path(p, sizeof p);
    dur_outcome r = write_file_durable_mode(p, buf, (long)used, 0644);
    free(buf);
    return r;
}

int boot_delay_parse(const char *text) {
    if (!text) return 15;
    char *end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    // Text with no leading digits, out of range, or outside 0..120 gives the default 15. For
    // example "30\n" gives 30, since strtol stops at the newline, and "0" skips the wait.
    if (end == text || errno == ERANGE || v < 0 || v > 120) return 15;
    return (int)v;
}

int boot_delay(void) {
    char p[SVK_PATH_LEN];
    svk_fmt(p, sizeof p, "%s/boot_delay", g_data_dir);
    int fd = open(p, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 15;
    char buf[64];
    // At most 63 bytes are read, which is ample for any accepted value. A read error counts as
    // empty text, and empty text parses to 15.
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n < 0) n = 0;
    buf[n] = 0;
    return boot_delay_parse(buf);
}

// Sleeps the whole time even when signals (an app that ends) cut the sleep short.
static void sleep_whole(time_t sec, long nsec) {
    struct timespec t = {sec, nsec}, rest;
    while (nanosleep(&t, &rest) != 0 && errno == EINTR) t = rest;
}

void boot_autorun(void) {
    int delay = boot_delay();
    if (delay > 0) {
        printf("svkmgr: waiting %ds for GUI before autorun...\n", delay);
        fflush(stdout);
        sleep_whole(delay, 0);
    }
    bool first = true;
    for (int i = 0; i < napps; i++) {
        if (!apps[i].autorun) continue;
        // The 300 ms pause comes only between consecutive starts, never before the first.
        if (!first) sleep_whole(0, 300000000L);
        first = false;
        char name[48];
        // The name is copied out of the record, and the start and the log line both use that copy
        // rather than apps[i].
        svk_copy(name, sizeof name, apps[i].name);
        const char *err = api_start(name, nullptr);
        qlog("autorun %s: %s", name, err ? err : "started");
    }
}
