// The pin line rules and the rewrite of the boot hook script.
#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "boot_hook.h"
#include "config.h"
#include "text.h"
#include "test_support.h"

// Two different valid pins of 64 lower-case hex digits. Tests write one and ask for the other, so
// a rewrite shows in the file's bytes.
static const std::string HEX_A(64, 'a');
static const std::string HEX_B = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// One input for hook_find_pin. A null error means the script must be accepted, and digits_at is
// then the offset of the first pin digit.
struct PinCase {
    const char *what;
    std::string script;
    const char *error;  // null: accepted
    long digits_at;
};

TEST(HookFindPin, Rules) {
    const std::string line = "    want=" + HEX_B;
    std::string with_nul = std::string("a\0b\n", 4) + line + "\n";
    // Expected offsets are the prefix length plus 9, the four spaces and "want=". For example,
    // "#!/bin/sh\n" is 10 bytes, so its digits start at 19. The pin line is found as the substring
    // "    want=", so five spaces still match at offset 1, while three spaces or a tab do not. The
    // quoted case is 62 digits plus two quotes, 64 bytes, so it passes the length rule and fails
    // the hex rule.
    const PinCase cases[] = {
        {"plain line", "#!/bin/sh\n" + line + "\n", nullptr, 10 + 9},
        {"last line without newline", "x\n" + line, nullptr, 2 + 9},
        {"only the line", line, nullptr, 9},
        {"carriage return makes 74 bytes", "x\n" + line + "\r\n",
         "hook pin line has unexpected length", 0},
        {"upper-case pin", "    want=" + std::string(64, 'A') + "\n",
         "hook pin is not a sha256 hex", 0},
        {"one upper-case digit", "    want=" + HEX_B.substr(0, 63) + "F\n",
         "hook pin is not a sha256 hex", 0},
        {"non-hex letter", "    want=" + HEX_B.substr(0, 10) + "g" + HEX_B.substr(11) + "\n",
         "hook pin is not a sha256 hex", 0},
        {"63 digits", "    want=" + HEX_B.substr(0, 63) + "\n",
         "hook pin line has unexpected length", 0},
        {"65 digits", "    want=" + HEX_B + "0\n", "hook pin line has unexpected length", 0},
        {"trailing blank", line + " \n", "hook pin line has unexpected length", 0},
        {"quoted pin", "    want=\"" + HEX_B.substr(0, 62) + "\"\n", "hook pin is not a sha256 hex",
         0},
        {"no pin line", "#!/bin/sh\nexit 0\n", "hook pin line missing from run.sh", 0},
        {"three spaces", "   want=" + HEX_B + "\n", "hook pin line missing from run.sh", 0},
        {"tab instead of spaces", "\twant=" + HEX_B + "\n", "hook pin line missing from run.sh", 0},
        {"empty script", "", "hook pin line missing from run.sh", 0},
        // Only the first occurrence counts, wherever it stands.
        {"first occurrence is bad", "    want=x\n" + line + "\n",
         "hook pin line has unexpected length", 0},
        {"first occurrence mid-line", "echo    want=" + HEX_A + "\n" + line + "\n", nullptr, 4 + 9},
        {"five spaces", " " + line + "\n", nullptr, 1 + 9},
        {"NUL byte before the line", with_nul, nullptr, 4 + 9},
    };
    for (const PinCase &c : cases) {
        long at = -1;
        // at starts at -1, so an accepted case that never stored an offset fails the comparison.
        // The size is passed explicitly, which lets the search run past the NUL in with_nul.
        const char *err = hook_find_pin(c.script.data(), (long)c.script.size(), &at);
        if (c.error) {
            EXPECT_STREQ(err, c.error) << c.what;
        } else {
            EXPECT_EQ(err, nullptr) << c.what << ": " << err;
            EXPECT_EQ(at, c.digits_at) << c.what;
        }
    }
}

