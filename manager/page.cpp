/*
 * Sends the panel page with its mode, CSRF and version placeholders filled in. On the first
 * serve_page call, split_page cuts SVK_PAGE into the file-level pieces table. Each piece is either
 * fixed page text or the slot of one value, and later answers go out as an iovec list without
 * copying the page. When the page has too many placeholders, npieces becomes 0 and each answer is
 * built by page_fill in a heap buffer instead.
 */
#include "page.h"

#include <stdlib.h>
#include <string.h>
#include <sys/uio.h>

#include "config.h"
#include "http_response.h"
#include "session.h"
#include "text.h"

// Finds the earliest of the three placeholders, copies the text before it, then the value, and
// repeats. For example, "a__SVK_MODE__b" with mode "app" becomes "aappb" and returns 5.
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
        // Resumes after the placeholder, so a value that itself contains a placeholder is never
        // expanded.
        p = first + strlen(subst[which].ph);
    }
    *o = 0;
    return (long)(o - out);
}

// Where the placeholders lie in SVK_PAGE, found once: filling the page for every answer
// scanned and copied its whole text several times over.
namespace {
struct page_piece {
    const char *text;
    size_t len;
    int fill;  // -1: the text itself; else which value goes here
};
const int PAGE_PIECES = 15;
page_piece pieces[PAGE_PIECES];
int npieces = -1;  // -1 not looked at yet; 0 too many placeholders to send in pieces
const char *const holders[] = {"__SVK_MODE__", "__SVK_CSRF__", "__SVK_VERSION__"};

// The same walk as page_fill: the earliest placeholder next, nothing of a filled value looked
// at again.
void split_page(void) {
    const char *p = SVK_PAGE;
    int n = 0;
    for (;;) {
        const char *first = nullptr;
        int which = -1;
        for (int i = 0; i < 3; i++) {
            const char *hit = strstr(p, holders[i]);
            if (hit && (!first || hit < first)) {
                first = hit;
                which = i;
            }
        }
        // The check runs before it is known whether only the tail remains, so a page with more
        // than six placeholders is not sent in pieces.
        if (n + 2 > PAGE_PIECES) {
            npieces = 0;
            return;
        }
        if (!first) {
            pieces[n++] = {p, strlen(p), -1};
            break;
        }
        pieces[n++] = {p, (size_t)(first - p), -1};
        // Holds no text: the value is looked up per request, since mode and CSRF differ between
        // answers.
        pieces[n++] = {nullptr, 0, which};
        p = first + strlen(holders[which]);
    }
    npieces = n;
}
}  // namespace

void serve_page(httpreq *rq, const char *mode, const session *s) {
    char csrf[65];
    hexs(s->csrf, sizeof s->csrf, csrf);
    // An empty set_cookie sends no extra header.
    const char *extra = rq->set_cookie[0] ? rq->set_cookie : nullptr;
    if (npieces < 0) split_page();
    if (npieces > 0) {
        const char *values[3] = {mode, csrf, SVK_VERSION};
        struct iovec iov[PAGE_PIECES];
        for (int i = 0; i < npieces; i++) {
            const page_piece &pc = pieces[i];
            const char *t = pc.fill < 0 ? pc.text : values[pc.fill];
            // Value lengths are taken per request, because they differ between answers.
            iov[i] = {(void *)t, pc.fill < 0 ? pc.len : strlen(t)};
        }
        send_resp_pieces(rq->fd, 200, "text/html; charset=utf-8", iov, npieces, extra);
        return;
    }
    // The 128 spare bytes cover the filled values, within page_fill's limit of at most two CSRF
    // placeholders.
    char *out = (char *)malloc(strlen(SVK_PAGE) + 128);
    if (!out) {
        send_text(rq->fd, 500, "out of memory\n");
        return;
    }
    long n = page_fill(SVK_PAGE, mode, csrf, out);
    send_resp_extra(rq->fd, 200, "text/html; charset=utf-8", out, n, extra);
    free(out);
}
