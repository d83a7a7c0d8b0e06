#include "throttle.h"

#include <string.h>

#include "config.h"
#include "manager_log.h"
#include "text.h"

rlent rlt[RL_SLOTS];

rlent *rl_find(uint32_t ip, int create) {
    for (auto &e : rlt)
        if (e.ip == ip) return &e;
    if (!create) return nullptr;
    rlent *pick = nullptr;
    for (auto &e : rlt) {
        if (e.ip == 0) {
            pick = &e;
            break;
        }
    }
    if (!pick) {
        pick = &rlt[0];
        for (auto &e : rlt)
            if (e.last_fail < pick->last_fail) pick = &e;
    }
    memset(pick, 0, sizeof *pick);
    pick->ip = ip;
    return pick;
}

long rl_locked_for(uint32_t ip) {
    rlent *e = rl_find(ip, 0);
    if (!e) return 0;
    int64_t now = svk_now();
    return e->lock_until > now ? (long)(e->lock_until - now) : 0;
}

void rl_fail(uint32_t ip) {
    rlent *e = rl_find(ip, 1);
    int64_t now = svk_now();
    if (now - e->last_fail > RL_WINDOW_SECS) e->fails = 0;
    e->last_fail = now;
    e->fails++;
    if (e->fails >= RL_MAX_FAILS) {
        e->lock_until = now + RL_LOCK_SECS;
        e->fails = 0;
        char text[16];
        qlog("throttle lock ip=%s", ip4_str(ip, text));
    }
}

void rl_ok(uint32_t ip) {
    rlent *e = rl_find(ip, 0);
    if (!e) return;
    e->fails = 0;
    e->lock_until = 0;
}
