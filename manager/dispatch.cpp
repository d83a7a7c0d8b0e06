#include "dispatch.h"

#include <unistd.h>

void handle_client(int fd, uint32_t ip) {
    (void)ip;
    close(fd);
}
