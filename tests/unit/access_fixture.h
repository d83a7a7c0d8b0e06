// Shared by the access-control unit tests: a clock the test moves by hand and fresh tables.
#pragma once
#include <gtest/gtest.h>
#include <string.h>

#include "auth.h"
#include "config.h"
#include "session.h"
#include "throttle.h"

inline int64_t g_fake_now = 1700000000;
inline int64_t fake_clock(void) { return g_fake_now; }

class AccessTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_fake_now = 1700000000;
        svk_set_clock(fake_clock);
        rand_set_device(nullptr);
        memset(sess, 0, sizeof sess);
        rl_reset();
        g_have_auth = 0;
    }
    void TearDown() override {
        svk_set_clock(nullptr);
        rand_set_device(nullptr);
    }
    static int used_slots() {
        int n = 0;
        for (auto &s : sess) n += s.used;
        return n;
    }
};
