// Replaces nanosleep in one test program: the library's pauses are recorded in milliseconds
// instead of slept, and a test may act at a pause (for example switch the goggles' mode while
// a key is held). Include from exactly one source file per test program.
#pragma once
#include <time.h>

#include <functional>
#include <vector>

namespace svk_sleep {
inline std::vector<long> g_pauses;
inline std::function<void(long)> g_on_pause;
inline void reset() {
    g_pauses.clear();
    g_on_pause = nullptr;
}
}  // namespace svk_sleep

extern "C" int nanosleep(const struct timespec *req, struct timespec *rem) {
    long ms = (long)req->tv_sec * 1000 + req->tv_nsec / 1000000;
    svk_sleep::g_pauses.push_back(ms);
    if (svk_sleep::g_on_pause) svk_sleep::g_on_pause(ms);
    if (rem) rem->tv_sec = rem->tv_nsec = 0;
    return 0;
}
