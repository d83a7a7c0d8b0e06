#include "throttle.h"

#include <string.h>

#include "config.h"
#include "manager_log.h"
#include "text.h"

rlent rlt[RL_SLOTS];

// Times of the latest failures charged to each shared budget (0: a charge long gone). A budget
// has room while its oldest charge is a whole window old.
static int64_t budget_all[RL_BUDGET_FAILS];
static int64_t budget_clean[RL_CLEAN_FAILS];

void rl_reset(void) {
    memset(rlt, 0, sizeof rlt);
    memset(budget_all, 0, sizeof budget_all);
    memset(budget_clean, 0, sizeof budget_clean);
}

static int64_t *oldest_charge(int64_t *ring, int n) {
    int64_t *o = &ring[0];
    for (int i = 1; i < n; i++)
        if (ring[i] < *o) o = &ring[i];
    return o;
}

// Seconds until the budget has room again; 0 when it has room now.
static long budget_wait(int64_t *ring, int n, int64_t now) {
    int64_t free_at = *oldest_charge(ring, n) + RL_BUDGET_SECS;
    return free_at > now ? (long)(free_at - now) : 0;
}

// An address with no failure on record that still counts: never failed, failed long ago, or
// signed in since its last failure. Only such an address may draw on the clean share.
static int rl_clean(uint32_t ip, int64_t now) {
    const rlent *e = rl_find(ip, 0);
    return !e || now - e->last_fail > RL_WINDOW_SECS || (e->fails == 0 && e->lock_until == 0);
}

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
        // A running lock is never given up: evicting it would reopen its address to guessing.
        int64_t now = svk_now();
        for (auto &e : rlt)
            if (e.lock_until <= now && (!pick || e.last_fail < pick->last_fail)) pick = &e;
        if (!pick) return nullptr;
    }
    memset(pick, 0, sizeof *pick);
    pick->ip = ip;
    return pick;
}

long rl_locked_for(uint32_t ip) {
    int64_t now = svk_now();
    long wait = 0;
    if (rlent *e = rl_find(ip, 0))
        if (e->lock_until > now) wait = (long)(e->lock_until - now);
    long shared = budget_wait(budget_all, RL_BUDGET_FAILS, now);
    if (shared > 0 && rl_clean(ip, now)) {
        long clean = budget_wait(budget_clean, RL_CLEAN_FAILS, now);
        if (clean < shared) shared = clean;
    }
    return wait > shared ? wait : shared;
}

void rl_fail(uint32_t ip) {
    int64_t now = svk_now();
    // Charged before the address's own record changes: whether it was clean decides the share.
    if (budget_wait(budget_all, RL_BUDGET_FAILS, now) == 0) {
        *oldest_charge(budget_all, RL_BUDGET_FAILS) = now;
        long wait = budget_wait(budget_all, RL_BUDGET_FAILS, now);
        if (wait > 0) qlog("throttle budget spent; sign-ins wait %lds", wait);
    } else if (rl_clean(ip, now) && budget_wait(budget_clean, RL_CLEAN_FAILS, now) == 0) {
        *oldest_charge(budget_clean, RL_CLEAN_FAILS) = now;
    } else {
        *oldest_charge(budget_all, RL_BUDGET_FAILS) = now;
    }

    rlent *e = rl_find(ip, 1);
    if (!e) return;  // every entry holds a running lock; the budgets still bound this address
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
