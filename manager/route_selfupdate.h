// POST /api/selfupdate: query "sha256" and "op", the new program as the raw body.
#pragma once

#include "http_request.h"

struct session;

void route_selfupdate(httpreq *rq, session *s);
