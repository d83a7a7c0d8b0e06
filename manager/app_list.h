// The app list as the panel reads it: one JSON array of every app in the table with its
// manifest fields, process state and asset files.
#pragma once
#include <stddef.h>

// The array for the current table, in a buffer of its own (free it), its length in *len; null
// when no memory could be had. A list that would pass 16 MiB is cut after the last whole app
// and the cut is logged.
char *apps_list_json(size_t *len);

// Appends the asset files below dir as JSON strings; returns the bytes appended.
size_t list_files_json(const char *dir, const char *rel, char *out, size_t cap, int *count);
int list_buf_grow(char **pbuf, size_t *pcap, size_t used, size_t need);
