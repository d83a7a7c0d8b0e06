#include "route_selfupdate.h"

#include "http_response.h"
#include "selfupdate.h"

void route_selfupdate(httpreq *rq, session *) {
    char sha[80] = "";
    char op[16] = "";
    get_query(rq, "sha256", sha, sizeof sha);
    get_query(rq, "op", op, sizeof op);
    // The body (up to 32 MiB) is used where the reader put it; a second copy could exhaust the
    // goggles' memory next to the old program held for the backup.
    const char *err = api_selfupdate(sha, op, rq->body, rq->blen);
    if (err) {
        send_err(rq->fd, err);
        return;
    }
    send_json(rq->fd, 200, "{\"ok\":true,\"reboot_required\":true}");
}
