// The goggles' video mode as the manager sees it: read afresh on every call, never cached.
// The allowed-modes mask helpers (svk_modes_parse, svk_modes_str, svk_modes_allows) come from
// the hardware library, whose header this one brings in.
#pragma once
#include "svk_osd.h"

// Opens the remote I2C device, reads the mode (twice when the first read says unknown) and
// closes it; SVK_MODE_UNKNOWN when the device cannot be opened.
svk_mode_t goggles_mode(void);
// "normal", "hdmi", "av"; "unknown" for anything else.
const char *mode_str(int m);
