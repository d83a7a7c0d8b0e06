// Key injection and the AV switch against a key-input listener on 127.0.0.1:6222. This is the
// only test program that binds that port, and all its cases run in one test so that no two
// processes want the port at once.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "svk_osd.h"
#include "sleep_recorder.h"
#include "svk_sim_support.h"

using svk_sim::Goggles;
using svk_sim::StderrCapture;

namespace {

using datagram = std::vector<uint8_t>;

// Builds the ten-byte datagram the listener should receive: the key in byte 1, then 1 for press or
// 0 for release in byte 2, with zeros after that.
datagram key_event(uint8_t key, uint8_t press) { return {0x40, key, press, 0, 0, 0, 0, 0, 0, 0}; }

class KeyListener {
public:
    KeyListener() {
        // The socket is non-blocking, so take() returns once the queue is empty instead of
        // waiting.
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(SVK_KEY_PORT);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // ok_ needs both a socket and a bind, and the bind fails when another process already
        // holds the port.
        ok_ = fd_ >= 0 && bind(fd_, (sockaddr *)&a, sizeof a) == 0;
        // errno is captured on every path, so err() means something only when ok() is false.
        err_ = errno;
    }
    ~KeyListener() {
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return ok_; }
    int err() const { return err_; }
    // Everything that arrived so far (loopback delivers before sendto returns).
    std::vector<datagram> take() {
        std::vector<datagram> out;
        uint8_t buf[64];
        ssize_t n;
        while ((n = recv(fd_, buf, sizeof buf, 0)) >= 0) out.emplace_back(buf, buf + n);
        // The loop ends at the first recv that fails, which on an empty non-blocking socket is
        // EAGAIN.
        return out;
    }

private:
    int fd_ = -1, err_ = 0;
    bool ok_ = false;
};

// One listener and one Goggles serve every case in turn. Each case drains the listener with
// take(), so the next case starts with an empty queue.
TEST(Keys, InjectionAndAvSwitch) {
    KeyListener keys;
    ASSERT_TRUE(keys.ok()) << "cannot listen on 127.0.0.1:6222: " << strerror(keys.err());
    Goggles g;

    {
        SCOPED_TRACE("hold 0: press and release back to back");
        svk_sleep::reset();
        // A hold of 0 never sleeps, so press and release arrive with nothing between them.
        EXPECT_EQ(svk_key_inject(SVK_KEY_BACK, 0), 0);
        EXPECT_EQ(keys.take(), (std::vector<datagram>{key_event(7, 1), key_event(7, 0)}));
        EXPECT_TRUE(svk_sleep::g_pauses.empty());
    }
    {
        SCOPED_TRACE("a key above 255 sends its low 8 bits, held for hold_ms");
        svk_sleep::reset();
        std::vector<datagram> at_release;
        // The hook runs at the hold's sleep, so at_release catches what arrived before the release
        // went out: only the press.
        svk_sleep::g_on_pause = [&](long) { at_release = keys.take(); };
        // 0x1234 keeps only its low byte, so key 0x34 is sent.
        EXPECT_EQ(svk_key_inject(0x1234, 30), 0);
        EXPECT_EQ(at_release, std::vector<datagram>{key_event(0x34, 1)}) << "press before the hold";
        EXPECT_EQ(keys.take(), std::vector<datagram>{key_event(0x34, 0)});
        EXPECT_EQ(svk_sleep::g_pauses, std::vector<long>{30});
    }
    {
        SCOPED_TRACE("already in AV: one detection, nothing injected");
        g.set("mode=av");
        int fd = svk_ri2c_open();
        svk_sleep::reset();
        StderrCapture err;
        // The switch returns 1 after its first detection and presses nothing, even though three
        // attempts are allowed.
        EXPECT_EQ(svk_av_switch(fd, 3), 1);
        EXPECT_EQ(svk_sim::count_of(err.text(), "mode: LT8668"), 1);
        EXPECT_TRUE(keys.take().empty());
        EXPECT_TRUE(svk_sleep::g_pauses.empty());
        svk_ri2c_close(fd);
    }
    {
        SCOPED_TRACE("max_attempts 0: one detection decides");
        for (auto mode : {"normal", "av"}) {
            g.set(std::string("mode=") + mode);
            int fd = svk_ri2c_open();
            StderrCapture err;
            // With no attempts allowed, the single detection is the answer: 1 for av and 0 for
            // normal.
            EXPECT_EQ(svk_av_switch(fd, 0), std::string(mode) == "av" ? 1 : 0);
            EXPECT_EQ(svk_sim::count_of(err.text(), "mode: LT8668"), 1);
            EXPECT_TRUE(keys.take().empty());
            svk_ri2c_close(fd);
        }
    }
    {
        SCOPED_TRACE("never reaching AV: three long BACK presses, a fourth detection");
        g.set("mode=normal");
        int fd = svk_ri2c_open();
        svk_sleep::reset();
        StderrCapture err;
        // There is one detection before the first attempt and one after each of the three, 4 in
        // all, and normal mode prints B7=0x01 each time.
        EXPECT_EQ(svk_av_switch(fd, 3), 0);
        std::string text = err.text();
        EXPECT_EQ(svk_sim::count_of(text, "mode: LT8668 B7=0x01"), 4);
        for (const char *l : {"switch: BACK-long, proba 1/3\n", "switch: BACK-long, proba 2/3\n",
                              "switch: BACK-long, proba 3/3\n"})
            EXPECT_EQ(svk_sim::count_of(text, l), 1) << l;
        std::vector<datagram> want;
        for (int i = 0; i < 3; i++) {
            want.push_back(key_event(7, 1));
            want.push_back(key_event(7, 0));
        }
        EXPECT_EQ(keys.take(), want);
        // Pauses come in pairs, 2500 then 4000 ms for each attempt, so three attempts make six.
        EXPECT_EQ(svk_sleep::g_pauses, (std::vector<long>{2500, 4000, 2500, 4000, 2500, 4000}));
        svk_ri2c_close(fd);
    }
    {
        SCOPED_TRACE("the goggles switch while BACK is held");
        g.set("mode=hdmi");
        int fd = svk_ri2c_open();
        svk_sleep::reset();
        // Setting AV during the 2500 ms pause makes the next detection see AV, so the switch stops
        // after one press.
        svk_sleep::g_on_pause = [&](long ms) {
            if (ms == 2500) g.set("mode=av");
        };
        StderrCapture err;
        EXPECT_EQ(svk_av_switch(fd, 3), 1);
        std::string text = err.text();
        EXPECT_EQ(svk_sim::count_of(text, "switch: BACK-long"), 1);
        EXPECT_EQ(svk_sim::count_of(text, "mode: LT8668"), 2);
        EXPECT_EQ(keys.take(), (std::vector<datagram>{key_event(7, 1), key_event(7, 0)}));
        EXPECT_EQ(svk_sleep::g_pauses, (std::vector<long>{2500, 4000}));
        svk_ri2c_close(fd);
    }
    // Resets the recorder so nothing the last case recorded or hooked carries past this test.
    svk_sleep::reset();
}

}  // namespace

SVK_SIM_TEST_MAIN()
