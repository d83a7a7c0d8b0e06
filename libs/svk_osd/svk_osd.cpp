// Mode detection and gating, the on-screen display, key injection.
#include "svk_osd.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace {

// nanosleep writes the time left back into ts, so after an interrupt the loop sleeps only the
// remainder.
void sleep_ms(long ms) {
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = (ms % 1000) * 1000000L;
    // A signal must not shorten the pacing the chips and the key service rely on.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {}
}

// Selects the MS1858 on its bus; called before each run of OSD register accesses.
void ms_cfg(int fd) { svk_ri2c_config(fd, SVK_MS1858_BUS, SVK_MS1858_ADDR); }

// MS1858 OSD registers.
const unsigned REG_STROBE = 0x0A00, REG_ENABLE = 0x0A01, REG_Y1 = 0x0A04, REG_X1 = 0x0A06,
               REG_Y0 = 0x0A08, REG_X0 = 0x0A0A, REG_ROW = 0x0A1C, REG_COL = 0x0A1D,
               REG_GLYPH = 0x0A1E, REG_STATUS = 0x0A22;
// With a 2 ms pause per busy poll, one attempt waits at most about 100 ms before reading the glyph
// back.
const int PUT_ATTEMPTS = 4, BUSY_POLLS = 50;

// Stores a 16-bit value low byte first into reg and reg + 1: 1202 (0x04B2) writes 0xB2, then 0x04.
void wr_pair(int fd, unsigned reg, int v) {
    svk_ms1858_wr16(fd, reg, (uint8_t)(v & 0xFF));
    svk_ms1858_wr16(fd, reg + 1, (uint8_t)((v >> 8) & 0xFF));
}

// Parallel arrays: the word at index i stands for the bit at index i.
const char *const MODE_WORDS[3] = {"normal", "av", "hdmi"};
const unsigned MODE_BITS[3] = {SVK_MODES_NORMAL, SVK_MODES_AV, SVK_MODES_HDMI};

}  // namespace

