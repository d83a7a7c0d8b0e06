// Writing answers: one HTTP/1.0 response with the fixed header set, and the error shapes.
#pragma once
#include <stddef.h>
#include "http_request.h"

void send_all(int fd, const void *buf, size_t len);
void send_resp_extra(int fd, int code, const char *ctype, const void *body, long blen,
                     const char *extra);
void send_resp(int fd, int code, const char *ctype, const void *body, long blen);
void send_text(int fd, int code, const char *text);
void send_json(int fd, int code, const char *json);
// 400 {"error":"<text escaped>"}
void send_err(int fd, const char *text);
// 200 {"ok":true}
void send_ok(int fd);

// get_val (text.h) on the request's URL query.
int get_query(const httpreq *rq, const char *key, char *out, size_t outsz);
