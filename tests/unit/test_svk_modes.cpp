// Mode detection from the LT8668, the allowed-modes mask and its text form, and the app gate.
#include "svk_osd.h"
#include "sleep_recorder.h"
#include "svk_sim_support.h"

using svk_sim::Goggles;
using svk_sim::StderrCapture;

namespace {

// The three lt values are the bytes printed as B7, AD and AC. A first value of 2 gives AV only
// when 2 and 1 follow it, and HDMI otherwise. A first value of 1 gives normal whatever follows.
// Any other first value, 0x81 included, gives unknown.
TEST(AvMode, DecidesFromTheThreeRegisters) {
    struct Case {
        const char *lt;
        svk_mode_t want;
    } cases[] = {
        {"2,2,1", SVK_MODE_AV_ANALOG}, {"2,2,0", SVK_MODE_HDMI},    {"2,0,1", SVK_MODE_HDMI},
        {"2,3,1", SVK_MODE_HDMI},      {"1,2,1", SVK_MODE_NORMAL},  {"1,0xff,0x7", SVK_MODE_NORMAL},
        {"0,2,1", SVK_MODE_UNKNOWN},   {"3,2,1", SVK_MODE_UNKNOWN}, {"0x81,0,0", SVK_MODE_UNKNOWN},
    };
    Goggles g;
    for (auto &c : cases) {
        SCOPED_TRACE(c.lt);
        g.set(std::string("lt=") + c.lt);
        // A fresh open is needed for each case, since the simulated state takes effect at open.
        int fd = svk_ri2c_open();
        ASSERT_GE(fd, 0);
        EXPECT_EQ(svk_av_mode(fd), c.want);
        svk_ri2c_close(fd);
    }
}

TEST(AvMode, SelectsThePageReadsInOrderAndPrintsTheBytes) {
    Goggles g;
    g.set("mode=av");
    int fd = svk_ri2c_open();
    ASSERT_GE(fd, 0);
    // Dropping the open's traffic leaves only svk_av_mode's own: a config, the page-select write,
    // then one read each of B7, AD and AC in that order.
    g.clear_log();
    StderrCapture err;
    EXPECT_EQ(svk_av_mode(fd), SVK_MODE_AV_ANALOG);
    EXPECT_EQ(err.text(), "mode: LT8668 B7=0x02 AD=0x02 AC=0x01\n");
    std::vector<std::string> want = {
        "cfg bus=1 addr=0x43 len=16 rc=0",
        "wr bus=1 addr=0x43 len=14 w=ffe0 rc=0",
        "wrrd bus=1 addr=0x43 len=18 w=b7 r=02 rc=0",
        "wrrd bus=1 addr=0x43 len=18 w=ad r=02 rc=0",
        "wrrd bus=1 addr=0x43 len=18 w=ac r=01 rc=0",
    };
    EXPECT_EQ(g.log(), want);
    svk_ri2c_close(fd);
}

TEST(AvMode, FailedReadsCountAsZero) {
    Goggles g;
    // nack on bus 1 at 0x43 makes every LT8668 read fail. Each byte then counts as 0, which lands
    // in the unknown row.
    g.set("mode=hdmi\nnack=1,0x43");
    int fd = svk_ri2c_open();
    ASSERT_GE(fd, 0);
    StderrCapture err;
    EXPECT_EQ(svk_av_mode(fd), SVK_MODE_UNKNOWN);
    EXPECT_EQ(err.text(), "mode: LT8668 B7=0x00 AD=0x00 AC=0x00\n");
    svk_ri2c_close(fd);
}

// 1 is the result when nothing is recognised, and repeats add nothing. Commas and tabs split
// tokens and spaces around a token are dropped, but a token must match whole: 'avx', 'foo hdmi',
// 'hdmix av' and 'hdmi\n' add nothing.
TEST(Modes, Parse) {
    struct Case {
        const char *csv;
        unsigned want;
    } cases[] = {
        {nullptr, 1},          {"", 1},
        {"normal", 1},         {"NORMAL", 1},
        {"foo hdmi", 1},       {" hdmi , av ", 6},
        {"normal,av,hdmi", 7}, {"xyz,hdmi", 4},
        {"hdmi\n", 1},         {"av", 2},
        {"hdmi\tav", 6},       {"avx,av", 2},
        {",,, ,", 1},          {"av,av", 2},
        {"normal,hdmi", 5},    {"hdmix av,hdmi", 4},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.csv ? c.csv : "(null)");
        EXPECT_EQ(svk_modes_parse(c.csv), c.want);
    }
}

