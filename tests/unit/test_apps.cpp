// Pure rules of app management, as tables: names, manifests, argument splitting, the asset
// path rule, the autorun file's lines and the boot delay.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "app_list.h"
#include "app_ops.h"
#include "app_scan.h"
#include "apps.h"
#include "autorun.h"
#include "config.h"
#include "processes.h"
#include "processes.h"
#include "text.h"
#include "test_support.h"

// Letters, digits, "_" and "-" pass; a dot, blank, slash, newline or UTF-8 byte fails. The length
// limit lies between 47 bytes, accepted, and 48, refused.
TEST(AppName, Rule) {
    struct {
        const char *n;
        int ok;
    } cases[] = {
        {"a", 1},
        {"Clock_2-x", 1},
        {"", 0},
        {"a b", 0},
        {"a.b", 0},
        {"a/b", 0},
        {".x", 0},
        {"\xc3\xa9", 0},
        {"x\n", 0},
        {"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTU", 1},   // 47 bytes
        {"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUV", 0},  // 48 bytes
    };
    for (auto &c : cases) EXPECT_EQ(valid_name(c.n), c.ok) << c.n;
    EXPECT_EQ(valid_name(nullptr), 0);
}

// The "dir", "app" and "man" kinds follow g_apps_dir, while "run", "rapp", "log" and "pid" sit
// under /tmp/sarvik whatever g_apps_dir holds.
TEST(AppPaths, Kinds) {
    svk_copy(g_apps_dir, sizeof g_apps_dir, "/sd/apps");
    struct {
        const char *kind, *want;
    } cases[] = {
        {"dir", "/sd/apps/x"},        {"app", "/sd/apps/x/app"},     {"man", "/sd/apps/x/manifest"},
        {"run", "/tmp/sarvik/x"},     {"rapp", "/tmp/sarvik/x/app"}, {"log", "/tmp/sarvik/x.log"},
        {"pid", "/tmp/sarvik/x.pid"},
    };
    for (auto &c : cases) {
        char out[300];
        path_of(out, sizeof out, "x", c.kind);
        EXPECT_STREQ(out, c.want) << c.kind;
    }
    // An unknown kind returns 0 and does not write to the buffer at all.
    char out[300] = "untouched";
    EXPECT_EQ(path_of(out, sizeof out, "x", "nope"), 0);
    EXPECT_STREQ(out, "untouched");

    // The app named like the manager log keeps its own log apart.
    EXPECT_EQ(path_of(out, sizeof out, "manager", "log"), 1);
    EXPECT_STREQ(out, "/tmp/sarvik/manager.app.log");
}

// A 47-byte name is the longest valid_name accepts. With a directory of SVK_APPS_DIR_MAX bytes its
// manifest path still fits.
TEST(AppPaths, APathThatDoesNotFitIsNoPath) {
    std::string name(47, 'n');
    std::string longest(SVK_APPS_DIR_MAX, 'd');
    longest[0] = '/';
    svk_copy(g_apps_dir, sizeof g_apps_dir, longest.c_str());
    char out[SVK_PATH_LEN];
    EXPECT_EQ(path_of(out, sizeof out, name.c_str(), "man"), 1);
    EXPECT_EQ(std::string(out), longest + "/" + name + "/manifest");

    // One byte more, and the manifest path of a 47-byte name would be cut: a different file.
    svk_copy(g_apps_dir, sizeof g_apps_dir, (longest + "d").c_str());
    // Starting from "x" shows that a path too long empties the buffer, unlike an unknown kind,
    // which leaves it untouched.
    strcpy(out, "x");
    EXPECT_EQ(path_of(out, sizeof out, name.c_str(), "man"), 0);
    EXPECT_STREQ(out, "");
    // "app" is five bytes shorter than "manifest", so the same name and directory still produce a
    // complete path.
    EXPECT_EQ(path_of(out, sizeof out, name.c_str(), "app"), 1);  // a shorter kind still fits
    // g_apps_dir is global, so later tests get their directory back.
    svk_copy(g_apps_dir, sizeof g_apps_dir, "/sd/apps");
}

// CR, LF and the other bytes below 0x20 are removed and the string closes up; tab, DEL and high
// bytes stay.
TEST(StripControl, KeepsTabAndHighBytes) {
    char s[] =
        "a\tb\r\n\x01\x1f"
        "c\x7f\xc3\xa9";
    strip_control(s);
    EXPECT_STREQ(s, "a\tbc\x7f\xc3\xa9");
}

