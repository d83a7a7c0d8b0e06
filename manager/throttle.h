// Login throttle: five failures from one address lock it for 60 seconds, and a shared budget
// of failures per minute bounds guessing from any number of addresses together.
#pragma once
#include <stdint.h>

#define RL_SLOTS 32
#define RL_MAX_FAILS 5
#define RL_LOCK_SECS 60
#define RL_WINDOW_SECS 900
// Failed sign-ins per minute from all addresses together...
#define RL_BUDGET_FAILS 10
// ...and a further share that only addresses with no failure on record may draw on, so that the
// administrator can still sign in while others have spent the budget.
#define RL_CLEAN_FAILS 5
#define RL_BUDGET_SECS 60

struct rlent {
    uint32_t ip;  // 0: free entry
    int fails;
    int64_t lock_until;
    int64_t last_fail;
};

extern rlent rlt[RL_SLOTS];

// With create, none only when every entry holds a running lock.
rlent *rl_find(uint32_t ip, int create);
// Seconds the address must still wait: its own lock, or the shared budget spent.
long rl_locked_for(uint32_t ip);
void rl_fail(uint32_t ip);
void rl_ok(uint32_t ip);
// Forgets every address and every charge (a fresh start, for tests).
void rl_reset(void);
