/* A plain C11 program against the hardware library: proves that the headers compile as C and
 * that the library links with the C compiler driver, without the C++ runtime. */
#include <stdio.h>

#include "svk_osd.h"
#include "svk_ri2c.h"

int main(void) {
    char modes[32];
    svk_osd_t o;
    int fd = svk_ri2c_open();
    if (fd < 0) {
        printf("no device\n");
        return 3;
    }
    svk_osd_open(&o, fd);
    svk_osd_str(&o, 1, 2, "C11 OK");
    printf("mode=%d writes=%ld fails=%ld modes=%s\n", (int)svk_av_mode(fd), o.writes, o.fails,
           svk_modes_str(svk_modes_parse("hdmi,normal"), modes, sizeof modes));
    svk_ri2c_close(fd);
    return 0;
}
