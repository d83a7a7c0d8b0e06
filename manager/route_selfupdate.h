// POST /api/selfupdate: query "sha256" and "op", the new program as the raw body.
#pragma once

#include "http_request.h"

struct session;

void route_selfupdate(httpreq *rq, session *s);
// The same route for a body that goes to the card as it arrives (see route_begin_fn).
int route_selfupdate_begin(httpreq *rq, session *s, body_sink *b);
void route_selfupdate_end(httpreq *rq, session *s, body_sink *b);
