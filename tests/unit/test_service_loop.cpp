// The crash handler: a SIGSEGV of any cause, a stack overflow included, ends the process with
// status 99 and one line in the manager log.
#include <gtest/gtest.h>
#include <stdio.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "config.h"
#include "manager_log.h"
#include "service_loop.h"

// Not a tail call: every level keeps its frame.
static int deep(int n) {
    volatile char pad[512];
    pad[0] = (char)n;
    return deep(n + 1) + pad[0];
}

static std::string last_log_line() {
    std::ifstream f(SVK_MANAGER_LOG);
    std::string line, last;
    while (std::getline(f, line)) last = line;
    return last;
}

TEST(FatalHandler, StackOverflowIsRecordedAndEndsWith99) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    mkdir(SVK_RUN_DIR, 0700);
    EXPECT_EXIT(
        {
            install_fatal_handlers();
            deep(0);
        },
        testing::ExitedWithCode(99), "");
    EXPECT_TRUE(std::regex_match(last_log_line(), std::regex("\\[[0-9]+\\] FATAL signal 11")))
        << last_log_line();
}

// Accepted sockets carry the listener's no-delay option, which is why it is set only once:
// small answers must not wait for an acknowledgement before they leave.
TEST(Listener, AcceptedSocketsInheritNoDelay) {
    g_port = 0;
    int l = try_bind("127.0.0.1");
    ASSERT_GE(l, 0);
    struct sockaddr_in sa;
    socklen_t len = sizeof sa;
    ASSERT_EQ(getsockname(l, (struct sockaddr *)&sa, &len), 0);
    int c = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(c, (struct sockaddr *)&sa, sizeof sa), 0);
    struct pollfd p = {l, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    int a = accept(l, nullptr, nullptr);
    ASSERT_GE(a, 0);
    int on = 0;
    socklen_t olen = sizeof on;
    ASSERT_EQ(getsockopt(a, IPPROTO_TCP, TCP_NODELAY, &on, &olen), 0);
    EXPECT_EQ(on, 1);
    close(a);
    close(c);
    close(l);
}
