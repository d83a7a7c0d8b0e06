// On-screen display drawing against the modelled MS1858: exact register traffic, read-back
// verification, retries, counters and the shadow grid.
#include "svk_osd.h"
#include "sleep_recorder.h"
#include "svk_sim_support.h"

using svk_sim::Goggles;

namespace {

// Each test starts from a normal-mode device with o bound to it and the log and recorder cleared,
// so the expected traffic begins at the test's first call.
class Osd : public ::testing::Test {
protected:
    void SetUp() override { open_with("mode=normal"); }
    void TearDown() override {
        svk_ri2c_close(fd);
        svk_sleep::reset();
    }
    // Swaps in new simulated state. The old descriptor is closed first, and the new state takes
    // effect at the fresh open.
    void open_with(const std::string &state) {
        if (fd >= 0) svk_ri2c_close(fd);
        g.set(state);
        fd = svk_ri2c_open();
        ASSERT_GE(fd, 0);
        ASSERT_EQ(svk_osd_open(&o, fd), 0);
        g.clear_log();
        svk_sleep::reset();
    }
    // Register writes in the log as "reg=value" in order, e.g. "0a1e=90".
    std::vector<std::string> writes() const {
        std::vector<std::string> out;
        for (auto &l : g.log()) {
            auto p = l.find(" w=");
            if (l.compare(0, 3, "wr ") != 0 || p == std::string::npos) continue;
            // The register goes out low byte first, so the first two hex pairs swap: w=1e0a90
            // becomes 0a1e=90.
            std::string w = l.substr(p + 3, 6);
            out.push_back(w.substr(2, 2) + w.substr(0, 2) + "=" + w.substr(4, 2));
        }
        return out;
    }
    int status_reads() const { return g.count("wrrd bus=2 addr=0x5b len=19 w=220a"); }
    char shadow(int r, int c) const { return o.shadow[r][c]; }
    Goggles g;
    int fd = -1;
    svk_osd_t o;
};

TEST_F(Osd, OpenClearsTheHandle) {
    svk_osd_t h;
    memset(&h, 0x55, sizeof h);
    EXPECT_EQ(svk_osd_open(&h, 7), 0);
    EXPECT_EQ(h.fd, 7);
    EXPECT_EQ(h.writes, 0);
    EXPECT_EQ(h.fails, 0);
    for (int r = 0; r < 8; r++)
        for (int c = 0; c < 32; c++) ASSERT_EQ(h.shadow[r][c], 0);
}

TEST_F(Osd, FontIndex) {
    const char *all = " %./0123456789:@ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    for (int i = 0; all[i]; i++) EXPECT_EQ(svk_osd_font_index(all[i]), i) << all[i];
    for (char c : {'a', 'z', '-', '?', '\0', '\n', (char)0xC3, '#'})
        EXPECT_EQ(svk_osd_font_index(c), -1) << (int)c;
}

TEST_F(Osd, PutWritesPollsAndVerifies) {
    // A put writes the row, column and glyph registers. It then polls the status register 0x0A22
    // once (00 means idle), configures again and reads the glyph back. The glyph byte is 0x80 plus
    // the font index, so 'A', at index 16, gives 0x90.
    EXPECT_EQ(svk_osd_put(&o, 2, 5, 'A'), 0);
    std::vector<std::string> want = {
        "cfg bus=2 addr=0x5b len=16 rc=0",
        "wr bus=2 addr=0x5b len=15 w=1c0a2b rc=0",
        "wr bus=2 addr=0x5b len=15 w=1d0a05 rc=0",
        "wr bus=2 addr=0x5b len=15 w=1e0a90 rc=0",
        "wrrd bus=2 addr=0x5b len=19 w=220a r=00 rc=0",
        "cfg bus=2 addr=0x5b len=16 rc=0",
        "wrrd bus=2 addr=0x5b len=19 w=1e0a r=90 rc=0",
    };
    EXPECT_EQ(g.log(), want);
    EXPECT_EQ(shadow(2, 5), 'A');
    EXPECT_EQ(g.screen(2, 5), 0x90);
    EXPECT_EQ(o.writes, 1);
    EXPECT_EQ(o.fails, 0);
    EXPECT_TRUE(svk_sleep::g_pauses.empty());
}

TEST_F(Osd, PutWithoutAGlyphDrawsASpace) {
    // 'a' has no glyph, so a space is drawn: glyph 0x80 and shadow ' '.
    EXPECT_EQ(svk_osd_put(&o, 7, 31, 'a'), 0);
    EXPECT_EQ(shadow(7, 31), ' ');
    EXPECT_EQ(g.screen(7, 31), 0x80);
    EXPECT_EQ(writes(), (std::vector<std::string>{"0a1c=7b", "0a1d=1f", "0a1e=80"}));
}

TEST_F(Osd, PutOutsideTheGridCostsNothing) {
    for (auto rc : {std::pair{8, 0}, {0, 32}, {-1, 0}, {0, -1}, {100, 100}}) {
        EXPECT_EQ(svk_osd_put(&o, rc.first, rc.second, 'A'), -1);
    }
    EXPECT_TRUE(g.log().empty());
    EXPECT_EQ(o.writes, 0);
    EXPECT_EQ(o.fails, 0);
}

TEST_F(Osd, BusyChipIsPolledThenTheAttemptGoesOn) {
    // The chip reports busy three times, each followed by a 2 ms pause, and then idle: four reads
    // and three pauses.
    open_with("mode=normal\nbusy_polls=3");
    EXPECT_EQ(svk_osd_put(&o, 0, 0, 'B'), 0);
    EXPECT_EQ(status_reads(), 4);
    EXPECT_EQ(svk_sleep::g_pauses, std::vector<long>(3, 2));

    // A chip that stays busy is polled 50 times; the read-back still decides.
    open_with("mode=normal\nbusy=1,1");
    EXPECT_EQ(svk_osd_put(&o, 1, 1, 'C'), 0);
    EXPECT_EQ(status_reads(), 50);
    EXPECT_EQ(svk_sleep::g_pauses, std::vector<long>(50, 2));

    // A status read that fails counts as busy.
    open_with("mode=normal\nfailrd=0x0A22");
    // failrd names the status register, so every one of the 50 polls fails.
    EXPECT_EQ(svk_osd_put(&o, 1, 2, 'D'), 0);
    EXPECT_EQ(g.count("wrrd bus=2 addr=0x5b len=19 w=220a rc=-1"), 50);
    EXPECT_EQ(o.writes, 1);
}

TEST_F(Osd, ReadBackMismatchRetriesThenGivesUp) {
    // bad=3,4,2 spoils the first two read-backs of cell (3,4). Each miss sleeps 20 ms and retries,
    // which gives three glyph writes and two pauses.
    open_with("mode=normal\nbad=3,4,2");
    EXPECT_EQ(svk_osd_put(&o, 3, 4, 'X'), 0) << "third attempt verifies";
    EXPECT_EQ(g.count("wr bus=2 addr=0x5b len=15 w=1e0a"), 3);
    EXPECT_EQ(svk_sleep::g_pauses, (std::vector<long>{20, 20}));
    EXPECT_EQ(o.writes, 1);
    EXPECT_EQ(o.fails, 0);

    open_with("mode=normal\nbad=3,4");
    o.shadow[3][4] = 'Q';
    // With every read-back bad, the put gives up after four attempts and four pauses, and counts
    // one failure.
    EXPECT_EQ(svk_osd_put(&o, 3, 4, 'X'), -1);
    EXPECT_EQ(g.count("wr bus=2 addr=0x5b len=15 w=1e0a"), 4);
    EXPECT_EQ(svk_sleep::g_pauses, (std::vector<long>{20, 20, 20, 20}));
    EXPECT_EQ(o.fails, 1);
    EXPECT_EQ(o.writes, 0);
    EXPECT_EQ(shadow(3, 4), 'Q') << "a failed cell keeps its old shadow";
    // The same text later retries that cell (and only it).
    g.clear_log();
    svk_osd_str(&o, 3, 3, "AX");
    // That is 1 + 4 glyph writes: 'A' at (3,3) is new and drawn once, and 'X' still differs from
    // the kept 'Q', so it runs all four attempts again and fails a second time.
    EXPECT_EQ(g.count("wr bus=2 addr=0x5b len=15 w=1e0a"), 1 + 4);
    EXPECT_EQ(o.fails, 2);
}

TEST_F(Osd, StringClipsSkipsAndMovesOn) {
    // Columns 30 and 31 take 'H' and 'E', and the rest of the text is dropped. 'H' is index 23, so
    // its glyph is 0x97.
    svk_osd_str(&o, 0, 30, "HELLO");
    EXPECT_EQ(writes(), (std::vector<std::string>{"0a1c=0b", "0a1d=1e", "0a1e=97", "0a1c=0b",
                                                  "0a1d=1f", "0a1e=94"}));
    EXPECT_EQ(o.writes, 2);
    EXPECT_EQ(shadow(0, 30), 'H');
    EXPECT_EQ(shadow(0, 31), 'E');

    // Unchanged text costs no transfer.
    g.clear_log();
    svk_osd_str(&o, 0, 30, "HELLO");
    EXPECT_TRUE(g.log().empty());

    // Only the changed cell is drawn.
    svk_osd_str(&o, 4, 0, "12:00");
    g.clear_log();
    svk_osd_str(&o, 4, 0, "12:01");
    // '1' is index 5, so its glyph is 0x85.
    EXPECT_EQ(writes(), (std::vector<std::string>{"0a1c=4b", "0a1d=04", "0a1e=85"}));

    // A start left of the grid shows the tail from column 0; other rows draw nothing.
    g.clear_log();
    svk_osd_str(&o, 5, -2, "ABCD");
    EXPECT_EQ(shadow(5, 0), 'C');
    EXPECT_EQ(shadow(5, 1), 'D');
    svk_osd_str(&o, 8, 0, "ZZ");
    svk_osd_str(&o, -1, 0, "ZZ");
    // The count is 2 for HELLO, 5 for 12:00, 1 for 12:01 and 2 for C and D. The six plain writes
    // belong to those last two cells.
    EXPECT_EQ(o.writes, 2 + 5 + 1 + 2);
    EXPECT_EQ(g.count("wr "), 6);
}

TEST_F(Osd, ClearBlanksThenVerifiesEveryCell) {
    svk_osd_str(&o, 2, 0, "OLD");
    g.clear_log();
    svk_osd_clear(&o);
    int blank_rows = 0, drawn_rows = 0;
    for (auto &w : writes()) {
        if (w.compare(0, 5, "0a1c=") != 0) continue;
        // The blank pass and the verify pass are told apart by the last hex digit of the 0x0A1C
        // value.
        if (w[6] == '8') blank_rows++;
        if (w[6] == 'b') drawn_rows++;
    }
    EXPECT_EQ(blank_rows, 256);
    EXPECT_EQ(drawn_rows, 256);
    // Each verified put polls once, which accounts for 256 polls; the other 32 belong to the blank
    // pass.
    EXPECT_EQ(status_reads(), 32 + 256);
    for (int r = 0; r < 8; r++)
        for (int c = 0; c < 32; c++) {
            ASSERT_EQ(shadow(r, c), ' ') << r << "," << c;
            ASSERT_EQ(g.screen(r, c), 0x80) << r << "," << c;
        }
    EXPECT_EQ(o.writes, 3 + 256);

    open_with("mode=normal\nbad=6,9");
    svk_osd_clear(&o);
    // A cell that never verifies is left as '?' in the shadow and counted as a failure, so only
    // 255 cells count as writes.
    EXPECT_EQ(shadow(6, 9), '?');
    EXPECT_EQ(shadow(6, 8), ' ');
    EXPECT_EQ(o.fails, 1);
    EXPECT_EQ(o.writes, 255);
}

TEST_F(Osd, WindowEnableStrobe) {
    // 401 is 0x191, so 0a08=91 is written and then 0a09=01.
    svk_osd_rect_default(&o);
    // y0 401, x0 690, y1 657, x1 1202, low byte first.
    EXPECT_EQ(writes(), (std::vector<std::string>{"0a08=91", "0a09=01", "0a0a=b2", "0a0b=02",
                                                  "0a04=91", "0a05=02", "0a06=b2", "0a07=04"}));
    g.clear_log();
    svk_osd_strobe(&o);
    EXPECT_EQ(writes(), std::vector<std::string>{"0a00=01"});

    g.preset_ms(0x0A01, 0xF2);
    g.clear_log();
    // Enable reads 0x0A01 and rewrites it with bit 0 set for any non-zero argument and cleared for
    // zero, keeping the other bits: 0xF2 becomes 0xF3 and back.
    svk_osd_enable(&o, 5);
    svk_osd_enable(&o, 0);
    EXPECT_EQ(writes(), (std::vector<std::string>{"0a01=f3", "0a01=f2"}));

    // When the read fails only bit 0 is written.
    open_with("mode=normal\nfailrd=0x0A01");
    g.preset_ms(0x0A01, 0xF2);
    svk_osd_enable(&o, 1);
    svk_osd_enable(&o, 0);
    EXPECT_EQ(writes(), (std::vector<std::string>{"0a01=01", "0a01=00"}));
}

// For 0x0891, -5 and 0 both give 00, and 99, 100 and 250 all give fd. The scaling differs by
// register: 50 gives 0x80 at 0x0891 but 0x00 at 0x0890.
TEST_F(Osd, VideoSetFromPercent) {
    struct Case {
        int reg, percent;
        const char *w;
    } cases[] = {
        {0x0891, -5, "0891=00"},  {0x0891, 0, "0891=00"},   {0x0891, 50, "0891=80"},
        {0x0891, 99, "0891=fd"},  {0x0891, 100, "0891=fd"}, {0x0891, 250, "0891=fd"},
        {0x0890, -5, "0890=80"},  {0x0890, 50, "0890=00"},  {0x0893, 100, "0893=7d"},
        {0x0893, 250, "0893=7d"}, {0x0892, 1, "0892=02"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.w);
        g.clear_log();
        svk_ms1858_video_set(&o, c.reg, c.percent);
        auto l = g.log();
        // Each call is exactly a config and one write, with no read-back.
        ASSERT_EQ(l.size(), 2u);
        EXPECT_EQ(l[0], "cfg bus=2 addr=0x5b len=16 rc=0");
        EXPECT_EQ(writes(), std::vector<std::string>{c.w});
    }
}

}  // namespace

SVK_SIM_TEST_MAIN()
