// Helpers every unit test program may use: a private temporary directory and whole-file reads.
#pragma once
#include <stdlib.h>
#include <stdio.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace svk_test {

// A fresh directory under /tmp, removed with everything below it when the object goes.
// path() is empty when none could be made; fixtures assert on ok().
class TempDir {
public:
    explicit TempDir(const std::string &prefix = "svk_unit") {
        std::string tmpl = "/tmp/" + prefix + "_XXXXXX";
        if (mkdtemp(tmpl.data())) path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    bool ok() const { return !path_.empty(); }
    const std::string &path() const { return path_; }
    const char *c_str() const { return path_.c_str(); }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// The whole file, or "" when it cannot be read.
inline std::string slurp(const std::string &path) {
    std::string out;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    fclose(f);
    return out;
}

}  // namespace svk_test
