// Crash-safe writes under failure: each system call of an operation is made to fail in turn by
// the preloaded fault injector (this program re-executes itself with it loaded), and the test
// checks what is left on disk, not only the outcome code.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "svk_durable.h"
#include "test_support.h"

namespace {

// --- the child side: one operation under the injector, its result as the exit status ------

using svk_test::slurp;

// Entries starting with '.' are skipped, which leaves only descriptor numbers. The descriptor
// opendir holds is counted too, but it is present in every call, so comparing two counts cancels
// it. The result is -1 when /proc cannot be opened.
int open_fd_count() {
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (!d) return -1;
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.') n++;
    closedir(d);
    return n;
}

// The inputs come from the environment because this runs in the re-executed copy before main. Exit
// codes 100 to 104 mark the harness's own failures and are kept apart from the operation results.
int child_op(const char *op) {
    const char *path = getenv("SVK_DUR_PATH");
    const char *src = getenv("SVK_DUR_SRC");
    std::string data = src ? slurp(src) : std::string();
    // The mode is parsed as octal, so the default "644" means 0644.
    int mode = (int)strtol(getenv("SVK_DUR_MODE") ? getenv("SVK_DUR_MODE") : "644", nullptr, 8);
    int prefill = atoi(getenv("SVK_DUR_PREFILL") ? getenv("SVK_DUR_PREFILL") : "0");
    // The prefilled files are empty and are named with the child's own pid and counters 1 to
    // prefill. They take exactly the names the write will try first.
    for (int i = 1; i <= prefill; i++) {
        char name[600];
        snprintf(name, sizeof name, "%s.tmp-dur.%ld.%d", path, (long)getpid(), i);
        FILE *f = fopen(name, "w");
        if (!f) return 100;
        fclose(f);
    }
    // Only the operation itself counts for the injector's rules.
    if (const char *arm = getenv("SVK_FAULT_ARM")) {
        FILE *f = fopen(arm, "w");
        if (!f) return 101;
        fclose(f);
    }
    // An exit status carries only 8 bits, so results are masked. A negative result arrives as 256
    // plus its value; for example, -1 arrives as 255.
    if (strcmp(op, "write") == 0)
        return write_file_durable_mode(path, data.data(), (long)data.size(), mode) & 0xff;
    if (strcmp(op, "mkdir") == 0) return mkdir_persist(path) & 0xff;
    if (strcmp(op, "sync_parent") == 0) return sync_parent_of(path) & 0xff;
    if (strcmp(op, "read") == 0) {
        // Bit 0: a buffer came back; bit 1: a descriptor was left open; bit 2: the buffer holds
        // exactly the expected bytes and the NUL behind them.
        int before = open_fd_count();
        // len is preset to -7, so the check below can tell whether read_whole wrote the length
        // even though it returned nothing.
        long len = -7;
        char *buf = read_whole(path, &len);
        int code = 0;
        if (buf) {
            code |= 1;
            // buf[len] is read only after the length has matched, and it must be the NUL behind
            // the data.
            if (len == (long)data.size() && memcmp(buf, data.data(), data.size()) == 0 &&
                buf[len] == 0)
                code |= 4;
            free(buf);
        } else if (len != -7) {
            code |= 8;  // the length was written although the read failed
        }
        // Both counts are taken in this process around the one call, so any difference is a
        // descriptor the read left open.
        if (open_fd_count() != before) code |= 2;
        return code;
    }
    return 102;
}

// This runs before main, so a re-executed child exits with the operation's result without starting
// any test. _exit skips static destructors and atexit handlers. In the parent SVK_DUR_CHILD is
// unset, so the tests run normally.
__attribute__((constructor)) void maybe_child() {
    if (const char *op = getenv("SVK_DUR_CHILD")) _exit(child_op(op));
}

// --- the test side ------------------------------------------------------------------------

struct TempDir : svk_test::TempDir {
    TempDir() : svk_test::TempDir("svk_durable") {}
};

// The result is a sorted set, so comparisons do not depend on readdir order. A directory that
// cannot be opened gives an empty set.
std::set<std::string> list_dir(const std::string &dir) {
    std::set<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (!d) return names;
    while (struct dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.insert(e->d_name);
    closedir(d);
    return names;
}

// ASSERT_NE inside a void helper returns only from put, so the calling test keeps running after a
// failed open.
void put(const std::string &path, const std::string &content) {
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);
}

// lstat makes a symlink count as existing even when it dangles or points outside.
bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::string replace_all(std::string s, const std::string &from, const std::string &to) {
    // The search resumes after the inserted text, so a replacement that contains the searched text
    // is not replaced again.
    for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
        s.replace(at, from.size(), to);
    return s;
}

// The injector: from the test environment, else the one built with this program.
const char *fault_lib() {
    // The environment variable takes precedence over the path built into the program.
    if (const char *p = getenv("SVK_FAULT_LIB")) return p;
#ifdef SVK_FAULT_LIB
    return SVK_FAULT_LIB;
#else
    return nullptr;
#endif
}

struct Child {
    int code = -1;    // exit status, or -1 when the child did not exit normally
    std::string log;  // faults the injector reports having injected
};

// Runs op in a fresh copy of this program with the injector loaded and rules in force.
Child run_child(const TempDir &work, const char *op, const std::string &path,
                const std::string &rules, const std::vector<std::string> &extra = {},
                const char *cwd = nullptr) {
    Child res;
    std::string log = work / "fault.log", arm = work / "fault.arm";
    // Both files are removed first, so nothing from the previous case is read back as this run's
    // log or is already present as the arm file.
    unlink(log.c_str());
    unlink(arm.c_str());
    // This list is the child's whole environment, so nothing else of the parent's environment
    // reaches it. Entries in extra are appended after the fixed ones.
    std::vector<std::string> env = {
        std::string("SVK_DUR_CHILD=") + op, "SVK_DUR_PATH=" + path, "SVK_FAULT_RULES=" + rules,
        "SVK_FAULT_LOG=" + log, "SVK_FAULT_ARM=" + arm, std::string("LD_PRELOAD=") + fault_lib(),
        // Under the address sanitizer the preloaded library comes before its runtime.
        "ASAN_OPTIONS=verify_asan_link_order=0"};
    env.insert(env.end(), extra.begin(), extra.end());
    // envp points into the strings held by env, which stay alive until execve has copied them.
    std::vector<char *> envp;
    for (auto &e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // execve of /proc/self/exe starts this same program afresh with the injector preloaded, and
    // its constructor then sees SVK_DUR_CHILD. 103 reports a failed chdir and 104 a failed execve.
    pid_t pid = fork();
    if (pid == 0) {
        if (cwd && chdir(cwd) != 0) _exit(103);
        char arg0[] = "svk_durable_child";
        char *argv[] = {arg0, nullptr};
        execve("/proc/self/exe", argv, envp.data());
        _exit(104);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    // If the child was killed by a signal, res.code stays -1.
    if (WIFEXITED(st)) res.code = WEXITSTATUS(st);
    res.log = slurp(log.c_str());
    return res;
}

// Every rule of rules must have fired at least once, or the case tested nothing.
void expect_fired(const std::string &rules, const std::string &log) {
    // Rules are separated by commas, and each rule's call name is the text before its first '@',
    // '%' or ':'. For example, "fsync%dir@/tmp/x:1:EIO" gives "fsync", which is looked for as
    // "fsync " in log lines such as "fsync / EIO". This proves that some fault on that call fired,
    // not that this particular rule did.
    size_t start = 0;
    while (start < rules.size()) {
        size_t end = rules.find(',', start);
        if (end == std::string::npos) end = rules.size();
        std::string rule = rules.substr(start, end - start);
        std::string call = rule.substr(0, rule.find_first_of("@%:"));
        EXPECT_NE(log.find(call + " "), std::string::npos) << "rule " << rule << " never fired";
        start = end + 1;
    }
}

class DurableFault : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP in SetUp skips the test body as well.
        if (!fault_lib()) GTEST_SKIP() << "the fault injector was not built";
        ASSERT_FALSE(dir.path().empty());
    }
    TempDir work;  // injector log and arm file
    TempDir dir;   // the directory the operations write in
};

std::string new_content() {
    std::string s;
    // The lines are added until at least 70000 bytes are built. Each line carries its number, so a
    // chunk written twice or in the wrong place changes the content.
    for (int i = 0; s.size() < 70000; i++) s += "line " + std::to_string(i) + " of the new file\n";
    return s;
}

// These are the child's exit statuses, after the & 0xff in child_op, that the expectations compare
// with.
const int FAILED = 255, UNCONFIRMED = 254;

TEST_F(DurableFault, WriteLeavesOldOrNewContentAndNoTemporaryFile) {
    const std::string old_text = "old content\n", fresh = new_content();
    put(work / "src", fresh);
    // The last two entries check the limit on temporary names: with 15 names taken the write still
    // succeeds, with 16 it fails. This matches WriteTriesSixteenNamesThenGivesUp.
    struct Case {
        const char *rules;
        int code;
        bool replaced;  // the target holds the new content afterwards
    } cases[] = {
        {"", 0, true},
        {"open%excl:1:EACCES", FAILED, false},
        {"open%excl:1:ENOSPC", FAILED, false},
        {"write:1:EIO", FAILED, false},
        {"write:1:=0", FAILED, false},                   // no progress: not an endless loop
        {"write:1:~100,write:2:ENOSPC", FAILED, false},  // fails after a partial write
        {"write:1:EINTR:3", 0, true},                    // interrupted writes are repeated
        {"write:1:~1000:*", 0, true},                    // short writes are continued
        {"fsync%reg:1:EIO", FAILED, false},
        {"close%reg:1:EIO", FAILED, false},
        {"rename:1:EXDEV", FAILED, false},
        // The renamed file's own flush is what writes its directory entry on vfat.
        {"fsync%reg:2:EIO", UNCONFIRMED, true},
        {"open%dir:1:EACCES", UNCONFIRMED, true},
        {"fsync%dir@{d}:1:EIO", UNCONFIRMED, true},
        {"fsync%dir@{d}:1:EINVAL", 0, true},  // falls back to flushing the file system
        {"fsync%dir:1:EINVAL,syncfs:1:EIO", UNCONFIRMED, true},
        {"open%excl:1:EEXIST:15", 0, true},
        {"open%excl:1:EEXIST:16", FAILED, false},
    };
    const std::string target = dir / "target.bin";
    for (const Case &c : cases) {
        // Each rule runs both with an existing target and with none, because a write that fails
        // must leave either the old file or no file.
        for (bool had_old : {true, false}) {
            SCOPED_TRACE(std::string(c.rules) + (had_old ? " (replacing)" : " (new file)"));
            unlink(target.c_str());
            if (had_old) put(target, old_text);
            // {d} is replaced by the directory's path, so the rule hits only the flush of that
            // directory.
            std::string rules = replace_all(c.rules, "{d}", dir.path());
            Child r = run_child(work, "write", target, rules, {"SVK_DUR_SRC=" + (work / "src")});
            EXPECT_EQ(r.code, c.code);
            // An empty rule string has nothing to fire.
            if (*c.rules) expect_fired(rules, r.log);
            if (c.replaced) EXPECT_EQ(slurp(target.c_str()), fresh);
            else if (had_old) EXPECT_EQ(slurp(target.c_str()), old_text);
            else EXPECT_FALSE(exists(target));
            bool present = c.replaced || had_old;
            // The directory must hold exactly the target or nothing at all, so any leftover
            // temporary file fails this comparison.
            EXPECT_EQ(list_dir(dir.path()),
                      present ? std::set<std::string>{"target.bin"} : std::set<std::string>{});
        }
    }
}

TEST_F(DurableFault, WriteTriesSixteenNamesThenGivesUp) {
    // Real files in the way, named as the child will name its candidates.
    const std::string target = dir / "auth";
    put(work / "src", "new\n");
    // 15 prefilled files leave the sixteenth candidate name free; 16 take every name.
    for (int prefill : {15, 16}) {
        SCOPED_TRACE(prefill);
        // The directory is emptied between rounds, so the files from the 15 round do not count
        // toward the 16 round.
        for (const std::string &n : list_dir(dir.path())) unlink((dir / n).c_str());
        put(target, "old\n");
        Child r = run_child(
            work, "write", target, "",
            {"SVK_DUR_SRC=" + (work / "src"), "SVK_DUR_PREFILL=" + std::to_string(prefill)});
        EXPECT_EQ(r.code, prefill == 16 ? FAILED : 0);
        EXPECT_EQ(slurp(target.c_str()), prefill == 16 ? "old\n" : "new\n");
        std::set<std::string> names = list_dir(dir.path());
        // This is the prefilled files plus "auth", onto which the new content was renamed when the
        // write succeeded.
        EXPECT_EQ(names.size(), (size_t)prefill + 1);  // the files in the way are left alone
        for (const std::string &n : names)
            if (n != "auth") EXPECT_TRUE(is_temp_name(n.c_str())) << n;
    }
}

TEST_F(DurableFault, PathWithoutSlashFlushesTheWorkingDirectory) {
    put(work / "src", "x");
    // The child's working directory is set to dir, so the relative name "plain.txt" is created
    // there.
    Child ok = run_child(work, "write", "plain.txt", "", {"SVK_DUR_SRC=" + (work / "src")},
                         dir.path().c_str());
    EXPECT_EQ(ok.code, 0);
    EXPECT_EQ(slurp((dir / "plain.txt").c_str()), "x");
    // The flush that fails is the one of the working directory itself.
    std::string rules = "fsync%dir@" + dir.path() + ":1:EIO";
    Child bad = run_child(work, "write", "plain.txt", rules, {"SVK_DUR_SRC=" + (work / "src")},
                          dir.path().c_str());
    EXPECT_EQ(bad.code, UNCONFIRMED);
    expect_fired(rules, bad.log);
    EXPECT_EQ(list_dir(dir.path()), std::set<std::string>{"plain.txt"});
}

TEST_F(DurableFault, ParentOfATopLevelNameIsTheRoot) {
    // The only directory flush hit is the one of "/", as the exact log shows.
    Child r = run_child(work, "sync_parent", "/svk-no-such-file", "fsync%dir:1:EIO");
    EXPECT_EQ(r.code, FAILED);
    EXPECT_EQ(r.log, "fsync / EIO\n");
    // Run here without the injector, the parent is flushed even though the named file does not
    // exist.
    EXPECT_EQ(sync_parent_of("/svk-no-such-file"), 0);
}

TEST_F(DurableFault, MkdirPersistFlushesTheDirectoryAndItsParent) {
    struct Case {
        const char *rules;
        bool existed;
        int code;
        bool dir_after;
    } cases[] = {
        {"", false, 0, true},
        {"", true, 0, true},
        {"mkdir:1:EACCES", false, FAILED, false},
        {"fsync%dir@{d}/sub:1:EIO", false, UNCONFIRMED, true},
        {"open%dir@{d}/sub:1:EACCES", false, UNCONFIRMED, true},
        {"fsync%dir:2:EIO", false, UNCONFIRMED, true},  // the parent's flush
        {"fsync%dir:2:EIO", true, UNCONFIRMED, true},   // flushes run for an existing one too
        {"fsync%dir:2:EINVAL", true, 0, true},
    };
    const std::string sub = dir / "sub";
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.rules) + (c.existed ? " (existing)" : " (new)"));
        // Each case starts without sub and creates it beforehand only when it should already
        // exist.
        rmdir(sub.c_str());
        if (c.existed) ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
        std::string rules = replace_all(c.rules, "{d}", dir.path());
        Child r = run_child(work, "mkdir", sub, rules);
        EXPECT_EQ(r.code, c.code);
        if (*c.rules) expect_fired(rules, r.log);
        struct stat st;
        // c.dir_after requires a directory, not just any file, to be at sub.
        EXPECT_EQ(stat(sub.c_str(), &st) == 0 && S_ISDIR(st.st_mode), c.dir_after);
    }
}

