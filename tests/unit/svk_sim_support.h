// Test support for the goggles library: runs the test program with the substitute remote I2C
// device preloaded, gives each test a private state file, transfer log and register file, and
// captures standard error. Include from exactly one source file per test program.
#pragma once
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "svk_ri2c_sim.h"
#include "test_support.h"

namespace svk_sim {

inline const char *lib_path() {
    const char *e = getenv("SVK_RI2C_SIM_LIB");
    return e && *e ? e : SVK_SIM_SO;
}

// The device exists only in a process started with it preloaded, so start ourselves again.
inline void preload_self(char **argv) {
    const char *pre = getenv("LD_PRELOAD");
    if (pre && strstr(pre, lib_path())) return;
    std::string v = lib_path();
    if (pre && *pre) v += std::string(":") + pre;
    setenv("LD_PRELOAD", v.c_str(), 1);
    setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 0);
    execv("/proc/self/exe", argv);
    perror("re-exec with the substitute device");
    _exit(127);
}

using svk_test::slurp;

inline void spit(const std::string &path, const std::string &text) {
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

// One private goggles: state file, transfer log and register file in a temp directory.
class Goggles {
public:
    Goggles() {
        dir_ = tmp_.path();
        state_ = dir_ + "/goggles.state";
        log_ = dir_ + "/xfer.log";
        regs_ = dir_ + "/regs";
        set("mode=normal");
    }
    // Writes the state file (lines as given, plus the log and register file) and points the
    // device at it; it takes effect at the next open.
    void set(const std::string &lines) {
        spit(state_, lines + "\nlog=" + log_ + "\nregs=" + regs_ + "\n");
        setenv("SVK_RI2C_SIM", state_.c_str(), 1);
    }
    std::vector<std::string> log() const {
        std::vector<std::string> out;
        std::string all = slurp(log_), line;
        for (char c : all) {
            if (c == '\n') {
                out.push_back(line);
                line.clear();
            } else {
                line += c;
            }
        }
        return out;
    }
    int count(const std::string &prefix) const {
        int n = 0;
        for (auto &l : log())
            if (l.compare(0, prefix.size(), prefix) == 0) n++;
        return n;
    }
    void clear_log() const { unlink(log_.c_str()); }
    std::string regs_bytes() const { return slurp(regs_); }
    uint8_t ms(unsigned reg) const {
        std::string r = regs_bytes();
        return r.size() == SVK_SIM_SIZE ? (uint8_t)r[SVK_SIM_MS_OFF + reg] : 0;
    }
    uint8_t screen(int row, int col) const {
        std::string r = regs_bytes();
        return r.size() == SVK_SIM_SIZE ? (uint8_t)r[SVK_SIM_SCREEN_OFF + row * 32 + col] : 0;
    }
    // Presets an MS1858 register in the register file (made by the first open).
    void preset_ms(unsigned reg, uint8_t v) const {
        int fd = open(regs_.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, &v, 1, SVK_SIM_MS_OFF + reg), 1);
        close(fd);
    }
    const std::string &dir() const { return dir_; }
    const std::string &state() const { return state_; }

private:
    svk_test::TempDir tmp_{"svk_sim"};  // first: the paths below are made from it
    std::string dir_, state_, log_, regs_;
};

// Standard error of whatever runs between construction and text().
class StderrCapture {
public:
    StderrCapture() {
        fflush(stderr);
        char tmpl[] = "/tmp/svk_err_XXXXXX";
        fd_ = mkstemp(tmpl);
        unlink(tmpl);
        saved_ = dup(2);
        dup2(fd_, 2);
    }
    ~StderrCapture() { restore(); }
    std::string text() {
        restore();
        std::string out;
        char buf[4096];
        ssize_t n;
        lseek(fd_, 0, SEEK_SET);
        while ((n = read(fd_, buf, sizeof buf)) > 0) out.append(buf, (size_t)n);
        return out;
    }

private:
    void restore() {
        if (saved_ >= 0) {
            fflush(stderr);
            dup2(saved_, 2);
            close(saved_);
            saved_ = -1;
        }
    }
    int fd_ = -1, saved_ = -1;
};

inline int count_of(const std::string &text, const std::string &what) {
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
    return n;
}

// Descriptors of the substitute device that this process holds open.
inline int open_device_fds() {
    int n = 0;
    for (int fd = 0; fd < 1024; fd++) {
        char link[64], target[128];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        ssize_t k = readlink(link, target, sizeof target - 1);
        if (k <= 0) continue;
        target[k] = 0;
        if (strncmp(target, "/memfd:svk_ri2c_sim", 19) == 0) n++;
    }
    return n;
}

}  // namespace svk_sim

#define SVK_SIM_TEST_MAIN()                     \
    int main(int argc, char **argv) {           \
        svk_sim::preload_self(argv);            \
        ::testing::InitGoogleTest(&argc, argv); \
        return RUN_ALL_TESTS();                 \
    }
