#include "dispatch.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "http_response.h"

// Until sessions and the route table exist, every request that the reader accepts is
// answered 404; refusals of the reader get their own texts.
void handle_client(int fd, uint32_t ip) {
    struct timeval tv = {30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    httpreq rq;
    memset(&rq, 0, sizeof rq);
    rq.fd = fd;
    rq.ip = ip;
    switch (read_request(&rq)) {
    case REQ_DROPPED: break;
    case REQ_CHUNKED: send_text(fd, 400, "chunked bodies not supported\n"); break;
    case REQ_TOO_LARGE: send_text(fd, 400, "body too large\n"); break;
    case REQ_SHORT_BODY: send_text(fd, 400, "incomplete body\n"); break;
    case REQ_URI_TOO_LONG: send_text(fd, 400, "uri too long\n"); break;
    case REQ_BAD_HOST: send_text(fd, 400, "bad host\n"); break;
    case REQ_ACCEPTED: send_text(fd, 404, "not found\n"); break;
    }
    free(rq.body);
    close(fd);
}
