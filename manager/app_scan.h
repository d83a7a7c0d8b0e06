// Rebuilding the app table from the card: the apps found, their manifests, their autorun
// marks, and the process state carried over from the previous table or adopted from an earlier
// manager run.
#pragma once

// What a rebuild could not read (bits): the table may then lack apps or autorun marks that the
// card holds, so nothing may be written back from it.
enum { SCAN_APPS_UNREAD = 1, SCAN_AUTORUN_UNREAD = 2 };

// Rebuilds the table from the apps directory, carrying the process state of known apps over
// and adopting apps that an earlier manager run left running. SIGCHLD is held meanwhile.
// Returns 0, or the SCAN_ bits of what could not be read ("does not exist" reads as empty).
int scan_apps(void);
