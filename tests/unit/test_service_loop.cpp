// The crash handler: a SIGSEGV of any cause, a stack overflow included, ends the process with
// status 99 and one line in the manager log.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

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
