// Replacing the manager's own program file on the SD card together with the boot hook pin,
// and switching back to the kept previous program.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "svk_durable.h"

// 1 when the bytes begin with a 32-bit little-endian ARM ELF file header, else 0.
int elf32_arm_ok(const void *d, long n);

// Installs len bytes as the manager program "<g_mgr_dir>/svkmgr" with the pin sha_hex (64
// lower-case hex digits). Gives null on success or an error text.
const char *selfupdate_install(const char *data, long len, const char *sha_hex);

// Copies the file prev over the file cur durably. Gives null on success or an error text.
const char *restore_prev_binary(const char *cur, const char *prev);

// op "rollback" switches back to "svkmgr.prev"; anything else installs body, whose SHA-256
// must equal sha_param. Gives null on success or an error text.
const char *api_selfupdate(const char *sha_param, const char *op, const char *body, long blen);

// An install whose program goes to the card as it arrives. begin makes sure of the manager
// directory and opens the staged file; an error text from it is held back and answered only
// after the body's own checks, where it would come for a body in memory. The caller appends the
// body to staged and keeps its first bytes, its length and its SHA-256; end checks them (ELF
// header, hash against sha_param) and installs, or drops the staged file.
const char *selfupdate_stream_begin(durable_file *staged);
const char *selfupdate_stream_end(const char *sha_param, const char *held_err, durable_file *staged,
                                  const unsigned char *head, long len, const uint8_t digest[32]);

// Start-up: finishes or undoes an update that a power cut interrupted (logging which), learns
// from the boot hook which program it started, and makes a fallback of the hook permanent.
void selfupdate_startup(void);

// A running manager counts as come up once it has answered a request or run this long.
#define SELFUPDATE_UP_AFTER_S 30

// The manager has come up: the program the boot hook started is marked good, so the hook stops
// counting its boots. Only the first call does anything.
void selfupdate_came_up(void);

// The status answer's "fallback" member: null, or which program the boot hook gave up on after
// how many boots, until the next install or rollback.
void selfupdate_fallback_json(char *out, size_t n);