// Each test gets its own temporary directory as the apps directory, containing the app directory
// m.
class Manifest : public ::testing::Test {
protected:
    svk_test::TempDir root{"svk_unit_apps"};
    void SetUp() override {
        ASSERT_TRUE(root.ok());
        svk_copy(g_apps_dir, sizeof g_apps_dir, root.c_str());
        mkdir((root / "m").c_str(), 0755);
    }
    // The record starts zeroed with modes set to 1, the value the table expects whenever a
    // manifest leaves modes unchanged.
    app read(const std::string &text) {
        std::string p = root / "m/manifest";
        FILE *f = fopen(p.c_str(), "w");
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
        app a;
        memset(&a, 0, sizeof a);
        a.modes = 1;
        manifest_read("m", &a);
        return a;
    }
};

// Mode names map to bits, so "av,hdmi" gives 6, while an empty or unknown list leaves 1.
// background takes only an exact "1", and keys are case-sensitive with no leading blank. version
// keeps its first 15 bytes.
TEST_F(Manifest, Fields) {
    struct {
        std::string text;
        std::string desc, version, args;
        unsigned modes;
        int background;
    } cases[] = {
        {"", "", "", "", 1, 0},
        {"desc=Clock\nversion=2.1\nargs=-x 1\nmodes=av,hdmi\nbackground=1\n", "Clock", "2.1",
         "-x 1", 6, 1},
        {"desc=a\r\nbackground=1\r\n", "a", "", "", 1, 1},  // CRLF line ends
        {"background=1 \n", "", "", "", 1, 0},              // a blank after the 1
        {"background=true\n", "", "", "", 1, 0},
        {"desc=first\ndesc=second\n", "second", "", "", 1, 0},  // the last line wins
        {"# comment\n\nfoo=bar\n desc=x\nDesc=y\n", "", "", "", 1, 0},
        {"modes=\n", "", "", "", 1, 0},
        {"modes=foo,bar\n", "", "", "", 1, 0},
        {"desc=a\tb\n", "a\tb", "", "", 1, 0},
        {"version=0123456789abcdefXYZ\n", "", "0123456789abcde", "", 1, 0},
        {"desc=no line end", "no line end", "", "", 1, 0},
    };
    for (auto &c : cases) {
        app a = read(c.text);
        EXPECT_EQ(a.desc, c.desc) << c.text;
        EXPECT_EQ(a.version, c.version) << c.text;
        EXPECT_EQ(a.args, c.args) << c.text;
        EXPECT_EQ(a.modes, c.modes) << c.text;
        EXPECT_EQ(a.background, c.background) << c.text;
    }
}

TEST_F(Manifest, LongLineIsReadInPieces) {
    // The first 511-byte piece is "desc=" and 506 bytes, of which 95 are kept; the rest of
    // the line is examined as a line of its own and so sets the version.
    std::string text = "desc=" + std::string(506, 'd') + "version=7\n";
    app a = read(text);
    EXPECT_EQ(std::string(a.desc), std::string(95, 'd'));
    EXPECT_STREQ(a.version, "7");
}

// With no file to open, the record keeps every field it had, including non-default ones.
TEST_F(Manifest, MissingFileKeepsRecord) {
    app a;
    memset(&a, 0, sizeof a);
    strcpy(a.desc, "kept");
    a.modes = 5;
    manifest_read("nosuch", &a);
    EXPECT_STREQ(a.desc, "kept");
    EXPECT_EQ(a.modes, 5u);
}

// Runs of blanks separate tokens, with none made at either end, and only the first 8 are kept.
// Every byte outside the allowed set becomes "_", so "$(rm)" turns into "__rm_".
TEST(Args, SplitAndSanitise) {
    struct {
        const char *in;
        std::vector<std::string> want;
    } cases[] = {
        {"", {}},
        {"   ", {}},
        {"a  b", {"a", "b"}},
        {" lead trail ", {"lead", "trail"}},
        {"1 2 3 4 5 6 7 8 9 10", {"1", "2", "3", "4", "5", "6", "7", "8"}},
        {"$(rm) a;b `x` --k=v,w+1:/p.q", {"__rm_", "a_b", "_x_", "--k=v,w+1:/p.q"}},
        {"tab\there", {"tab_here"}},
    };
    for (auto &c : cases) {
        char buf[160];
        svk_copy(buf, sizeof buf, c.in);
        char *tok[8];
        int n = split_args(buf, tok, 8);
        std::vector<std::string> got(tok, tok + n);
        EXPECT_EQ(got, c.want) << c.in;
    }
}