TEST_F(DurableFault, ReadWholeFailsCleanly) {
    const std::string fresh = new_content(), path = dir / "data";
    put(path, fresh);
    put(work / "src", fresh);
    struct Case {
        const char *rules;
        int code;  // bits: 1 buffer, 2 descriptor leaked, 4 content right, 8 length written
    } cases[] = {
        {"", 1 | 4},
        {"read:1:~1000:*", 1 | 4},      // short reads are continued
        {"read:1:~1000,read:2:=0", 0},  // the file ended early: it shrank after the size query
        {"read:1:EINTR", 0},
        {"lseek:1:EIO", 0},
        {"lseek:2:EIO", 0},
        {"open:1:EACCES", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rules);
        // SVK_DUR_SRC gives the child the bytes it expects to read back.
        Child r = run_child(work, "read", path, c.rules, {"SVK_DUR_SRC=" + (work / "src")});
        EXPECT_EQ(r.code, c.code);
        // These rules contain no {d}, so they are checked as written.
        if (*c.rules) expect_fired(c.rules, r.log);
    }
}

// --- without the injector -----------------------------------------------------------------

struct DurablePlain : public ::testing::Test {
    TempDir dir;
};

TEST_F(DurablePlain, ModeOfTheWrittenFileIsTheCallersUnderTheUmask) {
    const std::string path = dir / "f";
    struct Case {
        mode_t umask_, mode, expect;
    } cases[] = {{022, 0640, 0640}, {022, 0755, 0755}, {077, 0755, 0700}, {077, 0600, 0600}};
    for (const Case &c : cases) {
        put(path, "old");
        chmod(path.c_str(), 0644);
        // The umask is process-wide, so it is restored right after the call.
        mode_t saved = umask(c.umask_);
        EXPECT_EQ(write_file_durable_mode(path.c_str(), "new", 3, c.mode), DUR_OK);
        umask(saved);
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.expect) << std::oct << c.mode;
    }
}

