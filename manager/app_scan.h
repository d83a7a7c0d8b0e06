// Rebuilding the app table from the card: the apps found, their manifests, their autorun
// marks, and the process state carried over from the previous table or adopted from an earlier
// manager run.
#pragma once

// Rebuilds the table from the apps directory, carrying the process state of known apps over
// and adopting apps that an earlier manager run left running. SIGCHLD is held meanwhile.
void scan_apps(void);
