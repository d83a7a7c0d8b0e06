// The manifest and autorun readers (fed real files) and the asset path rule. The first byte
// picks the reader; the rest is the input.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "app_list.h"
#include "app_ops.h"
#include "app_scan.h"
#include "apps.h"
#include "autorun.h"
#include "config.h"
#include "processes.h"
#include "text.h"

// The manager log is not part of what is fuzzed here.
void qlog(const char *, ...) {}

// A failed property aborts the process, which the fuzzer records as a crash for the current input;
// nothing is printed.
static void check(bool ok) {
    if (!ok) abort();
}

// The temporary directory made once at start-up; both readers' files live beneath it, and
// remove_root deletes it at exit.
static std::string root;

// Rewrites the whole file on each run, so one input never sees another's contents; binary mode
// keeps NUL and CR bytes as they are.
static void write_file(const std::string &path, const std::string &data) {
    FILE *f = fopen(path.c_str(), "wb");
    check(f != nullptr);
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
}

// A field passes only when a NUL falls inside its size and every byte before it is a tab or 0x20
// and above, so bytes from 0x7f up pass as well.
static void check_text(const char *s, size_t size) {
    size_t n = strnlen(s, size);
    check(n < size);
    for (size_t i = 0; i < n; i++) {
        unsigned char c = (unsigned char)s[i];
        check(c >= 0x20 || c == '\t');
    }
}

static void fuzz_manifest(const std::string &in) {
    write_file(root + "/apps/m/manifest", in);
    app a;
    // Filling with 0xAA marks every field the reader is meant to leave alone, so a stray write
    // into pid or own shows up in the last check.
    memset(&a, 0xAA, sizeof a);
    a.modes = 1;
    a.background = 0;
    // The text fields start empty so that check_text finds a terminator even when the manifest
    // sets none of them.
    a.desc[0] = a.version[0] = a.args[0] = 0;
    manifest_read("m", &a);
    check_text(a.desc, sizeof a.desc);
    check_text(a.version, sizeof a.version);
    check_text(a.args, sizeof a.args);
    check(a.modes >= 1 && a.modes <= 7);
    check(a.background == 0 || a.background == 1);
    // Fields the manifest does not name stay as they were.
    check(a.pid == (pid_t)0xAAAAAAAA && a.own == (int)0xAAAAAAAA);
}

static void fuzz_autorun(const std::string &in) {
    write_file(root + "/data/autorun", in);
    static const char *names[] = {"one", "two", "a-b_C9"};
    // napps and apps are the globals the loader walks. Each flag starts at 1, so a flag the loader
    // leaves set fails the check below unless the input names that app.
    napps = 3;
    for (int i = 0; i < 3; i++) {
        memset(&apps[i], 0, sizeof apps[i]);
        strcpy(apps[i].name, names[i]);
        apps[i].autorun = 1;
    }
    autorun_load();
    for (int i = 0; i < 3; i++) {
        check(apps[i].autorun == 0 || apps[i].autorun == 1);
        // A flag is set only by a line that names the app.
        if (apps[i].autorun) check(in.find(names[i]) != std::string::npos);
    }
    // Emptying the list again keeps these three apps from lingering after this input.
    napps = 0;
}

// The bytes an accepted path component may contain.
static bool path_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

static void fuzz_relpath(const std::string &in) {
    // Cuts at the first NUL so that p is exactly the C string valid_relpath sees.
    std::string p = in.substr(0, strlen(in.c_str()));
    const char *why = valid_relpath(p.c_str());
    // A refusal carries its reason and needs no further check; only accepted paths are verified.
    if (why) return;
    // An accepted path stays inside the app directory and is not one of its own files.
    check(!p.empty() && p.size() < 160 && p[0] != '/');
    check(p != "app" && p != "manifest");
    int comps = 0;
    size_t start = 0;
    // Splits on "/". A closing slash ends the loop without an empty component: "a/b/" yields "a"
    // and "b", with start reaching the size. An inner "//" yields an empty component, which the
    // check rejects.
    while (start < p.size()) {
        size_t slash = p.find('/', start);
        std::string c =
            p.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        check(!c.empty() && c.size() <= 63 && c != "." && c != "..");
        for (char ch : c) check(path_byte(ch));
        comps++;
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    check(comps >= 1 && comps <= 4);
}

static void remove_root(void) {
    // Files go first and then the directories, innermost first, because rmdir only removes empty
    // ones; the empty suffix removes root itself.
    for (const char *f : {"/apps/m/manifest", "/data/autorun"}) unlink((root + f).c_str());
    for (const char *d : {"/apps/m", "/apps", "/data", ""}) rmdir((root + d).c_str());
}

// Builds apps/m and data under a fresh directory and points g_apps_dir and g_data_dir there, so
// the readers find the files that write_file puts in place.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    char tmpl[] = "/tmp/svk_fuzz_apps_XXXXXX";
    check(mkdtemp(tmpl) != nullptr);
    root = tmpl;
    atexit(remove_root);
    check(mkdir((root + "/apps").c_str(), 0700) == 0);
    check(mkdir((root + "/apps/m").c_str(), 0700) == 0);
    check(mkdir((root + "/data").c_str(), 0700) == 0);
    svk_copy(g_apps_dir, sizeof g_apps_dir, (root + "/apps").c_str());
    svk_copy(g_data_dir, sizeof g_data_dir, (root + "/data").c_str());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // An empty input has no selector byte.
    if (size < 1) return 0;
    std::string in((const char *)data + 1, size - 1);
    // The first byte picks the reader by its remainder: 0x05, for example, gives 2, which selects
    // the path rule.
    switch (data[0] % 3) {
    case 0: fuzz_manifest(in); break;
    case 1: fuzz_autorun(in); break;
    default: fuzz_relpath(in); break;
    }
    return 0;
}
