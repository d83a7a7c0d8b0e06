/* Substitute remote I2C device: layout of its register file, shared with the tests.
 *
 * The device is an LD_PRELOAD library (libsvk_ri2c_sim.so). The environment variable
 * SVK_RI2C_SIM names a state file, read again at every open of "/dev/remote_i2c" (and the mode
 * line also at every LT8668 page select, so that a switch shows up on an open descriptor).
 * Lines, each optional:
 *   mode=normal|hdmi|av|unknown|absent   what the LT8668 reports; absent makes the open fail
 *   lt=B7,AD,AC                          raw LT8668 bytes instead of a mode (0x.. or decimal)
 *   log=PATH                             append one line per open and per transfer
 *   regs=PATH                            keep the MS1858 registers and the screen in this file
 *                                        (layout below), so they outlive the process
 *   screen=PATH                          after every glyph write, replace PATH with the 8 x 32
 *                                        cells as text inside a frame (blank: never written)
 *   bad=ROW,COL[,N]                      read-back of that cell's glyph is wrong (N times, or
 *                                        always without N)
 *   busy=ROW,COL                         the busy bit stays set after a glyph write to that cell
 *   busy_polls=N                         after every glyph write the next N status reads are busy
 *   nack=BUS,ADDR                        every transfer to that chip fails (EIO)
 *   failrd=REG                           MS1858 reads that start at REG fail (EIO)
 * Without SVK_RI2C_SIM the goggles are in normal mode and nothing is recorded. */
#ifndef SVK_RI2C_SIM_H
#define SVK_RI2C_SIM_H

#define SVK_SIM_MS_OFF 0         /* 65536 bytes: MS1858 register values */
#define SVK_SIM_SCREEN_OFF 65536 /* 8 x 32 bytes: glyph byte last written to each cell */
#define SVK_SIM_LTPAGE_OFF 65792 /* 1 byte: selected LT8668 page */
#define SVK_SIM_SIZE 65808

#endif
