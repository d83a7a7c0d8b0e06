#include "goggles.h"

svk_mode_t goggles_mode(void) {
    int fd = svk_ri2c_open();
    if (fd < 0) return SVK_MODE_UNKNOWN;
    svk_mode_t m = svk_av_mode(fd);
    // The receiver sometimes reads as unknown for a moment while it locks; one more look.
    if (m == SVK_MODE_UNKNOWN) m = svk_av_mode(fd);
    svk_ri2c_close(fd);
    return m;
}

const char *mode_str(int m) {
    switch (m) {
    case SVK_MODE_NORMAL: return "normal";
    case SVK_MODE_HDMI: return "hdmi";
    case SVK_MODE_AV_ANALOG: return "av";
    default: return "unknown";
    }
}
