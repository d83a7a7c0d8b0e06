#include "page.h"

#include <stdlib.h>
#include <string.h>

#include "config.h"
#include "http_response.h"
#include "session.h"
#include "text.h"

long page_fill(const char *page, const char *mode, const char csrf_hex[65], char *out) {
    struct {
        const char *ph;
        const char *with;
    } subst[] = {
        {"__SVK_MODE__", mode},
        {"__SVK_CSRF__", csrf_hex},
        {"__SVK_VERSION__", SVK_VERSION},
    };
    const char *p = page;
    char *o = out;
    for (;;) {
        const char *first = nullptr;
        int which = -1;
        for (int i = 0; i < 3; i++) {
            const char *hit = strstr(p, subst[i].ph);
            if (hit && (!first || hit < first)) {
                first = hit;
                which = i;
            }
        }
        if (!first) {
            size_t rest = strlen(p);
            memcpy(o, p, rest);
            o += rest;
            break;
        }
        memcpy(o, p, (size_t)(first - p));
        o += first - p;
        size_t wl = strlen(subst[which].with);
        memcpy(o, subst[which].with, wl);
        o += wl;
        p = first + strlen(subst[which].ph);
    }
    *o = 0;
    return (long)(o - out);
}

void serve_page(httpreq *rq, const char *mode, const session *s) {
    char csrf[65];
    hexs(s->csrf, sizeof s->csrf, csrf);
    char *out = (char *)malloc(strlen(SVK_PAGE) + 128);
    if (!out) {
        send_text(rq->fd, 500, "out of memory\n");
        return;
    }
    long n = page_fill(SVK_PAGE, mode, csrf, out);
    send_resp_extra(rq->fd, 200, "text/html; charset=utf-8", out, n,
                    rq->set_cookie[0] ? rq->set_cookie : nullptr);
    free(out);
}
