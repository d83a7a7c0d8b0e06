// Substitute "/dev/remote_i2c" for development machines, loaded with LD_PRELOAD.
// Decodes the transfer records as the goggles' driver does, models the two video chips and
// records every transfer. See svk_ri2c_sim.h for the state file.
// open and open64 are both defined here, so the 64-bit-offset renaming must stay off.
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include "svk_ri2c_sim.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "svk_ri2c.h"

namespace {

// Name given to each memfd that stands for an open simulated device; is_sim_fd matches the
// "/memfd:" link target built from it, so the two must agree.
const char MEMFD_NAME[] = "svk_ri2c_sim";
// Capacity of each fault list in sim_state; load_state ignores further lines of a kind once its
// list holds sixteen entries.
const int MAX_LIST = 16;

// A grid position from a bad= or busy= line; for bad cells, left is the number of wrong read-backs
// still to come, decremented by ms_load, so 0 means the fault is used up.
struct cell {
    int row, col, left;
};  // left < 0: for ever
// A bus and address pair from a nack= line; route compares both fields exactly.
struct chip {
    unsigned bus, addr;
};

// Everything the state file can set; the member defaults give normal mode with no log, no register
// file and no faults, which is what a missing or empty state file yields.
struct sim_state {
    bool absent = false;
    // The bytes chip_read returns for LT8668 registers 0xB7, 0xAD and 0xAC on the LT8668 page;
    // set_mode and lt= lines fill them.
    uint8_t b7 = 1, ad = 0, ac = 0;
    char log[512] = "";
    char regs[512] = "";
    char screen[512] = "";
    cell bad[MAX_LIST];
    int nbad = 0;
    cell busy[MAX_LIST];
    int nbusy = 0;
    int busy_polls = 0;
    chip nack[MAX_LIST];
    int nnack = 0;
    unsigned failrd[MAX_LIST];
    int nfailrd = 0;
};

// Replaced whole at each device open and, for the mode fields only, at each LT8668 page select.
sim_state g_st;

// The chips' registers: in the register file when the state names one, else in memory.
uint8_t g_mem[SVK_SIM_SIZE];
// Points at g_mem until map_regs maps a register file; the chip code always goes through this
// pointer, so it behaves the same either way.
uint8_t *g_regs = g_mem;
// Path currently mapped at g_regs, empty while g_regs is g_mem; map_regs compares it with the
// state's regs= path to skip remapping.
char g_mapped[512] = "";

// Transfer-to-transfer chip state that does not belong in the register file.
unsigned g_ms_ptr = 0;      // MS1858 register pointer
// Only 8 bits are used: chip_write and chip_read wrap it from 0xFF to 0x00.
unsigned g_lt_ptr = 0;      // LT8668 register pointer
uint8_t g_lt_e0[256];       // LT8668 page 0xE0, apart from the three mode registers
// Reset by sim_open, set to busy_polls by each glyph write and counted down by status reads.
int g_busy_left = 0;        // status reads that still show busy
bool g_busy_stuck = false;  // the last glyph went to a stuck cell

// ---- the real functions ------------------------------------------------------------------

template <typename F>
F real(const char *name) {
    // RTLD_NEXT finds the next definition after this library, which is the libc function hidden by
    // the hooks at the end; the caller supplies the signature to cast to.
    return (F)dlsym(RTLD_NEXT, name);
}

// Goes straight to the system call so that opening the state, log, register and screen files never
// re-enters the open hooks defined in this library.
int raw_open(const char *path, int flags, mode_t mode) {
    return (int)syscall(SYS_openat, AT_FDCWD, path, flags, mode);
}

// ---- state file ----------------------------------------------------------------------------

void copy_to(char *dst, size_t size, const char *src) {
    // Truncates to fit, terminator included: a 600-character source copied into a 512-byte field
    // keeps 511 characters. size must be at least 1.
    size_t n = strlen(src);
    if (n >= size) n = size - 1;
    memcpy(dst, src, n);
    dst[n] = 0;
}

// Parses up to max comma-separated numbers with base 0, so 0x.. is hex, a leading 0 is octal, else
// decimal; "1,0x10,x" yields 2 values, 1 and 16. Stops at the first non-number or on overflow and
// returns how many were stored.
int parse_nums(const char *s, unsigned long *v, int max) {
    int n = 0;
    while (n < max) {
        char *end;
        errno = 0;
        unsigned long x = strtoul(s, &end, 0);
        if (end == s || errno) break;
        v[n++] = x;
        if (*end != ',') break;
        s = end + 1;
    }
    return n;
}

// Touches only the mode fields: normal gives B7=1, hdmi gives B7=2 AD=2, av adds AC=1, the
// combinations svk_av_mode decodes; any other word leaves all three zero, which svk_av_mode
// reports as unknown.
void set_mode(sim_state &st, const char *m) {
    st.absent = false;
    if (!strcmp(m, "normal")) {
        st.b7 = 1;
        st.ad = 0;
        st.ac = 0;
    } else if (!strcmp(m, "hdmi")) {
        st.b7 = 2;
        st.ad = 2;
        st.ac = 0;
    } else if (!strcmp(m, "av")) {
        st.b7 = 2;
        st.ad = 2;
        st.ac = 1;
    } else if (!strcmp(m, "absent")) {
        st.absent = true;
        st.b7 = 0;
        st.ad = 0;
        st.ac = 0;
    } else {
        st.b7 = 0;
        st.ad = 0;
        st.ac = 0;
    }  // unknown, or a word we do not know
}

// Reads the state file; with mode_only, only what the receiver reports changes.
void load_state(bool mode_only) {
    // Starts from defaults, so a line missing from the file reverts its setting; a missing or
    // unreadable file yields the default state.
    sim_state st;
    const char *path = getenv("SVK_RI2C_SIM");
    if (path && *path) {
        int fd = raw_open(path, O_RDONLY | O_CLOEXEC, 0);
        if (fd >= 0) {
            char buf[8192];
            ssize_t n = read(fd, buf, sizeof buf - 1);
            close(fd);
            // A failed read (n = -1) leaves an empty buffer, so no line applies.
            buf[n > 0 ? n : 0] = 0;
            char *save = nullptr;
            for (char *line = strtok_r(buf, "\n", &save); line;
                 line = strtok_r(nullptr, "\n", &save)) {
                // Strips trailing CR and spaces so CRLF files and padded values still match, e.g.
                // "mode=hdmi \r" becomes "mode=hdmi".
                size_t len = strlen(line);
                while (len && (line[len - 1] == '\r' || line[len - 1] == ' ')) line[--len] = 0;
                unsigned long v[3];
                // mode= and lt= both write the same three bytes, so whichever comes later in the
                // file wins; single-valued keys likewise keep their last occurrence.
                if (!strncmp(line, "mode=", 5)) {
                    set_mode(st, line + 5);
                } else if (!strncmp(line, "lt=", 3) && parse_nums(line + 3, v, 3) == 3) {
                    st.absent = false;
                    st.b7 = (uint8_t)v[0];
                    st.ad = (uint8_t)v[1];
                    st.ac = (uint8_t)v[2];
                } else if (!strncmp(line, "log=", 4)) {
                    copy_to(st.log, sizeof st.log, line + 4);
                } else if (!strncmp(line, "regs=", 5)) {
                    copy_to(st.regs, sizeof st.regs, line + 5);
                } else if (!strncmp(line, "screen=", 7)) {
                    copy_to(st.screen, sizeof st.screen, line + 7);
                } else if (!strncmp(line, "bad=", 4) && st.nbad < MAX_LIST) {
                    // Two numbers make the fault permanent (left -1); a third sets how many
                    // read-backs are spoiled, e.g. "bad=2,5,3" spoils three reads of row 2, column
                    // 5.
                    int k = parse_nums(line + 4, v, 3);
                    if (k >= 2) st.bad[st.nbad++] = {(int)v[0], (int)v[1], k == 3 ? (int)v[2] : -1};
                } else if (!strncmp(line, "busy=", 5) && st.nbusy < MAX_LIST) {
                    // busy= cells stay busy on every status read after a glyph write to them;
                    // their left field is not consulted.
                    if (parse_nums(line + 5, v, 2) == 2)
                        st.busy[st.nbusy++] = {(int)v[0], (int)v[1], -1};
                } else if (!strncmp(line, "busy_polls=", 11)) {
                    if (parse_nums(line + 11, v, 1) == 1) st.busy_polls = (int)v[0];
                } else if (!strncmp(line, "nack=", 5) && st.nnack < MAX_LIST) {
                    if (parse_nums(line + 5, v, 2) == 2)
                        st.nack[st.nnack++] = {(unsigned)v[0], (unsigned)v[1]};
                } else if (!strncmp(line, "failrd=", 7) && st.nfailrd < MAX_LIST) {
                    if (parse_nums(line + 7, v, 1) == 1) st.failrd[st.nfailrd++] = (unsigned)v[0];
                }
            }
        }
    }
    // mode_only keeps the log, register and screen paths, the fault lists and the remaining
    // bad-cell counts of the running state, so a page select resets none of them.
    if (mode_only) {
        g_st.absent = st.absent;
        g_st.b7 = st.b7;
        g_st.ad = st.ad;
        g_st.ac = st.ac;
    } else {
        g_st = st;
    }
}

// Remaps only when the regs= path differs from the one already mapped; otherwise the mapping and
// its register contents are kept.
void map_regs() {
    if (!strcmp(g_st.regs, g_mapped)) return;
    // The previous file is unmapped before the new one is tried, so any failure below leaves the
    // in-memory registers in use.
    if (g_regs != g_mem) munmap(g_regs, SVK_SIM_SIZE);
    g_regs = g_mem;
    g_mapped[0] = 0;
    if (!g_st.regs[0]) return;
    int fd = raw_open(g_st.regs, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    struct stat sb;
    // Grows a new or short file to SVK_SIM_SIZE so the whole mapping is backed; a larger file is
    // left as is, and if fstat fails the file is mapped without resizing.
    if (fstat(fd, &sb) == 0 && sb.st_size < SVK_SIM_SIZE && ftruncate(fd, SVK_SIM_SIZE) != 0) {
        close(fd);
        return;
    }
    // MAP_SHARED writes register changes through to the file, so a later process sees them; the
    // descriptor is not needed once mapped.
    void *p = mmap(nullptr, SVK_SIM_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) return;
    g_regs = (uint8_t *)p;
    // Recorded only on success, so a failed attempt is tried again at the next open.
    copy_to(g_mapped, sizeof g_mapped, g_st.regs);
}

// ---- the record of transfers -----------------------------------------------------------

struct line_buf {
    char b[512];
    size_t n = 0;
    void add(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
        va_list ap;
        va_start(ap, fmt);
        int k = vsnprintf(b + n, sizeof b - n, fmt, ap);
        va_end(ap);
        // vsnprintf returns the untruncated length; n is clamped to leave the terminator, e.g.
        // with 10 bytes free and k = 20, n grows by 9 and later adds append nothing.
        if (k > 0) n += (size_t)k < sizeof b - n ? (size_t)k : sizeof b - n - 1;
    }
    void hex(const char *key, const uint8_t *d, uint32_t len) {
        // Appends " key=" and two lowercase hex digits per byte, e.g. bytes 1c 0a give " w=1c0a".
        add(" %s=", key);
        for (uint32_t i = 0; i < len; i++) add("%02x", d[i]);
    }
};

void record(line_buf &l) {
    // Without a log= path nothing is recorded.
    if (!g_st.log[0]) return;
    l.add("\n");
    // The log is reopened for every line, so a log path changed in the state file takes effect
    // from the next open.
    int fd = raw_open(g_st.log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    ssize_t w = write(fd, l.b, l.n);
    (void)w;
    close(fd);
}

// ---- the chips -----------------------------------------------------------------------------

enum which { NONE, MS1858, LT8668 };

// nack= entries are checked first, so a listed chip is as unreachable as an unknown address; NONE
// makes transfer fail with EIO.
which route(unsigned bus, unsigned addr) {
    for (int i = 0; i < g_st.nnack; i++)
        if (g_st.nack[i].bus == bus && g_st.nack[i].addr == addr) return NONE;
    if (bus == SVK_MS1858_BUS && addr == SVK_MS1858_ADDR) return MS1858;
    if (bus == SVK_LT8668_BUS && addr == SVK_LT8668_ADDR) return LT8668;
    return NONE;
}

// Reports the first matching entry through hit when hit is non-null, so later duplicates are never
// used.
bool in_cells(cell *list, int n, int row, int col, cell **hit) {
    for (int i = 0; i < n; i++)
        if (list[i].row == row && list[i].col == col) {
            if (hit) *hit = &list[i];
            return true;
        }
    return false;
}

// The screen as text, for a person watching an app draw: replaced whole (written beside it,
// then renamed), so a reader never sees half a screen.
void dump_screen() {
    if (!g_st.screen[0]) return;
    // Indexed by glyph byte minus 0x80, in the order svk_osd_font_index uses: 0x84 is '0', 0x8E is
    // ':', 0x90 is 'A'.
    static const char font[] = " %./0123456789:@ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    static const char border[] = "+--------------------------------+\n";
    // Ten lines of 35 characters (two borders, eight rows of '|', 32 cells, '|', newline) plus a
    // spare byte.
    char text[(8 + 2) * 35 + 1];
    size_t n = 0;
    memcpy(text + n, border, 35);
    n += 35;
    for (int row = 0; row < 8; row++) {
        text[n++] = '|';
        for (int col = 0; col < 32; col++) {
            unsigned g = g_regs[SVK_SIM_SCREEN_OFF + row * 32 + col];
            // Never written shows blank; a byte outside the font shows as "?".
            text[n++] = g == 0                                      ? ' '
                        : (g >= 0x80 && g - 0x80 < sizeof font - 1) ? font[g - 0x80]
                                                                    : '?';
        }
        text[n++] = '|';
        text[n++] = '\n';
    }
    memcpy(text + n, border, 35);
    n += 35;
    char tmp[600];
    // The pid in the temporary name keeps processes drawing to the same screen path from sharing a
    // temporary file.
    snprintf(tmp, sizeof tmp, "%s.%d.tmp", g_st.screen, (int)getpid());
    int fd = raw_open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    ssize_t w = write(fd, text, n);
    close(fd);
    // rename replaces the target in one step; after a short write or failed rename the temporary
    // file is removed and the previous screen stays.
    if (w == (ssize_t)n && rename(tmp, g_st.screen) == 0) return;
    unlink(tmp);
}

void ms_store(unsigned reg, uint8_t v) {
    // Register numbers wrap at 16 bits so every store lands inside the 65536-byte register block.
    reg &= 0xFFFF;
    g_regs[SVK_SIM_MS_OFF + reg] = v;
    // A write to 0x0A1E is a glyph write into the cell named by 0x0A1C (row in the high nibble)
    // and 0x0A1D (column): row byte 0x2B with column 5 fills row 2, column 5. Out-of-grid
    // positions update only the register.
    if (reg == 0x0A1E) {
        int row = g_regs[SVK_SIM_MS_OFF + 0x0A1C] >> 4, col = g_regs[SVK_SIM_MS_OFF + 0x0A1D];
        if (row < 8 && col < 32) g_regs[SVK_SIM_SCREEN_OFF + row * 32 + col] = v;
        dump_screen();
        // Every glyph write restarts the busy countdown and decides whether this cell stays busy.
        g_busy_left = g_st.busy_polls;
        g_busy_stuck = in_cells(g_st.busy, g_st.nbusy, row, col, nullptr);
    }
}

uint8_t ms_load(unsigned reg) {
    reg &= 0xFFFF;
    uint8_t v = g_regs[SVK_SIM_MS_OFF + reg];
    // Bit 0 of the status register is the busy flag: cleared, then set while the cell is stuck or
    // polls remain. With busy_polls=3, three reads show busy and the fourth idle.
    if (reg == 0x0A22) {
        v &= (uint8_t)~1u;
        if (g_busy_stuck) v |= 1;
        else if (g_busy_left > 0) {
            g_busy_left--;
            v |= 1;
        }
    } else if (reg == 0x0A1E) {
        int row = g_regs[SVK_SIM_MS_OFF + 0x0A1C] >> 4, col = g_regs[SVK_SIM_MS_OFF + 0x0A1D];
        cell *c;
        if (in_cells(g_st.bad, g_st.nbad, row, col, &c) && c->left != 0) {
            if (c->left > 0) c->left--;
            v ^= 0x40;
        }
    }
    return v;
}

// Writes to a chip: the first byte(s) set the register pointer, the rest are stored from it on.
void chip_write(which w, const uint8_t *d, uint32_t n) {
    // An MS1858 write starts with a little-endian 16-bit register number, so bytes 1e 0a 84 store
    // 0x84 at 0x0A1E; a two-byte write only sets the pointer for a following read.
    if (w == MS1858) {
        if (n < 2) return;
        g_ms_ptr = (unsigned)d[0] | (unsigned)d[1] << 8;
        for (uint32_t i = 2; i < n; i++) ms_store(g_ms_ptr++, d[i]);
    } else if (w == LT8668) {
        // The LT8668 takes a one-byte register pointer, which wraps from 0xFF to 0x00 within one
        // write.
        if (n < 1) return;
        g_lt_ptr = d[0];
        for (uint32_t i = 1; i < n; i++, g_lt_ptr = (g_lt_ptr + 1) & 0xFF) {
            // Register 0xFF selects the page whatever page is current; the page is kept in the
            // register file at SVK_SIM_LTPAGE_OFF.
            if (g_lt_ptr == 0xFF) {
                g_regs[SVK_SIM_LTPAGE_OFF] = d[i];
                load_state(true);  // a mode switch shows up on a descriptor that stays open
            } else if (g_regs[SVK_SIM_LTPAGE_OFF] == SVK_LT8668_PAGE) {
                g_lt_e0[g_lt_ptr] = d[i];
            }
        }
    }
}

bool read_refused(which w) {
    // Only MS1858 reads can be refused; the pointer compared is the one set by the write part of
    // the same transfer, on 16 bits.
    if (w != MS1858) return false;
    for (int i = 0; i < g_st.nfailrd; i++)
        if ((g_st.failrd[i] & 0xFFFF) == (g_ms_ptr & 0xFFFF)) return true;
    return false;
}

void chip_read(which w, uint8_t *d, uint32_t n) {
    // Each byte read advances the chip's pointer, so a multi-byte read returns consecutive
    // registers.
    for (uint32_t i = 0; i < n; i++) {
        if (w == MS1858) {
            d[i] = ms_load(g_ms_ptr++);
        } else {
            uint8_t v = 0;
            // Reads mirror the writes: 0xFF returns the page, other pages read as zero, and the
            // three mode registers come from the state file rather than from earlier writes.
            if (g_lt_ptr == 0xFF) v = g_regs[SVK_SIM_LTPAGE_OFF];
            else if (g_regs[SVK_SIM_LTPAGE_OFF] != SVK_LT8668_PAGE) v = 0;
            else if (g_lt_ptr == 0xB7) v = g_st.b7;
            else if (g_lt_ptr == 0xAD) v = g_st.ad;
            else if (g_lt_ptr == 0xAC) v = g_st.ac;
            else v = g_lt_e0[g_lt_ptr];
            d[i] = v;
            g_lt_ptr = (g_lt_ptr + 1) & 0xFF;
        }
    }
}

uint32_t word(const uint8_t *p, int i) {
    uint32_t v;
    // Reads the i-th 32-bit header word in host byte order; memcpy avoids an unaligned access
    // through p.
    memcpy(&v, p + 4 * i, 4);
    return v;
}

int fail(line_buf &l, int err) {
    // Records the transfer with its errno, then returns -1 with errno set, the way a failing ioctl
    // reports.
    l.add(" rc=-1 errno=%d", err);
    record(l);
    errno = err;
    return -1;
}

// Header words: 0 is the bus, 1 the address (for cmd 1, word 2), then the data lengths: write for
// wr, read for rd, write then read for wrrd; data follows the header, written bytes before the
// read buffer.
int transfer(ri2c_xfer *x) {
    line_buf l;
    if (!x) {
        l.add("refused null");
        return fail(l, EFAULT);
    }
    uint32_t cmd = x->cmd, len = x->len;
    uint8_t *p = (uint8_t *)x->ptr;
    const char *names[5] = {"", "cfg", "wr", "wrrd", "rd"};
    if (cmd < 1 || cmd > 4) {
        l.add("refused cmd=%u len=%u", cmd, len);
        return fail(l, EINVAL);
    }
    // cfg (1) and wrrd (3) carry four header words; wr (2) and rd (4) carry three.
    uint32_t hdr = (cmd == 1 || cmd == 3) ? 16 : 12;
    if (!p || len < hdr) {
        l.add("refused cmd=%u len=%u", cmd, len);
        return fail(l, p ? EINVAL : EFAULT);
    }
    uint32_t bus = word(p, 0);
    uint32_t addr = word(p, 1), wn = 0, rn = 0;
    if (cmd == 1) {
        addr = word(p, 2);
        // A cfg record is exactly 16 bytes: bus, zero, 7-bit address, zero. It is only recorded;
        // the chip is chosen per transfer from each header's bus and address.
        if (word(p, 1) != 0 || word(p, 3) != 0 || len != 16 || addr > 0x7F) {
            l.add("refused cmd=1 len=%u", len);
            return fail(l, EINVAL);
        }
        l.add("cfg bus=%u addr=0x%02x len=16 rc=0", bus, addr);
        record(l);
        return 0;
    }
    if (cmd == 2) wn = word(p, 2);
    if (cmd == 4) rn = word(p, 2);
    if (cmd == 3) {
        wn = word(p, 2);
        rn = word(p, 3);
    }
    // The length must match exactly: a wrrd writing 2 bytes and reading 1 needs len = 16 + 2 + 1 =
    // 19.
    if (wn > SVK_RI2C_MAX_DATA || rn > SVK_RI2C_MAX_DATA || wn + rn > SVK_RI2C_MAX_DATA ||
        len != hdr + wn + rn || addr > 0x7F) {
        l.add("refused cmd=%u len=%u", cmd, len);
        return fail(l, EINVAL);
    }
    // Read results go back into the caller's buffer right after the written bytes.
    uint8_t *wd = p + hdr, *rd = p + hdr + wn;
    l.add("%s bus=%u addr=0x%02x len=%u", names[cmd], bus, addr, len);
    if (wn) l.hex("w", wd, wn);
    which w = route(bus, addr);
    // The header and written bytes are already in the record line, so refused transfers still show
    // what was sent.
    if (w == NONE || g_st.absent) return fail(l, EIO);  // nobody acknowledges
    chip_write(w, wd, wn);
    // rd and wrrd read; in a wrrd the write part first sets the register pointer the read starts
    // from.
    if (cmd != 2) {
        if (read_refused(w)) return fail(l, EIO);
        chip_read(w, rd, rn);
        l.hex("r", rd, rn);
    }
    l.add(" rc=0");
    record(l);
    return 0;
}

// Our descriptors are memfds with a name of our own, so they survive dup and fork, and a
// reused descriptor number is never mistaken for one of them.
bool is_sim_fd(int fd) {
    char link[64], target[128];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0) return false;
    target[n] = 0;
    return !strncmp(target, "/memfd:svk_ri2c_sim", 19);
}

bool is_dev(const char *path) { return path && !strcmp(path, SVK_RI2C_DEV); }

int sim_open(int flags) {
    // Each open rereads the state file and remaps the register file, so edits take effect at the
    // next open; absent mode fails the open with ENOENT, as a missing device node would.
    load_state(false);
    map_regs();
    line_buf l;
    l.add("open");
    if (g_st.absent) {
        l.add(" rc=-1 errno=%d", ENOENT);
        record(l);
        errno = ENOENT;
        return -1;
    }
    // Busy state starts clear at every open; it is shared by all simulated descriptors of the
    // process.
    g_busy_left = 0;
    g_busy_stuck = false;
    // The memfd carries no data; it only marks the descriptor so ioctl can recognise it by name.
    int fd = (int)syscall(SYS_memfd_create, MEMFD_NAME, (flags & O_CLOEXEC) ? MFD_CLOEXEC : 0u);
    l.add(" rc=0");
    record(l);
    return fd;
}

// O_TMPFILE includes the O_DIRECTORY bit, so a plain directory open must not count as one: it
// passes no mode, and reading one would take whatever happens to be in the argument slot.
mode_t mode_arg(int flags, va_list ap) {
    // Returns 0 when the flags say no mode was passed.
    bool needs = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE;
    return needs ? (mode_t)va_arg(ap, unsigned) : 0;
}

}  // namespace

extern "C" {

int open(const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t m = mode_arg(flags, ap);
    va_end(ap);
    if (is_dev(path)) return sim_open(flags);
    // The mode is always forwarded; without O_CREAT or O_TMPFILE the callee does not read it.
    return real<int (*)(const char *, int, ...)>("open")(path, flags, m);
}

int open64(const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t m = mode_arg(flags, ap);
    va_end(ap);
    if (is_dev(path)) return sim_open(flags);
    return real<int (*)(const char *, int, ...)>("open64")(path, flags, m);
}

int openat(int dirfd, const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t m = mode_arg(flags, ap);
    va_end(ap);
    if (is_dev(path)) return sim_open(flags);
    return real<int (*)(int, const char *, int, ...)>("openat")(dirfd, path, flags, m);
}

int openat64(int dirfd, const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t m = mode_arg(flags, ap);
    va_end(ap);
    if (is_dev(path)) return sim_open(flags);
    return real<int (*)(int, const char *, int, ...)>("openat64")(dirfd, path, flags, m);
}

// glibc's fortified open entries take no mode argument.
int __open_2(const char *path, int flags) {
    if (is_dev(path)) return sim_open(flags);
    return real<int (*)(const char *, int)>("__open_2")(path, flags);
}

int __open64_2(const char *path, int flags) {
    if (is_dev(path)) return sim_open(flags);
    return real<int (*)(const char *, int)>("__open64_2")(path, flags);
}

int ioctl(int fd, unsigned long req, ...) {
    va_list ap;
    va_start(ap, req);
    // Every request is read as taking one pointer-sized argument, which is forwarded unchanged.
    void *arg = va_arg(ap, void *);
    va_end(ap);
    // Only the low 32 bits of the request are compared, so a request sign-extended into a 64-bit
    // unsigned long still matches; anything else goes to the real ioctl.
    if ((req & 0xFFFFFFFFul) == SVK_RI2C_IOCTL && is_sim_fd(fd)) return transfer((ri2c_xfer *)arg);
    return real<int (*)(int, unsigned long, ...)>("ioctl")(fd, req, arg);
}

}  // extern "C"
