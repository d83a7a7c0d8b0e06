// Remote I2C transport: one ioctl record per transfer, built on the caller's stack.
#include "svk_ri2c.h"

#include <fcntl.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// Header words plus the largest data part: 16 + 64 bytes at most.
struct xfer_buf {
    alignas(4) uint8_t b[16 + SVK_RI2C_MAX_DATA];
    // Stores v at byte 4*i by byte copy, in the host's byte order, so no cast of the byte array is
    // needed; word 3 ends at byte 16, where the data of the largest header begins.
    void word(int i, uint32_t v) { memcpy(b + 4 * i, &v, 4); }
};

// Hands one transfer record to the device driver; the driver reads and fills buf in place.
int submit_xfer(int fd, uint32_t cmd, void *buf, uint32_t len) {
    ri2c_xfer x;
    x.cmd = cmd;
    x.len = len;
    x.ptr = buf;
    // Returns the ioctl result unchanged: 0 on success, -1 with errno set on failure.
    return ioctl(fd, SVK_RI2C_IOCTL, &x);
}

}  // namespace

extern "C" {

// The descriptor, or -1 from open; the caller owns it and closes it with svk_ri2c_close.
int svk_ri2c_open(void) { return open(SVK_RI2C_DEV, O_RDWR | O_NONBLOCK); }

void svk_ri2c_close(int fd) {
    if (fd >= 0) close(fd);
}

int svk_ri2c_config(int fd, int bus, int addr) {
    // The config record is four words, bus, 0, addr, 0, so the driver is told 16 bytes.
    uint32_t w[4] = {(uint32_t)bus, 0, (uint32_t)addr, 0};
    return submit_xfer(fd, SVK_RI2C_CMD_CONFIG, w, sizeof w);
}

int svk_ri2c_write(int fd, int bus, int addr, const uint8_t *d, int n) {
    // The unsigned cast turns a negative count into a huge one, so this one comparison also
    // rejects it (-1 becomes UINT_MAX).
    if ((unsigned)n > SVK_RI2C_MAX_DATA) return -1;
    xfer_buf b;
    b.word(0, (uint32_t)bus);
    b.word(1, (uint32_t)addr);
    b.word(2, (uint32_t)n);
    if (n > 0) memcpy(b.b + 12, d, (size_t)n);
    // Three header words, then data, so a 3-byte write submits 15 bytes; any nonzero result
    // becomes -1.
    return submit_xfer(fd, SVK_RI2C_CMD_WRITE, b.b, 12u + (uint32_t)n) == 0 ? 0 : -1;
}

int svk_ri2c_write_read(int fd, int bus, int addr, const uint8_t *w, int wn, uint8_t *r, int rn) {
    // Compared without adding, so that a huge count cannot wrap the sum into range.
    if (wn < 0 || rn < 0 || wn > SVK_RI2C_MAX_DATA || rn > SVK_RI2C_MAX_DATA - wn) return -1;
    xfer_buf b;
    b.word(0, (uint32_t)bus);
    b.word(1, (uint32_t)addr);
    b.word(2, (uint32_t)wn);
    b.word(3, (uint32_t)rn);
    if (wn > 0) memcpy(b.b + 16, w, (size_t)wn);
    // The reply room sits right after the written bytes; for wn=2, rn=1 the reply is byte 18 of a
    // 19-byte record.
    memset(b.b + 16 + wn, 0, (size_t)rn);
    int rc = submit_xfer(fd, SVK_RI2C_CMD_WRITE_READ, b.b, 16u + (uint32_t)wn + (uint32_t)rn);
    // With rn of 0 nothing is copied and the raw ioctl result is returned.
    if (rn > 0 && rc == 0) {
        memcpy(r, b.b + 16 + wn, (size_t)rn);
        return 0;
    }
    return rc;
}

int svk_ri2c_read(int fd, int bus, int addr, uint8_t *out, int n) {
    if ((unsigned)n > SVK_RI2C_MAX_DATA) return -1;
    xfer_buf b;
    b.word(0, (uint32_t)bus);
    b.word(1, (uint32_t)addr);
    b.word(2, (uint32_t)n);
    uint8_t *p = b.b + 12;
    memset(p, 0, (size_t)n);
    int rc = submit_xfer(fd, SVK_RI2C_CMD_READ, b.b, 12u + (uint32_t)n);
    if (n != 0 && rc == 0) {
        memcpy(out, p, (size_t)n);
        return 0;
    }
    return rc;
}

int svk_ms1858_wr16(int fd, unsigned int reg, uint8_t val) {
    // The 16-bit register goes low byte first, so reg 0x1234 with val sends 0x34, 0x12, val.
    uint8_t d[3] = {(uint8_t)(reg & 0xFF), (uint8_t)((reg >> 8) & 0xFF), val};
    return svk_ri2c_write(fd, SVK_MS1858_BUS, SVK_MS1858_ADDR, d, 3);
}

int svk_ms1858_rd16(int fd, unsigned int reg, uint8_t *out) {
    uint8_t w[2] = {(uint8_t)(reg & 0xFF), (uint8_t)((reg >> 8) & 0xFF)};
    uint8_t v = 0;
    int rc = svk_ri2c_write_read(fd, SVK_MS1858_BUS, SVK_MS1858_ADDR, w, 2, &v, 1);
    // On failure *out keeps its old value.
    if (rc == 0) *out = v;
    return rc;
}

int svk_lt8668_page(int fd) {
    // Writes SVK_LT8668_PAGE into register 0xFF of the LT8668.
    uint8_t d[2] = {0xFF, SVK_LT8668_PAGE};
    return svk_ri2c_write(fd, SVK_LT8668_BUS, SVK_LT8668_ADDR, d, 2);
}

int svk_lt8668_wr(int fd, unsigned int reg, uint8_t val) {
    // Only the low byte of reg is sent; higher bits are dropped.
    uint8_t d[2] = {(uint8_t)(reg & 0xFF), val};
    return svk_ri2c_write(fd, SVK_LT8668_BUS, SVK_LT8668_ADDR, d, 2);
}

int svk_lt8668_rd(int fd, unsigned int reg, uint8_t *out) {
    uint8_t w[1] = {(uint8_t)(reg & 0xFF)};
    uint8_t v = 0;
    int rc = svk_ri2c_write_read(fd, SVK_LT8668_BUS, SVK_LT8668_ADDR, w, 1, &v, 1);
    if (rc == 0) *out = v;
    return rc;
}

}  // extern "C"
