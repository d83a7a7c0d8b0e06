/* Remote I2C transport of the goggles and the register accessors of their two video chips.
 * C ABI: usable from C11 apps and from C++. Every operation works on a descriptor the caller
 * owns; nothing here retries, sleeps or prints. */
#ifndef SVK_RI2C_H
#define SVK_RI2C_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SVK_RI2C_DEV "/dev/remote_i2c"
/* _IOWR('A', 0x10, 12 bytes): the record is 12 bytes on the 32-bit goggles. */
#define SVK_RI2C_IOCTL 0xC00C4110u
#define SVK_RI2C_MAX_DATA 64

enum {
    SVK_RI2C_CMD_CONFIG = 1,
    SVK_RI2C_CMD_WRITE = 2,
    SVK_RI2C_CMD_WRITE_READ = 3,
    SVK_RI2C_CMD_READ = 4
};

/* One transfer, the ioctl argument. */
typedef struct ri2c_xfer {
    uint32_t cmd;
    uint32_t len; /* total bytes at ptr: header words plus data */
    void *ptr;
} ri2c_xfer;

/* The chips. */
#define SVK_MS1858_BUS 2
#define SVK_MS1858_ADDR 0x5B
#define SVK_LT8668_BUS 1
#define SVK_LT8668_ADDR 0x43
#define SVK_LT8668_PAGE 0xE0

int svk_ri2c_open(void);
void svk_ri2c_close(int fd);
int svk_ri2c_config(int fd, int bus, int addr);
int svk_ri2c_write(int fd, int bus, int addr, const uint8_t *d, int n);
int svk_ri2c_write_read(int fd, int bus, int addr, const uint8_t *w, int wn, uint8_t *r, int rn);
int svk_ri2c_read(int fd, int bus, int addr, uint8_t *out, int n);

int svk_ms1858_wr16(int fd, unsigned int reg, uint8_t val);
int svk_ms1858_rd16(int fd, unsigned int reg, uint8_t *out);
int svk_lt8668_page(int fd);
int svk_lt8668_wr(int fd, unsigned int reg, uint8_t val);
int svk_lt8668_rd(int fd, unsigned int reg, uint8_t *out);

#ifdef __cplusplus
}
#endif
#endif
