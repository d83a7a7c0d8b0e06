// The access routes: the page in its setup, login or app form, password setup, login, logout
// and password change; and the CSRF check every state-changing route passes.
#pragma once

#include "http_request.h"

struct session;

// The 403 body of every CSRF refusal, the gate's and the login flow's alike.
#define CSRF_REFUSAL "{\"error\":\"bad csrf; reload the page\"}"

// 1 when the request carries s's CSRF token (form field "csrf", else the X-SVK-CSRF header).
int csrf_ok(const httpreq *rq, const session *s);

void route_page(httpreq *rq, session *s);
void route_setup(httpreq *rq, session *s);
void route_login(httpreq *rq, session *s);
void route_logout(httpreq *rq, session *s);
void route_password(httpreq *rq, session *s);