// Each unsafe byte becomes one "_", so the two bytes of the UTF-8 letter become two underscores
// and the length is unchanged.
TEST(Args, SanitizeKeepsLength) {
    char s[] = "ok -_=./:,+ \xc3\xa9$";
    sanitize_arg_chars(s);
    EXPECT_STREQ(s, "ok -_=./:,+ ___");
}

// The cases fix the order of the checks: total length before components ("long159" fails as a
// component, "long160" on length), and components before depth. "app" and "manifest" are reserved
// only as the whole path. A temporary-file name is refused in any component only when a name part
// comes before the marker and two dot-separated numbers end the component.
TEST(AssetPath, Rule) {
    std::string c63(63, 'c'), c64(64, 'c');
    std::string long159 = std::string(159, 'a');
    std::string long160 = std::string(160, 'a');
    struct {
        std::string p;
        const char *want;
    } cases[] = {
        {"logo.png", nullptr},
        {"img/logo.png", nullptr},
        {"a/b/c/d.txt", nullptr},
        {"a/b/c/d/e.txt", "too deep"},
        {"a/b/c/d/", nullptr},              // a closing "/" adds no component
        {"a/b/c/d/../x", "dot component"},  // checks of a component come before depth
        {"", "empty path"},
        {long159, "bad path component"},  // one component of 159 bytes
        {long160, "path too long"},
        {"/etc/passwd", "absolute path or backslash"},
        {"a\\b", "absolute path or backslash"},
        {"app", "reserved name"},
        {"manifest", "reserved name"},
        {"sub/app", nullptr},
        {"app/x", nullptr},
        {"a//b", "bad path component"},
        {"../x", "dot component"},
        {"a/../../x", "dot component"},
        {"./x", "dot component"},
        {"a/.", "dot component"},
        {"a b", "bad character in path"},
        {"a%2fb", "bad character in path"},
        {"x\n", "bad character in path"},
        {c63, nullptr},
        {c64, "bad path component"},
        {"img/", nullptr},
        {".hidden", nullptr},
        {"...", nullptr},
        // Named like our own temporary files: hidden from the list and removed at start-up.
        {"data.tmp-dur.1.2", "reserved name"},
        {"sub.svk-new.12.3/a.txt", "reserved name"},
        {"a/b.tmp-dur.01.2", "reserved name"},
        {"tmp-dur.1.2", nullptr},
        {"a.tmp-dur.1", nullptr},
        {"a.tmp-dur.1.2.txt", nullptr},
        {"a.tmp-dur..2", nullptr},
    };
    for (auto &c : cases) {
        const char *got = valid_relpath(c.p.c_str());
        // A null expectation means the path must be accepted; on failure the reason given is
        // printed.
        if (!c.want) EXPECT_EQ(got, nullptr) << c.p << " -> " << (got ? got : "");
        else EXPECT_STREQ(got ? got : "(null)", c.want) << c.p;
    }
    // A null path is reported as empty rather than dereferenced.
    EXPECT_STREQ(valid_relpath(nullptr), "empty path");
}

// A line counts only when it is a valid app name once its LF or CRLF is cut off, and the name is
// left in the buffer. Comments, blank lines, surrounding blanks and dots are refused.
TEST(Autorun, LineRules) {
    struct {
        const char *line;
        int ok;
        const char *name;
    } cases[] = {
        {"clock\n", 1, "clock"},  {"clock\r\n", 1, "clock"},
        {"clock", 1, "clock"},    {"# SARVIK autorun apps\n", 0, nullptr},
        {"\n", 0, nullptr},       {"\r\n", 0, nullptr},
        {" clock\n", 0, nullptr}, {"clock \n", 0, nullptr},
        {"a.b\n", 0, nullptr},
    };
    for (auto &c : cases) {
        char buf[128];
        svk_copy(buf, sizeof buf, c.line);
        EXPECT_EQ(autorun_line_name(buf), c.ok) << c.line;
        if (c.name) EXPECT_STREQ(buf, c.name);
    }
}

// The default of 15 covers a missing, empty, non-numeric, negative, overflowing or over-120 value.
// A leading blank and trailing text are tolerated ("30s" gives 30), and 0 is kept.
TEST(Autorun, BootDelay) {
    struct {
        const char *text;
        int want;
    } cases[] = {
        {nullptr, 15},
        {"", 15},
        {"0\n", 0},
        {"7", 7},
        {"120", 120},
        {"121", 15},
        {"-1", 15},
        {"soon", 15},
        {"30s", 30},
        {" 5\n", 5},
        {"99999999999999999999", 15},
    };
    for (auto &c : cases) EXPECT_EQ(boot_delay_parse(c.text), c.want) << (c.text ? c.text : "null");
}
