// Rebuilding the app table from the card: the apps found, their manifests, their autorun
// marks, and the process state carried over from the previous table or adopted from an earlier
// manager run. Where the kernel reports changes (inotify), a rebuild re-reads only what changed
// since the previous one; where it cannot, every rebuild reads everything.
#pragma once

// What a rebuild could not read (bits): the table may then lack apps or autorun marks that the
// card holds, so nothing may be written back from it.
enum { SCAN_APPS_UNREAD = 1, SCAN_AUTORUN_UNREAD = 2 };

// Brings the table up to date with the apps directory, carrying the process state of known apps
// over and adopting apps that an earlier manager run (or anyone else) left running. SIGCHLD is
// held meanwhile. Returns 0, or the SCAN_ bits of what could not be read ("does not exist" reads
// as empty).
int scan_apps(void);

// The next rebuild reads everything again: for a table that was changed on purpose to differ
// from the card (an autorun mark whose save failed).
void scan_invalidate(void);

// How many keys scan_files_key hands out.
#define SCAN_FILE_KEYS 512

// The asset listing of record i may be kept between lists while nothing below its directory
// changes: returns its key (below SCAN_FILE_KEYS) and in *gen a number that changes whenever the
// tree may have changed; -1 when the listing must be read afresh every time.
int scan_files_key(int i, unsigned *gen);
// Before one directory of record i's tree is read for a listing that will be kept: watches it.
// 0 when watched; -1 when not, and then the listing must not be kept.
int scan_watch_dir(int i, const char *path);
