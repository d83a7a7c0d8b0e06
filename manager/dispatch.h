// Serving one accepted connection: read, gates, route table, answer, close.
#pragma once
#include <stdint.h>
#include "http_request.h"

struct session;

// Answers at most once and always closes fd.
void handle_client(int fd, uint32_t ip);

// A route handler answers the request exactly once.
typedef void (*route_fn)(httpreq *rq, session *s);
