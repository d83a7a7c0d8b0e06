// The app routes: status, list, log, upload, asset files, manifest, autorun, start, stop.
#pragma once
#include <stddef.h>

#include "http_request.h"

struct session;

// Null when p is a safe asset path inside an app directory, else why not.
const char *valid_relpath(const char *p);
const char *api_upload(const char *name, const char *body, long blen);
const char *api_file(const char *name, const char *path, const char *op, const char *body,
                     long blen);
// Given fields are cleaned in place; null pointers are fields not given.
const char *api_manifest_set(const char *name, char *desc, char *version, char *args, char *modes,
                             const char *background);

// Appends the asset files below dir as JSON strings; returns the bytes appended.
size_t list_files_json(const char *dir, const char *rel, char *out, size_t cap, int *count);
int list_buf_grow(char **pbuf, size_t *pcap, size_t used, size_t need);

void route_status(httpreq *rq, session *s);
void route_list(httpreq *rq, session *s);
void route_log(httpreq *rq, session *s);
void route_upload(httpreq *rq, session *s);
void route_file(httpreq *rq, session *s);
void route_manifest(httpreq *rq, session *s);
void route_autorun(httpreq *rq, session *s);
void route_start(httpreq *rq, session *s);
void route_stop(httpreq *rq, session *s);