TEST(Modes, TextForm) {
    struct Case {
        unsigned mask, len;
        const char *want;
    } cases[] = {
        {7, 32, "normal,av,hdmi"},
        {6, 32, "av,hdmi"},
        {0, 32, "normal"},
        {8, 32, "normal"},
        {4, 32, "hdmi"},
        {5, 32, "normal,hdmi"},
        {7, 8, "av"},
        {7, 16, "normal,av,hdmi"},
        {7, 15, "normal,av"},
        {1, 6, "norma"},
        {4, 7, "hdmi"},
        {4, 6, "norma"},
        {1, 1, ""},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.mask << "/" << c.len);
        char buf[40];
        // The 'x' fill shows any byte written at buf[len], just past the allowed length.
        memset(buf, 'x', sizeof buf);
        // A mask with none of the three bits reads as normal. Mask 7 with len 15 gives normal,av,
        // because the full text needs 15 characters plus the terminator.
        EXPECT_EQ(svk_modes_str(c.mask, buf, c.len), buf);
        EXPECT_STREQ(buf, c.want);
        EXPECT_EQ(buf[c.len], 'x') << "wrote past len";
    }
    // len 0 writes nothing at all, not even a terminator.
    char buf[4] = {'q', 'q', 'q', 0};
    EXPECT_EQ(svk_modes_str(7, buf, 0), buf);
    EXPECT_STREQ(buf, "qqq");
}

TEST(Modes, Allows) {
    // Even with every bit set, unknown and a value past the enum are refused.
    EXPECT_EQ(svk_modes_allows(7, SVK_MODE_UNKNOWN), 0);
    EXPECT_EQ(svk_modes_allows(7, (svk_mode_t)9), 0);
    // Bit 2 is av and bit 4 hdmi, unlike the enum order.
    EXPECT_EQ(svk_modes_allows(2, SVK_MODE_AV_ANALOG), 1);
    EXPECT_EQ(svk_modes_allows(2, SVK_MODE_HDMI), 0);
    EXPECT_EQ(svk_modes_allows(4, SVK_MODE_HDMI), 1);
    EXPECT_EQ(svk_modes_allows(4, SVK_MODE_AV_ANALOG), 0);
    EXPECT_EQ(svk_modes_allows(1, SVK_MODE_NORMAL), 1);
    EXPECT_EQ(svk_modes_allows(6, SVK_MODE_NORMAL), 0);
}

// Resetting the recorder on both sides keeps pauses and hooks from one gate test out of the next.
class Gate : public ::testing::Test {
protected:
    void SetUp() override { svk_sleep::reset(); }
    void TearDown() override { svk_sleep::reset(); }
    Goggles g;
};

// A definite mode is read once and then either matches or is refused. Unknown is read three times,
// with pauses between, and passes only when unknown itself is wanted. The refusal line carries the
// detected and wanted enum values.
TEST_F(Gate, Outcomes) {
    struct Case {
        const char *mode;
        svk_mode_t want;
        int result, reads;
        const char *refusal;
    } cases[] = {
        {"normal", SVK_MODE_NORMAL, 1, 1, nullptr},
        {"hdmi", SVK_MODE_NORMAL, 0, 1,
         "ODMOWA: tryb gogli=2, apka wymaga=1 (0=? 1=NORMAL 2=HDMI 3=AV)\n"},
        {"av", SVK_MODE_AV_ANALOG, 1, 1, nullptr},
        {"unknown", SVK_MODE_UNKNOWN, 1, 3, nullptr},
        {"unknown", SVK_MODE_NORMAL, 0, 3,
         "ODMOWA: tryb gogli=0, apka wymaga=1 (0=? 1=NORMAL 2=HDMI 3=AV)\n"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.mode << " want " << c.want);
        g.set(std::string("mode=") + c.mode);
        svk_sleep::reset();
        StderrCapture err;
        EXPECT_EQ(svk_mode_gate(c.want), c.result);
        std::string text = err.text();
        EXPECT_EQ(svk_sim::count_of(text, "mode: LT8668"), c.reads);
        // The gate makes reads - 1 pauses of 600 ms: three reads give two pauses, and one read
        // gives none.
        EXPECT_EQ(svk_sleep::g_pauses, std::vector<long>(c.reads - 1, 600));
        if (c.refusal) EXPECT_NE(text.find(c.refusal), std::string::npos) << text;
        else EXPECT_EQ(text.find("ODMOWA"), std::string::npos) << text;
        // The gate opens and closes the device itself, so no descriptor is left open in any
        // outcome.
        EXPECT_EQ(svk_sim::open_device_fds(), 0) << "the gate closes the device";
    }
}

TEST_F(Gate, MissingDeviceRefuses) {
    // With the device absent the open fails, and the gate refuses without printing any detection.
    g.set("mode=absent");
    StderrCapture err;
    EXPECT_EQ(svk_mode_gate(SVK_MODE_NORMAL), 0);
    EXPECT_EQ(err.text(), "mode_gate: brak transportu i2c \xe2\x80\x94 ODMOWA\n");
}

TEST_F(Gate, WaitsForTheReceiverToSettle) {
    g.set("mode=unknown");
    // The hook switches to HDMI at the first pause, so the second read settles the gate: one pause
    // and two reads.
    svk_sleep::g_on_pause = [&](long) { g.set("mode=hdmi"); };
    StderrCapture err;
    EXPECT_EQ(svk_mode_gate(SVK_MODE_HDMI), 1);
    EXPECT_EQ(svk_sleep::g_pauses, std::vector<long>{600});
    EXPECT_EQ(svk_sim::count_of(err.text(), "mode: LT8668"), 2);
}

}  // namespace

SVK_SIM_TEST_MAIN()
