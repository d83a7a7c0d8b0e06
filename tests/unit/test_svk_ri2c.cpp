// Remote I2C transport and chip accessors against the substitute device: exact records on the
// wire, count limits, failures, and how the device itself refuses malformed records.
#include <errno.h>
#include <limits.h>
#include <sys/ioctl.h>

#include "svk_ri2c.h"
#include "svk_sim_support.h"

using svk_sim::Goggles;

namespace {

class Ri2c : public ::testing::Test {
protected:
    void SetUp() override {
        fd = svk_ri2c_open();
        ASSERT_GE(fd, 0);
        g.clear_log();
    }
    void TearDown() override { svk_ri2c_close(fd); }
    std::string last() {
        auto l = g.log();
        return l.empty() ? "" : l.back();
    }
    Goggles g;
    int fd = -1;
};

TEST_F(Ri2c, AccessorsSendExactRecords) {
    uint8_t b = 0;
    struct Case {
        std::function<int()> call;
        const char *line;
    } cases[] = {
        {[&] { return svk_ri2c_config(fd, 2, 0x5B); }, "cfg bus=2 addr=0x5b len=16 rc=0"},
        {[&] { return svk_ms1858_wr16(fd, 0x0A1E, 0x85); },
         "wr bus=2 addr=0x5b len=15 w=1e0a85 rc=0"},
        {[&] { return svk_ms1858_rd16(fd, 0x0A1E, &b); },
         "wrrd bus=2 addr=0x5b len=19 w=1e0a r=85 rc=0"},
        // Only the low 16 bits of an MS1858 register and the low 8 of an LT8668 one are sent.
        {[&] { return svk_ms1858_wr16(fd, 0x70A1D, 0x07); },
         "wr bus=2 addr=0x5b len=15 w=1d0a07 rc=0"},
        {[&] { return svk_lt8668_page(fd); }, "wr bus=1 addr=0x43 len=14 w=ffe0 rc=0"},
        {[&] { return svk_lt8668_wr(fd, 0x310, 0x22); }, "wr bus=1 addr=0x43 len=14 w=1022 rc=0"},
        {[&] { return svk_lt8668_rd(fd, 0x10, &b); }, "wrrd bus=1 addr=0x43 len=18 w=10 r=22 rc=0"},
        {[&] { return svk_lt8668_rd(fd, 0xB7, &b); }, "wrrd bus=1 addr=0x43 len=18 w=b7 r=01 rc=0"},
    };
    int n = 0;
    for (auto &c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(c.call(), 0);
        EXPECT_EQ(last(), c.line);
        EXPECT_EQ((int)g.log().size(), ++n) << "one ioctl per call";
    }
    EXPECT_EQ(b, 0x01);
}

TEST_F(Ri2c, WriteCountLimits) {
    uint8_t d[70] = {0};
    EXPECT_EQ(svk_ri2c_write(fd, 2, 0x5B, d, 64), 0);
    ASSERT_EQ(g.log().size(), 1u);
    EXPECT_NE(last().find(" len=76 "), std::string::npos) << last();
    // Refused counts cost no ioctl.
    EXPECT_EQ(svk_ri2c_write(fd, 2, 0x5B, d, 65), -1);
    EXPECT_EQ(svk_ri2c_write(fd, 2, 0x5B, d, -1), -1);
    EXPECT_EQ(g.log().size(), 1u);
    // Any ioctl failure is -1: nobody answers at bus 3.
    EXPECT_EQ(svk_ri2c_write(fd, 3, 0x10, d, 1), -1);
    EXPECT_EQ(last(), "wr bus=3 addr=0x10 len=13 w=00 rc=-1 errno=5");
}

TEST_F(Ri2c, WriteReadAndReadCountLimits) {
    uint8_t w[64] = {0x1E, 0x0A}, r[64];
    EXPECT_EQ(svk_ri2c_write_read(fd, 2, 0x5B, w, 2, r, 62), 0);
    EXPECT_NE(last().find(" len=80 "), std::string::npos) << last();
    size_t before = g.log().size();
    EXPECT_EQ(svk_ri2c_write_read(fd, 2, 0x5B, w, 2, r, 63), -1);
    EXPECT_EQ(svk_ri2c_write_read(fd, 2, 0x5B, w, -1, r, 1), -1);
    EXPECT_EQ(svk_ri2c_write_read(fd, 2, 0x5B, w, 1, r, -1), -1);
    // Counts whose sum does not fit an int are refused too, not wrapped into range.
    EXPECT_EQ(svk_ri2c_write_read(fd, 2, 0x5B, w, INT_MAX, r, 1), -1);
    EXPECT_EQ(svk_ri2c_write_read(fd, 2, 0x5B, w, 1, r, INT_MAX), -1);
    EXPECT_EQ(svk_ri2c_read(fd, 2, 0x5B, r, 65), -1);
    EXPECT_EQ(svk_ri2c_read(fd, 2, 0x5B, r, -3), -1);
    EXPECT_EQ(g.log().size(), before);

    // rn 0 only sends, and the ioctl's result comes through unchanged.
    EXPECT_EQ(svk_ri2c_write_read(fd, 2, 0x5B, w, 2, r, 0), 0);
    EXPECT_EQ(last(), "wrrd bus=2 addr=0x5b len=18 w=1e0a r= rc=0");
    errno = 0;
    EXPECT_EQ(svk_ri2c_write_read(fd, 4, 0x5B, w, 2, r, 0), -1);
    EXPECT_EQ(errno, EIO);

    // A read of 0 bytes still goes out and copies nothing.
    memset(r, 0xAA, sizeof r);
    EXPECT_EQ(svk_ri2c_read(fd, 2, 0x5B, r, 0), 0);
    EXPECT_EQ(last(), "rd bus=2 addr=0x5b len=12 r= rc=0");
    EXPECT_EQ(r[0], 0xAA);
    // A plain read continues from the chip's register pointer.
    svk_ms1858_wr16(fd, 0x0A04, 0x91);
    uint8_t reg[2] = {0x04, 0x0A};
    svk_ri2c_write(fd, 2, 0x5B, reg, 2);
    EXPECT_EQ(svk_ri2c_read(fd, 2, 0x5B, r, 1), 0);
    EXPECT_EQ(r[0], 0x91);
    EXPECT_EQ(last(), "rd bus=2 addr=0x5b len=13 r=91 rc=0");
}

TEST_F(Ri2c, FailedReadsLeaveTheByteAlone) {
    g.set("mode=normal\nnack=1,0x43\nfailrd=0x0A01");
    int fd2 = svk_ri2c_open();
    ASSERT_GE(fd2, 0);
    uint8_t b = 0x5A;
    EXPECT_NE(svk_lt8668_rd(fd2, 0xB7, &b), 0);
    EXPECT_EQ(b, 0x5A);
    EXPECT_NE(svk_ms1858_rd16(fd2, 0x0A01, &b), 0);
    EXPECT_EQ(b, 0x5A);
    EXPECT_EQ(svk_ms1858_rd16(fd2, 0x0A02, &b), 0);
    EXPECT_EQ(b, 0x00);
    svk_ri2c_close(fd2);
}

TEST(Ri2cOpen, ModeFileIsReadAtEveryOpenAndAbsentFailsTheOpen) {
    Goggles g;
    g.set("mode=absent");
    errno = 0;
    EXPECT_EQ(svk_ri2c_open(), -1);
    EXPECT_EQ(errno, ENOENT);
    g.set("mode=hdmi");
    int fd = svk_ri2c_open();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(svk_sim::open_device_fds(), 1);
    uint8_t b = 0;
    svk_lt8668_page(fd);
    EXPECT_EQ(svk_lt8668_rd(fd, 0xB7, &b), 0);
    EXPECT_EQ(b, 2);
    svk_ri2c_close(fd);
    EXPECT_EQ(svk_sim::open_device_fds(), 0);
    // A negative descriptor is not handed to close at all (which would set errno).
    errno = 0;
    svk_ri2c_close(-1);
    EXPECT_EQ(errno, 0);
}

// The device decodes records as the goggles' driver does and refuses what does not fit.
TEST_F(Ri2c, DeviceRefusesMalformedRecords) {
    alignas(4) uint8_t buf[96];
    auto put = [&](int i, uint32_t v) { memcpy(buf + 4 * i, &v, 4); };
    struct Case {
        const char *what;
        uint32_t cmd, len;
        std::vector<uint32_t> words;
        bool null_ptr;
        int err;
    } cases[] = {
        {"unknown command 0", 0, 16, {2, 0, 0x5B, 0}, false, EINVAL},
        {"unknown command 5", 5, 16, {2, 0, 0x5B, 0}, false, EINVAL},
        {"configure of 12 bytes", 1, 12, {2, 0, 0x5B}, false, EINVAL},
        {"configure with a non-zero reserved word", 1, 16, {2, 1, 0x5B, 0}, false, EINVAL},
        {"configure of an 8-bit address", 1, 16, {2, 0, 0x85, 0}, false, EINVAL},
        {"write shorter than its header", 2, 8, {2, 0x5B}, false, EINVAL},
        {"write of 65 bytes", 2, 77, {2, 0x5B, 65}, false, EINVAL},
        {"write whose len disagrees with n", 2, 16, {2, 0x5B, 3}, false, EINVAL},
        {"write-read of 65 bytes", 3, 81, {2, 0x5B, 2, 63}, false, EINVAL},
        {"write-read with a huge count", 3, 16, {2, 0x5B, 0xFFFFFFFFu, 1}, false, EINVAL},
        {"read whose len disagrees with n", 4, 14, {2, 0x5B, 1}, false, EINVAL},
        {"no buffer", 2, 15, {}, true, EFAULT},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        memset(buf, 0, sizeof buf);
        for (size_t i = 0; i < c.words.size(); i++) put((int)i, c.words[i]);
        ri2c_xfer x{c.cmd, c.len, c.null_ptr ? nullptr : buf};
        errno = 0;
        EXPECT_EQ(ioctl(fd, SVK_RI2C_IOCTL, &x), -1);
        EXPECT_EQ(errno, c.err);
    }
    // A well-formed record in the same buffer passes.
    memset(buf, 0, sizeof buf);
    put(0, 2), put(1, 0x5B), put(2, 3);
    buf[12] = 0x1E, buf[13] = 0x0A, buf[14] = 0x85;
    ri2c_xfer ok{2, 15, buf};
    EXPECT_EQ(ioctl(fd, SVK_RI2C_IOCTL, &ok), 0);
    EXPECT_EQ(g.ms(0x0A1E), 0x85);
}

TEST(Ri2cDevice, OtherFilesAndIoctlsPassThrough) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(write(p[1], "abc", 3), 3);
    int avail = -1;
    EXPECT_EQ(ioctl(p[0], FIONREAD, &avail), 0);
    EXPECT_EQ(avail, 3);
    // The transfer request on a descriptor that is not the device reaches the real kernel.
    ri2c_xfer x{1, 16, nullptr};
    EXPECT_EQ(ioctl(p[0], SVK_RI2C_IOCTL, &x), -1);
    EXPECT_NE(errno, EFAULT);
    close(p[0]);
    close(p[1]);
    int fd = open("/dev/null", O_RDONLY);
    EXPECT_GE(fd, 0);
    close(fd);
}

}  // namespace

SVK_SIM_TEST_MAIN()
