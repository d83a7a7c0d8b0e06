// The manager's view of the goggles: goggles_mode reads the substitute device afresh each time.
#include "goggles.h"
#include "svk_sim_support.h"

using svk_sim::Goggles;
using svk_sim::StderrCapture;

namespace {

TEST(Goggles, ReportsTheSimulatedMode) {
    struct Case {
        const char *state, *text;
        int detections;
    } cases[] = {
        {"mode=normal", "normal", 1},   {"mode=hdmi", "hdmi", 1},      {"mode=av", "av", 1},
        {"mode=unknown", "unknown", 2}, {"mode=absent", "unknown", 0}, {"lt=1,2,1", "normal", 1},
    };
    Goggles g;
    for (auto &c : cases) {
        SCOPED_TRACE(c.state);
        g.set(c.state);
        StderrCapture err;
        EXPECT_STREQ(mode_str(goggles_mode()), c.text);
        // Unknown is looked at once more at once, without a pause.
        EXPECT_EQ(svk_sim::count_of(err.text(), "mode: LT8668"), c.detections);
        EXPECT_EQ(svk_sim::open_device_fds(), 0);
    }
}

TEST(Goggles, FollowsAModeChangeWithoutRestart) {
    Goggles g;
    g.set("mode=normal");
    EXPECT_EQ(goggles_mode(), SVK_MODE_NORMAL);
    g.set("mode=av");
    EXPECT_EQ(goggles_mode(), SVK_MODE_AV_ANALOG);
}

TEST(Goggles, ModeStr) {
    EXPECT_STREQ(mode_str(SVK_MODE_NORMAL), "normal");
    EXPECT_STREQ(mode_str(SVK_MODE_HDMI), "hdmi");
    EXPECT_STREQ(mode_str(SVK_MODE_AV_ANALOG), "av");
    for (int m : {0, 4, -1, 1000}) EXPECT_STREQ(mode_str(m), "unknown") << m;
}

}  // namespace

SVK_SIM_TEST_MAIN()
