/* osd_clock: shows the time of day (HH:MM:SS) in the goggles' on-screen display, so a pilot
 * can keep an eye on the clock (battery swaps, session length) without taking the goggles off.
 *
 *   osd_clock [--row N] [--col N] [--mode normal|hdmi|av] [--utc] [--seconds N] [--once]
 *
 * It runs only in the video mode it is asked for (normal by default). It redraws once a second;
 * thanks to the library's shadow grid only the digits that changed cost any I2C traffic. On
 * SIGTERM or SIGINT (the manager's stop), or after --seconds, it blanks what it drew and puts
 * the overlay switch back as it found it. --once draws the time once and leaves it shown. */
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "svk_osd.h"

#define CLOCK_LEN 8 /* "HH:MM:SS" */

static volatile sig_atomic_t g_stop;

static void on_stop(int sig) {
    (void)sig;
    g_stop = 1;
}

static int usage(void) {
    fprintf(stderr,
            "usage: osd_clock [--row 0-7] [--col 0-24] [--mode normal|hdmi|av] [--utc]"
            " [--seconds N] [--once]\n");
    return 2;
}

/* A whole decimal number within [lo, hi]; 0 on success. */
static int number(const char *s, long lo, long hi, long *out) {
    char *end;
    errno = 0;
    long v = strtol(s, &end, 10);
    if (!*s || *end || errno || v < lo || v > hi) return -1;
    *out = v;
    return 0;
}

static void clock_text(int utc, char *buf, size_t len) {
    time_t now = time(NULL);
    struct tm tm;
    if (utc) gmtime_r(&now, &tm);
    else localtime_r(&now, &tm);
    strftime(buf, len, "%H:%M:%S", &tm);
}

/* Sleeps until the next full second of the wall clock, or until a stop signal arrives. */
static void wait_next_second(void) {
    struct timespec now, gap;
    clock_gettime(CLOCK_REALTIME, &now);
    gap.tv_sec = 0;
    gap.tv_nsec = 1000000000L - now.tv_nsec;
    nanosleep(&gap, NULL); /* EINTR on a stop signal is what we want */
}

int main(int argc, char **argv) {
    long row = 0, col = 24, seconds = 0;
    int utc = 0, once = 0;
    svk_mode_t want = SVK_MODE_NORMAL;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        const char *v = i + 1 < argc ? argv[i + 1] : NULL;
        if (!strcmp(a, "--utc")) utc = 1;
        else if (!strcmp(a, "--once")) once = 1;
        else if (!v) return usage();
        else if (!strcmp(a, "--row") && !number(v, 0, SVK_OSD_ROWS - 1, &row)) i++;
        else if (!strcmp(a, "--col") && !number(v, 0, SVK_OSD_COLS - CLOCK_LEN, &col)) i++;
        else if (!strcmp(a, "--seconds") && !number(v, 1, 86400L * 366, &seconds)) i++;
        else if (!strcmp(a, "--mode")) {
            unsigned m = svk_modes_parse(v);
            if (!strcmp(v, "normal")) want = SVK_MODE_NORMAL;
            else if (m == SVK_MODES_HDMI) want = SVK_MODE_HDMI;
            else if (m == SVK_MODES_AV) want = SVK_MODE_AV_ANALOG;
            else return usage();
            i++;
        } else return usage();
    }

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_stop; /* no SA_RESTART: a stop ends the wait at once */
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, NULL);
    sigaction(SIGINT, &sa, NULL);

    if (!svk_mode_gate(want)) return 1;
    int fd = svk_ri2c_open();
    if (fd < 0) {
        fprintf(stderr, "osd_clock: cannot open %s\n", SVK_RI2C_DEV);
        return 1;
    }

    svk_osd_t osd;
    svk_osd_open(&osd, fd);
    uint8_t was = 0;
    int was_known = svk_ms1858_rd16(fd, 0x0A01, &was) == 0;
    svk_osd_rect_default(&osd);
    svk_osd_enable(&osd, 1);
    svk_osd_strobe(&osd);
    printf("osd_clock: drawing at row %ld, column %ld\n", row, col);
    fflush(stdout);

    time_t until = seconds ? time(NULL) + seconds : 0;
    char text[16];
    while (!g_stop) {
        clock_text(utc, text, sizeof text);
        svk_osd_str(&osd, (int)row, (int)col, text);
        if (once) break;
        if (until && time(NULL) >= until) break;
        wait_next_second();
    }

    if (!once) {
        /* Leave the overlay as we found it: our cells blank, the switch as it was. */
        svk_osd_str(&osd, (int)row, (int)col, "        ");
        if (was_known && !(was & 1)) svk_osd_enable(&osd, 0);
    }
    printf("osd_clock: stopped, %ld cells written, %ld failed\n", osd.writes, osd.fails);
    svk_ri2c_close(fd);
    return 0;
}
