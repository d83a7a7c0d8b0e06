/* The goggles' video mode, the allowed-modes mask, the on-screen display and key injection.
 * C ABI: usable from C11 apps and from C++. Link the static library `svk_osd`. */
#ifndef SVK_OSD_H
#define SVK_OSD_H

#include "svk_ri2c.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- video mode ------------------------------------------------------------------------ */

typedef enum svk_mode_t {
    SVK_MODE_UNKNOWN = 0,
    SVK_MODE_NORMAL = 1,
    SVK_MODE_HDMI = 2,
    SVK_MODE_AV_ANALOG = 3
} svk_mode_t;

/* Bits of the allowed-modes mask (not the enum order). */
#define SVK_MODES_NORMAL 1u
#define SVK_MODES_AV 2u
#define SVK_MODES_HDMI 4u

/* Reads the LT8668 on an open descriptor; prints the register line to standard error. */
svk_mode_t svk_av_mode(int fd);
/* "normal,av" style text to mask; never 0 (nothing recognised means normal). */
unsigned int svk_modes_parse(const char *csv);
int svk_modes_allows(unsigned int mask, svk_mode_t m);
/* Text form of mask into buf of len bytes; returns buf. */
char *svk_modes_str(unsigned int mask, char *buf, unsigned int len);
/* For apps: 1 when the goggles are in mode `want`, else 0 (with a message on standard error).
 * Opens and closes the device itself; blocks up to 1.2 s while the mode reads as unknown. */
int svk_mode_gate(svk_mode_t want);

/* ---- on-screen display ------------------------------------------------------------------ */

#define SVK_OSD_ROWS 8
#define SVK_OSD_COLS 32

typedef struct svk_osd_t {
    int fd;                                  /* remote I2C descriptor, owned by the caller */
    char shadow[SVK_OSD_ROWS][SVK_OSD_COLS]; /* character last confirmed in each cell */
    long writes;                             /* characters written and confirmed */
    long fails;                              /* characters given up after all attempts */
} svk_osd_t;

int svk_osd_open(svk_osd_t *o, int fd);
void svk_osd_rect(svk_osd_t *o, int y0, int y1, int x0, int x1);
void svk_osd_rect_default(svk_osd_t *o);
void svk_osd_enable(svk_osd_t *o, int on);
void svk_osd_strobe(svk_osd_t *o);
int svk_osd_font_index(char c);
/* 0 when written and read back, -1 otherwise (out of the grid, or 4 attempts failed). */
int svk_osd_put(svk_osd_t *o, int row, int col, char ch);
/* Draws s from (row, col) on, skipping cells that already show the wanted character. */
void svk_osd_str(svk_osd_t *o, int row, int col, const char *s);
void svk_osd_clear(svk_osd_t *o);
void svk_ms1858_video_set(svk_osd_t *o, int reg, int percent);

/* ---- keys -------------------------------------------------------------------------------- */

#define SVK_KEY_BACK 7
#define SVK_KEY_PORT 6222

/* Press, hold for hold_ms, release. 0 when the press was sent, -1 otherwise. */
int svk_key_inject(int key, int hold_ms);
/* Long-presses BACK until the goggles show the analog AV input; 1 when they end in AV. */
int svk_av_switch(int fd, int max_attempts);

#ifdef __cplusplus
}
#endif
#endif
