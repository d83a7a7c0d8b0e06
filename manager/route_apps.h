// The app routes: status, list, log, upload, asset files, manifest, autorun, start, stop.
#pragma once

#include "http_request.h"

struct session;

void route_status(httpreq *rq, session *s);
void route_list(httpreq *rq, session *s);
void route_log(httpreq *rq, session *s);
void route_upload(httpreq *rq, session *s);
void route_file(httpreq *rq, session *s);
// The same two routes for a body that goes to the card as it arrives (see route_begin_fn).
int route_upload_begin(httpreq *rq, session *s, body_sink *b);
void route_upload_end(httpreq *rq, session *s, body_sink *b);
int route_file_begin(httpreq *rq, session *s, body_sink *b);
void route_file_end(httpreq *rq, session *s, body_sink *b);
void route_manifest(httpreq *rq, session *s);
void route_autorun(httpreq *rq, session *s);
void route_start(httpreq *rq, session *s);
void route_stop(httpreq *rq, session *s);
