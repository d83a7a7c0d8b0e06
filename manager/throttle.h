// Login throttle: five failures from one address lock it for 60 seconds.
#pragma once
#include <stdint.h>

#define RL_SLOTS 32
#define RL_MAX_FAILS 5
#define RL_LOCK_SECS 60
#define RL_WINDOW_SECS 900

struct rlent {
    uint32_t ip;  // 0: free entry
    int fails;
    int64_t lock_until;
    int64_t last_fail;
};

extern rlent rlt[RL_SLOTS];

rlent *rl_find(uint32_t ip, int create);
long rl_locked_for(uint32_t ip);
void rl_fail(uint32_t ip);
void rl_ok(uint32_t ip);
