// The panel page, assembled from manager/panel at build time.
#pragma once
#include "http_request.h"

struct session;

extern const char SVK_PAGE[];

// Fills a page text's mode, CSRF and version placeholders into out (at least strlen(page) + 128
// bytes while the page has at most two CSRF placeholders); returns the filled length.
long page_fill(const char *page, const char *mode, const char csrf_hex[65], char *out);

// Answers GET "/" with SVK_PAGE for this mode ("setup", "login" or "app") and session.
void serve_page(httpreq *rq, const char *mode, const session *s);
