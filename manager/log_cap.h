// Size bounds of the logs kept in the run-time directory: it is memory on the goggles, so every
// log there is capped, with one older file kept beside it.
#pragma once
#include <stddef.h>
#include <sys/types.h>

// A log file never grows past this; when the next write would pass it, the file moves to
// "<path>.1" (replacing the older one) and a fresh file takes its place.
#define SVK_LOG_CAP (1024L * 1024L)

// "<path>.1" into out.
void log_older_path(char *out, size_t len, const char *path);
// Moves a full log aside as its older file; the next open creates a fresh one.
void log_shift(const char *path);
// Copies everything readable from in to the log at path (already open as out), keeping it
// under the cap, until every writer of in has closed it; then ends the process. Runs in a
// process of its own, so an app's output costs the manager nothing and outlives a restart
// of the manager.
[[noreturn]] void log_drain(int in, int out, const char *path);