TEST_F(DurablePlain, EmptyWriteLeavesAnEmptyFile) {
    const std::string path = dir / "f";
    put(path, "something");
    // A null buffer with length 0 is accepted, and no temporary file is left behind.
    EXPECT_EQ(write_file_durable_mode(path.c_str(), nullptr, 0, 0644), DUR_OK);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(list_dir(dir.path()), std::set<std::string>{"f"});
}

// A body written over many turns of the loop: the directory is held by descriptor, so moving
// it and planting a link in its place meanwhile neither redirects the write nor loses it, and
// a write given up leaves the old content.
TEST_F(DurablePlain, PiecewiseWriteStaysInTheDirectoryItWasOpenedIn) {
    ASSERT_EQ(mkdir((dir / "outside").c_str(), 0755), 0);
    // Baseline count: after each round every descriptor, including the one the object holds for
    // its directory, must be released by durable_finish or durable_drop.
    int fds = open_fd_count();
    for (bool finish : {true, false}) {
        SCOPED_TRACE(finish ? "finish" : "drop");
        const std::string app = dir / (finish ? "app1" : "app2");
        const std::string moved = app + ".moved";
        ASSERT_EQ(mkdir(app.c_str(), 0755), 0);
        put(app + "/f", "old");
        int d = open(app.c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(d, 0);
        durable_file f;
        ASSERT_EQ(durable_open_at(&f, d, "f", 0644), 0);
        close(d);  // the object keeps its own
        EXPECT_EQ(durable_append(&f, "ne", 2), 0);
        // After the rename, the old name becomes a symlink to the relative target "outside", which
        // resolves to dir/outside. A write that went by path would land there.
        ASSERT_EQ(rename(app.c_str(), moved.c_str()), 0);
        ASSERT_EQ(symlink("outside", app.c_str()), 0);
        EXPECT_EQ(durable_append(&f, "w", 1), 0);
        if (finish) EXPECT_EQ(durable_finish(&f), DUR_OK);
        else durable_drop(&f);
        EXPECT_EQ(slurp(moved + "/f"), finish ? "new" : "old");
        EXPECT_EQ(list_dir(moved), std::set<std::string>{"f"});
        EXPECT_EQ(list_dir(dir / "outside"), std::set<std::string>{});
        EXPECT_EQ(open_fd_count(), fds);
    }
}

TEST_F(DurablePlain, TemporaryNamesShareOneCounterAndAreNeverCut) {
    const std::string path = dir / "x";
    char a[560], b[560];
    int fa = open_unique_adjacent(path.c_str(), "tmp-dur", 0600, a, sizeof a);
    int fb = open_unique_adjacent(path.c_str(), "svk-new", 0600, b, sizeof b);
    ASSERT_GE(fa, 0);
    ASSERT_GE(fb, 0);
    close(fa);
    close(fb);
    std::string pre_a = path + ".tmp-dur." + std::to_string(getpid()) + ".";
    std::string pre_b = path + ".svk-new." + std::to_string(getpid()) + ".";
    ASSERT_EQ(std::string(a).rfind(pre_a, 0), 0u) << a;
    ASSERT_EQ(std::string(b).rfind(pre_b, 0), 0u) << b;
    // Both names draw on one counter even though their tags differ, so b's number is a's plus one.
    EXPECT_EQ(strtoul(b + pre_b.size(), nullptr, 10), strtoul(a + pre_a.size(), nullptr, 10) + 1);
    // A name that does not fit is refused rather than cut to some other file's name.
    char small[16];
    // Sixteen bytes cannot hold dir's path plus the suffix, so no file is created, as the count of
    // two below shows.
    EXPECT_EQ(open_unique_adjacent(path.c_str(), "tmp-dur", 0600, small, sizeof small), -1);
    EXPECT_EQ(list_dir(dir.path()).size(), 2u);
    // Any error but an existing name ends the search at once.
    EXPECT_EQ(open_unique_adjacent((dir / "missing/x").c_str(), "tmp-dur", 0600, a, sizeof a), -1);
}

TEST_F(DurablePlain, SmallHelpers) {
    // With a length of 0 or below, 0 is returned without using the descriptor, which is -1 here.
    // One byte on -1 fails.
    EXPECT_EQ(write_fd_all(-1, "x", 0), 0);
    EXPECT_EQ(write_fd_all(-1, "x", -3), 0);
    EXPECT_EQ(write_fd_all(-1, "x", 1), -1);
    EXPECT_EQ(sync_dir(dir.path().c_str()), 0);
    EXPECT_EQ(sync_dir((dir / "none").c_str()), -1);
    put(dir / "file", "x");
    EXPECT_EQ(sync_dir((dir / "file").c_str()), -1);
    EXPECT_EQ(sync_parent_of((dir / "file").c_str()), 0);
    EXPECT_EQ(sync_parent_of((dir / "none/file").c_str()), -1);
    // A 600-character path component makes the call return -1.
    EXPECT_EQ(sync_parent_of(("/" + std::string(600, 'a') + "/f").c_str()), -1);
    // A flush that fails still releases the descriptor.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // fsync on a pipe descriptor fails, so fsync_close returns -1. fcntl then shows the descriptor
    // was still closed.
    EXPECT_EQ(fsync_close(p[0]), -1);
    EXPECT_EQ(fcntl(p[0], F_GETFD), -1);
    close(p[1]);
    int fd = open((dir / "file").c_str(), O_RDONLY);
    EXPECT_EQ(fsync_close(fd), 0);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

TEST_F(DurablePlain, MkdirPersistOnWhatExists) {
    mode_t saved = umask(022);
    EXPECT_EQ(mkdir_persist((dir / "d").c_str()), DUR_OK);
    umask(saved);
    struct stat st;
    ASSERT_EQ(stat((dir / "d").c_str(), &st), 0);
    // 0755 under umask 022 equals 0777 with the 022 bits cleared.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(mkdir_persist((dir / "d").c_str()), DUR_OK);
    put(dir / "file", "x");
    // An existing non-directory at the path gives DUR_UNCONFIRMED, and the file's content is left
    // alone.
    EXPECT_EQ(mkdir_persist((dir / "file").c_str()), DUR_UNCONFIRMED);
    EXPECT_EQ(slurp((dir / "file").c_str()), "x");
    // A missing parent gives DUR_FAILED, and the parent is not created.
    EXPECT_EQ(mkdir_persist((dir / "no/parent").c_str()), DUR_FAILED);
    EXPECT_FALSE(exists(dir / "no"));
}

TEST_F(DurablePlain, ReadWholeLimitsAndEmptyFile) {
    // The limit is 8 MiB, 8388608 bytes. truncate makes files of exactly that size and one byte
    // more without writing data.
    const long max = 8L * 1024 * 1024;
    const std::string path = dir / "f";
    struct Case {
        long size;
        bool ok;
    } cases[] = {{0, true}, {5, true}, {max, true}, {max + 1, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        put(path, c.size == 5 ? "hello" : "");
        if (c.size != 5) ASSERT_EQ(truncate(path.c_str(), c.size), 0);
        int fds = open_fd_count();
        long len = -7;
        char *buf = read_whole(path.c_str(), &len);
        EXPECT_EQ(buf != nullptr, c.ok);
        EXPECT_EQ(open_fd_count(), fds);
        if (buf) {
            EXPECT_EQ(len, c.size);
            // Even an empty file returns a buffer, and its byte 0 is the NUL.
            EXPECT_EQ(buf[len], 0);
            if (c.size == 5) EXPECT_STREQ(buf, "hello");
            free(buf);
        } else {
            EXPECT_EQ(len, -7);
        }
    }
    long len = -7;
    EXPECT_EQ(read_whole((dir / "missing").c_str(), &len), nullptr);
    EXPECT_EQ(len, -7);
}

TEST_F(DurablePlain, QStat) {
    struct stat st;
    put(dir / "f", "x");
    EXPECT_EQ(q_stat((dir / "f").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(q_stat(dir.path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The 0xff fill shows that on failure q_stat sets st_mode and st_size to zero rather than
    // leaving them untouched.
    memset(&st, 0xff, sizeof st);
    EXPECT_EQ(q_stat((dir / "missing").c_str(), &st), -1);
    EXPECT_EQ(st.st_mode, 0u);
    EXPECT_EQ(st.st_size, 0);
}

TEST(DurableTempNames, OursAndLookAlikes) {
    struct Case {
        const char *name;
        bool ours;
    } cases[] = {
        {"app.tmp-dur.1234.1", true},
        {"manifest.json.svk-new.7.4294967295", true},
        {"run.sh.svk-new.99.12", true},
        {".hidden.tmp-dur.1.1", true},
        {"a.tmp-dur.x.1", false},
        {"a.tmp-dur.12", false},
        {"a.tmp-dur.1.2x", false},
        {"a.tmp-dur..2", false},
        {"a.tmp-dur.1.", false},
        {".tmp-dur.1.2", false},    // no target name
        {"a.tmp-dur.01.2", false},  // we never write leading zeros
        {"a.tmp-dur.1.42949672950", false},
        {"a.TMP-DUR.1.2", false},
        {"a.tmp-new.1.2", false},
        {"a.tmp-dur.1.2.3", false},
        {"atmp-dur.1.2", false},
        {"photo.jpg", false},
        {"", false},
    };
    for (const Case &c : cases) EXPECT_EQ(is_temp_name(c.name) != 0, c.ours) << c.name;
}

TEST_F(DurablePlain, RemoveStaleTempsKeepsEverythingElse) {
    auto mk = [&](const std::string &rel) { put(dir / rel, "x"); };
    // A depth of 6 counts dir itself as level 1, so app/a/b/c/d is the deepest directory scanned.
    for (const char *d : {"app", "app/a", "app/a/b", "app/a/b/c", "app/a/b/c/d", "app/a/b/c/d/e",
                          "dir.tmp-dur.1.2"})
        ASSERT_EQ(mkdir((dir / d).c_str(), 0700), 0);
    TempDir outside;
    mk("top.tmp-dur.5.1");
    mk("top");
    mk("a.tmp-dur.x.1");
    mk("a.tmp-dur.12");
    mk("app/app.tmp-dur.77.3");
    mk("app/manifest.svk-new.77.4");
    mk("app/a/b/c/d/deep.tmp-dur.1.1");      // sixth level
    mk("app/a/b/c/d/e/deeper.tmp-dur.1.1");  // seventh level
    mk("dir.tmp-dur.1.2/inner.tmp-dur.1.1");
    put(outside / "linked.tmp-dur.1.1", "x");
    // Temporary-looking files reached only through a directory symlink, and a symlink that itself
    // has a temporary name, must survive.
    ASSERT_EQ(symlink(outside.c_str(), (dir / "app/link").c_str()), 0);
    ASSERT_EQ(symlink((dir / "top").c_str(), (dir / "sym.tmp-dur.1.1").c_str()), 0);

    // Five are removed: the two in app, the top-level one, the one at the sixth level, and the one
    // inside a directory that is itself named like a temporary. The malformed names are kept, the
    // directory itself is kept, and the seventh level is never reached.
    EXPECT_EQ(remove_stale_temps(dir.path().c_str(), 6), 5);
    for (const char *gone : {"top.tmp-dur.5.1", "app/app.tmp-dur.77.3", "app/manifest.svk-new.77.4",
                             "app/a/b/c/d/deep.tmp-dur.1.1", "dir.tmp-dur.1.2/inner.tmp-dur.1.1"})
        EXPECT_FALSE(exists(dir / gone)) << gone;
    for (const char *kept :
         {"top", "a.tmp-dur.x.1", "a.tmp-dur.12", "dir.tmp-dur.1.2",
          "app/a/b/c/d/e/deeper.tmp-dur.1.1", "app/link/linked.tmp-dur.1.1", "sym.tmp-dur.1.1"})
        EXPECT_TRUE(exists(dir / kept)) << kept;
    EXPECT_EQ(slurp((dir / "top").c_str()), "x");

    // Depth 1 is the directory alone.
    mk("top.tmp-dur.5.2");
    mk("app/app.tmp-dur.77.5");
    // Only top.tmp-dur.5.2 is removed. A missing directory below gives 0.
    EXPECT_EQ(remove_stale_temps(dir.path().c_str(), 1), 1);
    EXPECT_TRUE(exists(dir / "app/app.tmp-dur.77.5"));
    EXPECT_EQ(remove_stale_temps((dir / "missing").c_str(), 3), 0);
}

TEST_F(DurablePlain, RemoveStaleTempsOfOneTarget) {
    for (const char *n : {"run.sh.svk-new.4.1", "run.sh.tmp-dur.4.2", "run.shx.svk-new.4.3",
                          "run.sh.old.svk-new.4.4", "other.tmp-dur.4.5", "run.sh"})
        put(dir / n, "x");
    // With a target name given, only that target's own temporary files go: run.sh.svk-new.4.1 and
    // run.sh.tmp-dur.4.2. run.shx and run.sh.old are other targets.
    EXPECT_EQ(remove_stale_temps(dir.path().c_str(), 1, "run.sh"), 2);
    EXPECT_EQ(list_dir(dir.path()),
              (std::set<std::string>{"run.shx.svk-new.4.3", "run.sh.old.svk-new.4.4",
                                     "other.tmp-dur.4.5", "run.sh"}));
}

}  // namespace
