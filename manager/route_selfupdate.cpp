/*
 * Serves the self-update route in two ways: route_selfupdate takes the whole body from memory,
 * while the begin/end pair streams it, with begin starting the hash and the staged file and end
 * finishing both and passing the digest to selfupdate_stream_end. A rollback skips the body in
 * both ways.
 */
#include "route_selfupdate.h"

#include <string.h>

#include "http_response.h"
#include "selfupdate.h"

struct selfupdate_query {
    char sha[80], op[16];
};

static void selfupdate_query_get(const httpreq *rq, selfupdate_query *q) {
    q->sha[0] = q->op[0] = 0;
    get_query(rq, "sha256", q->sha, sizeof q->sha);
    get_query(rq, "op", q->op, sizeof q->op);
}

static void answer(httpreq *rq, const char *err) {
    if (err) send_err(rq->fd, err);
    else send_json(rq->fd, 200, "{\"ok\":true,\"reboot_required\":true}");
}

void route_selfupdate(httpreq *rq, session *) {
    selfupdate_query q;
    selfupdate_query_get(rq, &q);
    answer(rq, api_selfupdate(q.sha, q.op, rq->body, rq->blen));
}

int route_selfupdate_begin(httpreq *rq, session *, body_sink *b) {
    selfupdate_query q;
    selfupdate_query_get(rq, &q);
    // A rollback has no use for a body: it passes without being kept.
    if (strcmp(q.op, "rollback") == 0) return 1;
    b->hashing = 1;
    sha256_init(&b->sha);
    // The error is held, not sent, so the body is still taken in and its own checks are reported
    // first at the end.
    b->held_err = selfupdate_stream_begin(&b->file);
    return 1;
}

void route_selfupdate_end(httpreq *rq, session *, body_sink *b) {
    selfupdate_query q;
    // The query is parsed again because the sink keeps nothing of it between begin and end.
    selfupdate_query_get(rq, &q);
    if (strcmp(q.op, "rollback") == 0) {
        answer(rq, api_selfupdate(q.sha, q.op, nullptr, 0));
        return;
    }
    uint8_t digest[32];
    sha256_final(&b->sha, digest);
    answer(rq, selfupdate_stream_end(q.sha, b->held_err, &b->file, b->head, b->got, digest));
}