// Returns "<missing>" when the file cannot be opened, so a content comparison fails instead of
// crashing. It reads in binary mode, so CR bytes stay intact.
static std::string read_file(const std::string &p) {
    std::string s;
    FILE *f = fopen(p.c_str(), "rb");
    if (!f) return "<missing>";
    char b[4096];
    size_t n;
    while ((n = fread(b, 1, sizeof b, f)) > 0) s.append(b, n);
    fclose(f);
    return s;
}

// Unlinking first forces a fresh file. The chmod afterwards sets the exact bits despite the 077
// umask the fixture installs. The ASSERT_NE returns only from this helper, not from the calling
// test.
static void write_file(const std::string &p, const std::string &s, mode_t mode) {
    unlink(p.c_str());
    FILE *f = fopen(p.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(s.data(), 1, s.size(), f);
    fclose(f);
    chmod(p.c_str(), mode);
}

// Each test gets its own temp dir, and run.sh there is the script that hook_update_pin rewrites.
class HookUpdate : public ::testing::Test {
protected:
    svk_test::TempDir tmp{"svk_hook"};
    std::string dir, script;
    mode_t old_umask = 0;
    void SetUp() override {
        ASSERT_TRUE(tmp.ok());
        dir = tmp.path();
        script = dir + "/run.sh";
        // svk_copy places the script path into g_run_sh before any call to hook_update_pin.
        ASSERT_TRUE(svk_copy(g_run_sh, sizeof g_run_sh, script.c_str()));
        old_umask = umask(077);  // as the daemon runs
        // The shell override is reset in both SetUp and TearDown, so a fake shell set by one test
        // never reaches the next.
        hook_set_shell_for_test(nullptr);
    }
    void TearDown() override {
        umask(old_umask);
        hook_set_shell_for_test(nullptr);
    }
    // Lists the temp dir without "." and "..". Tests use it to prove that no staged file is left
    // behind.
    std::vector<std::string> entries() {
        std::vector<std::string> out;
        DIR *d = opendir(dir.c_str());
        while (dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) out.push_back(e->d_name);
        closedir(d);
        return out;
    }
    // Builds a minimal script whose pin line is four spaces, "want=" and the given rest, followed
    // by tail.
    static std::string hook(const std::string &pin_line_rest, const std::string &tail = "") {
        return "#!/bin/sh\n# boot hook\nsvk_pin() {\n    want=" + pin_line_rest + "\n}\n" + tail;
    }
};

TEST_F(HookUpdate, RewritesOnlyTheDigitsAndKeepsThePermissionBits) {
    const mode_t modes[] = {0755, 0700, 0640, 0775};
    for (mode_t mode : modes) {
        // The tail ends in "\r\n" and reads $want, so the test shows that only the 64 digits
        // change and the other bytes stay as they are.
        std::string before = hook(HEX_A, "svk_pin\n[ \"$want\" = x ] && exit 1\nexit 0\r\n");
        write_file(script, before, mode);
        // Starts non-zero so the check proves that hook_update_pin stores 0 on success.
        int renamed = 7;
        EXPECT_EQ(hook_update_pin(HEX_B.c_str(), &renamed), nullptr);
        EXPECT_EQ(renamed, 0);
        std::string after = before;
        after.replace(after.find(HEX_A), 64, HEX_B);
        EXPECT_EQ(read_file(script), after);
        struct stat st;
        ASSERT_EQ(stat(script.c_str(), &st), 0);
        // Masking with 07777 also compares the setuid, setgid and sticky bits, not only rwx.
        EXPECT_EQ(st.st_mode & 07777, mode) << std::oct << mode;
        EXPECT_EQ(entries(), std::vector<std::string>{"run.sh"});
    }
}

// Even when the requested pin equals the current one, the file is replaced rather than left in
// place.
TEST_F(HookUpdate, LastLineWithoutNewlineAndSameHashStillRewrites) {
    std::string before = "#!/bin/sh\n    want=" + HEX_B;
    write_file(script, before, 0755);
    struct stat st1, st2;
    ASSERT_EQ(stat(script.c_str(), &st1), 0);
    EXPECT_EQ(hook_update_pin(HEX_B.c_str(), nullptr), nullptr);
    ASSERT_EQ(stat(script.c_str(), &st2), 0);
    EXPECT_NE(st1.st_ino, st2.st_ino);  // a new file was moved into place
    EXPECT_EQ(read_file(script), before);
}

TEST_F(HookUpdate, RefusalsLeaveTheScriptAndNoStagedFile) {
    struct Case {
        const char *what;
        std::string script;
        const char *error;
    } cases[] = {
        {"carriage return", hook(HEX_A + "\r"), "hook pin line has unexpected length"},
        {"upper-case pin", hook(std::string(64, 'C')), "hook pin is not a sha256 hex"},
        {"no pin line", "#!/bin/sh\nwant=" + HEX_A + "\n", "hook pin line missing from run.sh"},
        {"syntax error", hook(HEX_A, "if then fi (\n"), "new run.sh fails sh -n (syntax)"},
    };
    for (const Case &c : cases) {
        write_file(script, c.script, 0755);
        // Starts non-zero so the check proves that refusals also store 0.
        int renamed = 5;
        EXPECT_STREQ(hook_update_pin(HEX_B.c_str(), &renamed), c.error) << c.what;
        EXPECT_EQ(renamed, 0) << c.what;
        EXPECT_EQ(read_file(script), c.script) << c.what;
        EXPECT_EQ(entries(), std::vector<std::string>{"run.sh"}) << c.what;
    }
    // With the script gone, the read fails first and nothing is created in the directory.
    unlink(script.c_str());
    EXPECT_STREQ(hook_update_pin(HEX_B.c_str(), nullptr), "cannot read run.sh");
    EXPECT_TRUE(entries().empty());
}

TEST_F(HookUpdate, AShellThatCannotRunFailsTheCheck) {
    std::string before = hook(HEX_A);
    std::string not_exec = dir + "/not-exec";
    write_file(not_exec, "#!/bin/sh\nexit 0\n", 0644);
    std::string killed = dir + "/killed";
    write_file(killed, "#!/bin/sh\nkill -9 $$\n", 0755);
    // Four shells that cannot report success: a missing path, a file without exec bits, one that
    // kills itself with SIGKILL, and one that exits non-zero. All four are reported as the syntax
    // failure.
    const std::string shells[] = {dir + "/no-such-shell", not_exec, killed, "/bin/false"};
    for (const std::string &sh : shells) {
        write_file(script, before, 0755);
        hook_set_shell_for_test(sh.c_str());
        EXPECT_STREQ(hook_update_pin(HEX_B.c_str(), nullptr), "new run.sh fails sh -n (syntax)")
            << sh;
        EXPECT_EQ(read_file(script), before) << sh;
        std::vector<std::string> left = entries();
        EXPECT_EQ(left.size(), 3u) << sh;  // run.sh and the two fake shells only
        // No entry may carry "svk-new" in its name, so a staged copy is cleaned up even when the
        // shell never ran.
        for (const std::string &e : left) EXPECT_EQ(e.find("svk-new"), std::string::npos) << e;
    }
}

// A reaper that collects every exited child, as the manager's does: the check must still get
// its shell's status, and the child signal must reach the reaper once the check is over.
static volatile sig_atomic_t reaped;
// Loops with WNOHANG because one SIGCHLD may stand for several exited children. Each child it
// collects is counted.
static void reap_all(int) {
    while (waitpid(-1, nullptr, WNOHANG) > 0) reaped = reaped + 1;
}

TEST_F(HookUpdate, TheReaperCannotTakeTheShellsStatus) {
    struct sigaction sa, old;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = reap_all;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    // SA_RESTART keeps the reaper from turning the check's own system calls into EINTR failures.
    // The five runs give the reaper repeated chances to race the check.
    ASSERT_EQ(sigaction(SIGCHLD, &sa, &old), 0);
    reaped = 0;
    for (int i = 0; i < 5; i++) {
        write_file(script, hook(HEX_A), 0755);
        EXPECT_EQ(hook_update_pin(HEX_B.c_str(), nullptr), nullptr);
    }
    sigset_t now;
    sigprocmask(SIG_SETMASK, nullptr, &now);
    EXPECT_FALSE(sigismember(&now, SIGCHLD));  // the mask is restored
    sigaction(SIGCHLD, &old, nullptr);
    EXPECT_EQ(reaped, 0);  // every status was taken by the check itself
}

// Failures of the process calls around the syntax check, which no file fault can produce.
static int fail_mask(int how, const sigset_t *set, sigset_t *old) {
    // Only the blocking call fails. Restoring and querying the mask still go to the real
    // sigprocmask, so the test can see that SIGCHLD ends up unblocked.
    if (how == SIG_BLOCK) {
        errno = EINVAL;
        return -1;
    }
    return sigprocmask(how, set, old);
}
static pid_t fail_fork(void) {
    errno = EAGAIN;
    return -1;
}
static pid_t lose_wait(pid_t pid, int *status, int options) {
    // The real waitpid collects the child, so no zombie is left. The returned ECHILD is what the
    // check sees when a reaper took the status first.
    waitpid(pid, status, options);  // reap it for real, then report what a stolen status gives
    errno = ECHILD;
    return -1;
}
// Counts calls: the first three get EINTR and the fourth waits for real. That is why the success
// case expects 4.
static pid_t eintr_count;
static pid_t eintr_wait(pid_t pid, int *status, int options) {
    if (eintr_count++ < 3) {
        errno = EINTR;
        return -1;
    }
    return waitpid(pid, status, options);
}

TEST_F(HookUpdate, ProcessCallFailures) {
    struct Case {
        // The three process calls used around sh -n are given in order: mask, fork, wait.
        hook_proc_calls calls;
        const char *error;
    } cases[] = {
        {{fail_mask, fork, waitpid}, "cannot block SIGCHLD for sh -n"},
        {{sigprocmask, fail_fork, waitpid}, "sh -n fork failed"},
        {{sigprocmask, fork, lose_wait}, "sh -n wait failed"},
        {{sigprocmask, fork, eintr_wait}, nullptr},  // an interrupted wait is repeated
    };
    for (const Case &c : cases) {
        std::string before = hook(HEX_A);
        write_file(script, before, 0755);
        // Reset for every case, since only the eintr_wait case reads the counter.
        eintr_count = 0;
        hook_set_proc_calls_for_test(&c.calls);
        int renamed = 3;
        const char *err = hook_update_pin(HEX_B.c_str(), &renamed);
        // Restored straight after the call, so the next cases and TearDown use the real process
        // calls.
        hook_set_proc_calls_for_test(nullptr);
        EXPECT_EQ(renamed, 0);
        if (c.error) {
            EXPECT_STREQ(err, c.error);
            EXPECT_EQ(read_file(script), before);
        } else {
            EXPECT_EQ(err, nullptr) << err;
            EXPECT_EQ(eintr_count, 4);
            EXPECT_NE(read_file(script).find(HEX_B), std::string::npos);
        }
        // Whether the check fails or succeeds, the staged file is gone and run.sh remains as the
        // only entry.
        EXPECT_EQ(entries(), std::vector<std::string>{"run.sh"});
        sigset_t now;
        sigprocmask(SIG_SETMASK, nullptr, &now);
        // SIGCHLD must be unblocked in every case, including the one where blocking it failed.
        EXPECT_FALSE(sigismember(&now, SIGCHLD)) << (c.error ? c.error : "ok");
    }
}