extern "C" {

// ---- video mode ----------------------------------------------------------------------------

svk_mode_t svk_av_mode(int fd) {
    uint8_t b7 = 0, ad = 0, ac = 0;
    // The mode registers are read only after the page select; in the simulator any other page
    // reads as zero.
    svk_ri2c_config(fd, SVK_LT8668_BUS, SVK_LT8668_ADDR);
    svk_lt8668_page(fd);
    svk_lt8668_rd(fd, 0xB7, &b7);
    svk_lt8668_rd(fd, 0xAD, &ad);
    svk_lt8668_rd(fd, 0xAC, &ac);
    dprintf(2, "mode: LT8668 B7=0x%02x AD=0x%02x AC=0x%02x\n", b7, ad, ac);
    // AV is tested before HDMI because both report B7=2; only AD=2 together with AC=1 marks
    // analog.
    if (b7 == 2 && ad == 2 && ac == 1) return SVK_MODE_AV_ANALOG;
    if (b7 == 2) return SVK_MODE_HDMI;
    if (b7 == 1) return SVK_MODE_NORMAL;
    return SVK_MODE_UNKNOWN;
}

// Words are separated by commas, spaces or tabs and must match whole, so "hdmix" is unknown.
unsigned int svk_modes_parse(const char *csv) {
    unsigned mask = 0;
    const char *p = csv ? csv : "";
    auto term = [](char c) { return c == 0 || c == '\t' || c == ',' || c == ' '; };
    while (*p) {
        if (*p == ',' || *p == ' ' || *p == '\t') {
            p++;
            continue;
        }
        bool known = false;
        for (int i = 0; i < 3; i++) {
            size_t n = strlen(MODE_WORDS[i]);
            if (strncmp(p, MODE_WORDS[i], n) == 0 && term(p[n])) {
                mask |= MODE_BITS[i];
                p += n;
                known = true;
                break;
            }
        }
        if (!known) {
            // An unknown word swallows everything up to the next comma.
            while (*p && *p != ',') p++;
        }
    }
    // A result of 0, from an empty or wholly unknown list, becomes 1.
    return mask <= 1 ? 1u : mask;
}

int svk_modes_allows(unsigned int mask, svk_mode_t m) {
    switch (m) {
    case SVK_MODE_NORMAL: return (mask & SVK_MODES_NORMAL) ? 1 : 0;
    case SVK_MODE_AV_ANALOG: return (mask & SVK_MODES_AV) ? 1 : 0;
    case SVK_MODE_HDMI: return (mask & SVK_MODES_HDMI) ? 1 : 0;
    default: return 0;
    }
}

// Joins the set words with commas in the order normal, av, hdmi; with no bits set, or none
// fitting, it writes "normal" cut to len - 1.
char *svk_modes_str(unsigned int mask, char *buf, unsigned int len) {
    if (len == 0) return buf;
    buf[0] = 0;
    size_t cur = 0;
    for (int i = 0; i < 3; i++) {
        if (!(mask & MODE_BITS[i])) continue;
        size_t n = strlen(MODE_WORDS[i]);
        // The +2 keeps room for a comma and the terminator: with len 12, "normal" (cur 6) then
        // "av" needs 6 + 2 + 2 = 10 < 12, giving "normal,av".
        if (cur + n + 2 >= len) continue;
        if (cur) buf[cur++] = ',';
        memcpy(buf + cur, MODE_WORDS[i], n + 1);
        cur += n;
    }
    if (cur == 0) {
        size_t n = strlen("normal");
        if (n > len - 1) n = len - 1;
        memcpy(buf, "normal", n);
        buf[n] = 0;
    }
    return buf;
}

// Uses its own descriptor; an unknown reading is retried twice at 600 ms, three reads in all, and
// only an exact match with want returns 1.
int svk_mode_gate(svk_mode_t want) {
    int fd = svk_ri2c_open();
    if (fd < 0) {
        dprintf(2, "mode_gate: brak transportu i2c \xe2\x80\x94 ODMOWA\n");
        return 0;
    }
    svk_mode_t m = svk_av_mode(fd);
    for (int reads = 1; m == SVK_MODE_UNKNOWN && reads < 3; reads++) {
        sleep_ms(600);
        m = svk_av_mode(fd);
    }
    svk_ri2c_close(fd);
    if (m == want) return 1;
    dprintf(2, "ODMOWA: tryb gogli=%d, apka wymaga=%d (0=? 1=NORMAL 2=HDMI 3=AV)\n", (int)m,
            (int)want);
    return 0;
}

// ---- on-screen display ---------------------------------------------------------------------

int svk_osd_open(svk_osd_t *o, int fd) {
    // Zero bytes never equal a character svk_osd_str is given, so every cell is drawn the first
    // time.
    memset(o->shadow, 0, sizeof o->shadow);
    o->writes = 0;
    o->fails = 0;
    o->fd = fd;
    return 0;
}

void svk_osd_rect(svk_osd_t *o, int y0, int y1, int x0, int x1) {
    // Corners are written Y0, X0, Y1, X1, each as two byte writes.
    wr_pair(o->fd, REG_Y0, y0);
    wr_pair(o->fd, REG_X0, x0);
    wr_pair(o->fd, REG_Y1, y1);
    wr_pair(o->fd, REG_X1, x1);
}

void svk_osd_rect_default(svk_osd_t *o) { svk_osd_rect(o, 401, 657, 690, 1202); }

void svk_osd_enable(svk_osd_t *o, int on) {
    uint8_t v = 0;
    svk_ms1858_rd16(o->fd, REG_ENABLE, &v);
    // Read-modify-write keeps the other bits of the enable register; if the read fails, v stays 0
    // and only bit 0 ends up set or clear.
    v = (uint8_t)((v & ~1u) | (on ? 1u : 0u));
    svk_ms1858_wr16(o->fd, REG_ENABLE, v);
}

void svk_osd_strobe(svk_osd_t *o) { svk_ms1858_wr16(o->fd, REG_STROBE, 1); }

int svk_osd_font_index(char c) {
    if (c == ' ') return 0;
    if (c == '%') return 1;
    if (c == '.') return 2;
    if (c == '/') return 3;
    if (c >= '0' && c <= '9') return 4 + (c - '0');
    if (c == ':') return 14;
    if (c == '@') return 15;
    if (c >= 'A' && c <= 'Z') return 16 + (c - 'A');
    return -1;
}

int svk_osd_put(svk_osd_t *o, int row, int col, char ch) {
    int idx = svk_osd_font_index(ch);
    if (idx < 0) {
        ch = ' ';
        idx = 0;
    }
    // Unsupported characters become blanks before the range check.
    if (row < 0 || row >= SVK_OSD_ROWS || col < 0 || col >= SVK_OSD_COLS) return -1;
    // The row byte holds the row in its high nibble and 0x0B below it: row 3 gives 0x3B.
    uint8_t rowb = (uint8_t)((row << 4) + 0x0B);
    uint8_t glyph = (uint8_t)(0x80 + idx);
    // Each attempt writes position and glyph, waits for status bit 0 to clear, then reads the
    // glyph back; only an exact read-back counts, and after four mismatches fails grows and -1 is
    // returned.
    for (int attempt = 0; attempt < PUT_ATTEMPTS; attempt++) {
        uint8_t back = 0;
        ms_cfg(o->fd);
        svk_ms1858_wr16(o->fd, REG_ROW, rowb);
        svk_ms1858_wr16(o->fd, REG_COL, (uint8_t)col);
        svk_ms1858_wr16(o->fd, REG_GLYPH, glyph);
        for (int poll = 0; poll < BUSY_POLLS; poll++) {
            // st starts at 1 so a failed status read counts as busy.
            uint8_t st = 1;
            svk_ms1858_rd16(o->fd, REG_STATUS, &st);
            if (!(st & 1)) break;
            sleep_ms(2);
        }
        ms_cfg(o->fd);
        svk_ms1858_rd16(o->fd, REG_GLYPH, &back);
        if (back == glyph) {
            // The shadow changes only on a confirmed write, so a failed cell is tried again the
            // next time svk_osd_str reaches it.
            o->shadow[row][col] = ch;
            o->writes++;
            return 0;
        }
        sleep_ms(20);
    }
    o->fails++;
    return -1;
}

void svk_osd_str(svk_osd_t *o, int row, int col, const char *s) {
    // Stops at the string's end or the right edge; negative columns still advance through the
    // string without drawing.
    for (; *s && col < SVK_OSD_COLS; s++, col++) {
        if (row < 0 || row >= SVK_OSD_ROWS || col < 0) continue;
        // Cells whose shadow already holds the character are skipped, so only changed cells cost
        // I2C traffic.
        if (o->shadow[row][col] == *s) continue;
        svk_osd_put(o, row, col, *s);
    }
}

void svk_osd_clear(svk_osd_t *o) {
    for (int r = 0; r < SVK_OSD_ROWS; r++) {
        for (int c = 0; c < SVK_OSD_COLS; c++) {
            ms_cfg(o->fd);
            // This unverified pass writes blank glyph 0x80 with 0x08 in the row byte's low nibble,
            // reading status once every eight columns.
            svk_ms1858_wr16(o->fd, REG_ROW, (uint8_t)((r << 4) + 0x08));
            svk_ms1858_wr16(o->fd, REG_COL, (uint8_t)c);
            svk_ms1858_wr16(o->fd, REG_GLYPH, 0x80);
            if (c % 8 == 0) {
                uint8_t st = 0;
                svk_ms1858_rd16(o->fd, REG_STATUS, &st);
            }
        }
    }
    // No confirmed write can leave "?" in a cell, so every cell is drawn and verified below.
    memset(o->shadow, '?', sizeof o->shadow);
    char blanks[SVK_OSD_COLS + 1];
    memset(blanks, ' ', SVK_OSD_COLS);
    blanks[SVK_OSD_COLS] = 0;
    for (int r = 0; r < SVK_OSD_ROWS; r++) svk_osd_str(o, r, 0, blanks);
}

void svk_ms1858_video_set(svk_osd_t *o, int reg, int percent) {
    ms_cfg(o->fd);
    if (percent < 0) percent = 0;
    // Maps a percentage to a byte: 50 gives 128, 99 gives 253, 100 or more also 253, negatives 0.
    uint8_t v = (uint8_t)(percent >= 100 ? 253 : percent * 256 / 100);
    // These two registers flip the top bit, so 50 percent is written as 0x00.
    if (reg == 0x0890 || reg == 0x0893) v ^= 0x80;
    svk_ms1858_wr16(o->fd, (unsigned)reg, v);
}

// ---- keys ----------------------------------------------------------------------------------

int svk_key_inject(int key, int hold_ms) {
    // Sends a press datagram (third byte 1) to the key service on loopback, waits hold_ms, then
    // the same datagram with third byte 0 as release; only a failed press is reported.
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return -1;
    struct sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons(SVK_KEY_PORT);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    uint8_t d[10] = {0x40, (uint8_t)(key & 0xFF), 1, 0, 0, 0, 0, 0, 0, 0};
    if (sendto(s, d, sizeof d, 0, (struct sockaddr *)&to, sizeof to) != (ssize_t)sizeof d) {
        close(s);
        return -1;
    }
    if (hold_ms > 0) sleep_ms(hold_ms);
    d[2] = 0;
    (void)sendto(s, d, sizeof d, 0, (struct sockaddr *)&to, sizeof to);
    close(s);
    return 0;
}

int svk_av_switch(int fd, int max_attempts) {
    // Each attempt that does not find AV mode sends a 2.5 s BACK press and waits 4 s; a final
    // check decides, so max_attempts 0 only checks once.
    for (int attempt = 1; attempt <= max_attempts; attempt++) {
        if (svk_av_mode(fd) == SVK_MODE_AV_ANALOG) return 1;
        dprintf(2, "switch: BACK-long, proba %d/%d\n", attempt, max_attempts);
        svk_key_inject(SVK_KEY_BACK, 2500);
        sleep_ms(4000);
    }
    return svk_av_mode(fd) == SVK_MODE_AV_ANALOG ? 1 : 0;
}

}  // extern "C"
