// Replacing the manager's own program file on the SD card together with the boot hook pin,
// and switching back to the kept previous program.
#pragma once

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
