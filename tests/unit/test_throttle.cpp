#include "access_fixture.h"

using Throttle = AccessTest;

static const uint32_t IP = 0xc0a82a02;  // 192.168.42.2

TEST_F(Throttle, FiveFailuresLockForSixtySeconds) {
    for (int i = 0; i < 4; i++) rl_fail(IP);
    EXPECT_EQ(rl_locked_for(IP), 0);
    rl_fail(IP);
    EXPECT_EQ(rl_locked_for(IP), 60);
    g_fake_now += 59;
    EXPECT_EQ(rl_locked_for(IP), 1);
    g_fake_now += 1;
    EXPECT_EQ(rl_locked_for(IP), 0);
    // The count started afresh with the lock: four more are not enough, the fifth locks again
    // for the same 60 seconds (no escalation).
    for (int i = 0; i < 4; i++) rl_fail(IP);
    EXPECT_EQ(rl_locked_for(IP), 0);
    rl_fail(IP);
    EXPECT_EQ(rl_locked_for(IP), 60);
    EXPECT_EQ(rl_locked_for(IP + 1), 0);  // other addresses are not affected
}

TEST_F(Throttle, FailuresCountWithinNineHundredSecondsOfEachOther) {
    for (int i = 0; i < 4; i++) {
        rl_fail(IP);
        g_fake_now += 900;  // spread over an hour, each within the window of the previous
    }
    rl_fail(IP);
    EXPECT_GT(rl_locked_for(IP), 0);

    rl_reset();
    for (int i = 0; i < 4; i++) rl_fail(IP);
    g_fake_now += 901;  // too late: this one starts a new series
    rl_fail(IP);
    EXPECT_EQ(rl_locked_for(IP), 0);
    EXPECT_EQ(rl_find(IP, 0)->fails, 1);
}

TEST_F(Throttle, SuccessForgetsTheCount) {
    for (int i = 0; i < 4; i++) rl_fail(IP);
    rl_ok(IP);
    rlent *e = rl_find(IP, 0);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->fails, 0);
    EXPECT_EQ(e->ip, IP);  // the entry stays, keeping its address
    rl_fail(IP);
    EXPECT_EQ(e->fails, 1);
    rl_ok(IP + 7);  // unknown address: nothing to do, nothing created
    EXPECT_EQ(rl_find(IP + 7, 0), nullptr);
}

TEST_F(Throttle, FullTableNeverGivesUpARunningLock) {
    for (uint32_t i = 0; i < RL_SLOTS; i++) {
        for (int k = 0; k < 5; k++) rl_fail(0x0a000001 + i);
        g_fake_now++;
    }
    rl_fail(0x0b000001);  // a 33rd address finds no entry it may take...
    EXPECT_EQ(rl_find(0x0b000001, 0), nullptr);
    for (uint32_t i = 0; i < RL_SLOTS; i++) EXPECT_GT(rl_locked_for(0x0a000001 + i), 0);

    // ...until the locks have run out: then the one with the oldest failure goes.
    g_fake_now += RL_LOCK_SECS + RL_BUDGET_SECS;
    rl_fail(0x0b000001);
    EXPECT_EQ(rl_find(0x0a000001, 0), nullptr);
    EXPECT_NE(rl_find(0x0a000002, 0), nullptr);
}

TEST_F(Throttle, SharedBudgetBoundsManyAddresses) {
    // Ten addresses fail once each: the shared budget is spent for a minute.
    for (uint32_t i = 0; i < RL_BUDGET_FAILS; i++) rl_fail(0x0a000001 + i);
    EXPECT_EQ(rl_locked_for(0x0a000001), RL_BUDGET_SECS);  // a failed address waits...
    EXPECT_EQ(rl_locked_for(0x0c000001), 0);               // ...a clean one may still try
    rl_ok(0x0a000002);                                     // signing in makes an address clean
    EXPECT_EQ(rl_locked_for(0x0a000002), 0);

    // The clean addresses' share is spent by clean addresses only, and then nobody may try.
    g_fake_now += 10;
    for (uint32_t i = 0; i < RL_CLEAN_FAILS; i++) {
        EXPECT_EQ(rl_locked_for(0x0c000001 + i), 0);
        rl_fail(0x0c000001 + i);
    }
    EXPECT_EQ(rl_locked_for(0x0d000001), RL_BUDGET_SECS - 10);
    EXPECT_EQ(rl_locked_for(0x0a000002), RL_BUDGET_SECS - 10);

    // A minute after the first failures the budget has room again.
    g_fake_now += RL_BUDGET_SECS - 10;
    EXPECT_EQ(rl_locked_for(0x0a000001), 0);
    EXPECT_EQ(rl_locked_for(0x0d000001), 0);
}
