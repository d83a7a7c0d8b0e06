// Autorun: the list of apps started at boot, and boot autorun itself.
#pragma once
#include <stddef.h>

#include "svk_durable.h"

void autorun_path(char *out, size_t len);
// Sets the autorun flag of every record from the file (called by every table rebuild). 0 when
// the file was read or does not exist; -1 when it could not be read (no app is marked then).
int autorun_load(void);
// Writes the file from the table as a durable write.
dur_outcome autorun_save(void);

// Read rules of one line of the file, applied in place: the line is cut at its first CR or
// LF; 1 when what is left is an app name, 0 for comments, empty and invalid lines.
int autorun_line_name(char *line);
// Seconds to wait before boot autorun from the boot delay file's text (null: no file).
int boot_delay_parse(const char *text);
// Reads the boot delay file: 15 unless it holds a number from 0 to 120.
int boot_delay(void);
// Waits the boot delay, then starts every marked app 300 ms apart.
void boot_autorun(void);
