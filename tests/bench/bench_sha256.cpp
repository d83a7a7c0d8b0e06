// The hash unit against OpenSSL's libcrypto on this machine: SHA-256 throughput on 32 MiB and
// PBKDF2-HMAC-SHA-256 with 50000 iterations and a 16-byte salt (what a password check costs).
//
// The goggles have no hash instructions, so the fair reference is OpenSSL without its SHA
// extension code. libcrypto reads OPENSSL_ia32cap once, when it is loaded, so the program runs
// itself again once per CPU-feature mask and prints the ratios of all runs side by side:
//   - SHA masked    OPENSSL_ia32cap=":~0x20000000" (the reference for PBKDF2's goal)
//   - unmasked      whatever this CPU offers (SHA-NI on recent x86)
//   - integer only  SSSE3, AVX, AVX2 and SHA masked too: OpenSSL's plain integer code (the
//                   reference for the throughput goal)
// In each run ours and OpenSSL's are measured in the same process, interleaved, three rounds;
// the best round of each counts (the machine may be shared).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "sha256.h"

namespace {

const size_t k_data_len = 32u << 20;
const unsigned long k_iter = 50000;
const char k_pass[] = "correct horse battery staple";
const uint8_t k_salt[16] = {0x9e, 0x21, 0x57, 0x03, 0xc4, 0x7a, 0x1b, 0xe8,
                            0x66, 0x0f, 0xd2, 0x35, 0x88, 0x4c, 0xa9, 0x10};
const int k_rounds = 3;

const char *k_child_env = "SVK_SHA_BENCH_FD";

struct Mask {
    const char *label;
    const char *ia32cap;  // null: leave OpenSSL's detection alone
};
const Mask k_masks[] = {
    {"SHA masked", ":~0x20000000"},
    {"unmasked", nullptr},
    {"integer only", "~0x1000020000000000:~0x20000020"},
};
// The goggles' core has neither hash instructions nor a vector unit the hash could use.
const size_t k_integer_only = 2;

std::vector<uint8_t> &data() {
    static std::vector<uint8_t> d = [] {
        std::vector<uint8_t> v(k_data_len);
        uint32_t x = 0x12345678;
        for (auto &b : v) {
            x = x * 1664525u + 1013904223u;
            b = (uint8_t)(x >> 24);
        }
        return v;
    }();
    return d;
}

void bm_ours_sha(benchmark::State &st) {
    uint8_t d[32];
    for (auto _ : st) {
        sha256(data().data(), data().size(), d);
        benchmark::DoNotOptimize(d);
    }
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)k_data_len);
}

void bm_ossl_sha(benchmark::State &st) {
    uint8_t d[32];
    unsigned int n = 0;
    for (auto _ : st) {
        EVP_Digest(data().data(), data().size(), d, &n, EVP_sha256(), nullptr);
        benchmark::DoNotOptimize(d);
    }
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)k_data_len);
}

void bm_ours_pbkdf2(benchmark::State &st) {
    uint8_t d[32];
    for (auto _ : st) {
        pbkdf2_hmac_sha256(k_pass, strlen(k_pass), k_salt, sizeof k_salt, k_iter, d);
        benchmark::DoNotOptimize(d);
    }
}

void bm_ossl_pbkdf2(benchmark::State &st) {
    uint8_t d[32];
    for (auto _ : st) {
        PKCS5_PBKDF2_HMAC(k_pass, (int)strlen(k_pass), k_salt, sizeof k_salt, (int)k_iter,
                          EVP_sha256(), 32, d);
        benchmark::DoNotOptimize(d);
    }
}

// Keeps the best CPU time per iteration of each benchmark family (name before the "/").
class BestOf : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> best_ns;
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs) {
            if (r.error_occurred || r.iterations == 0) continue;
            std::string name = r.benchmark_name();
            name = name.substr(0, name.find('/'));
            double ns = r.GetAdjustedCPUTime() * (r.time_unit == benchmark::kMillisecond   ? 1e6
                                                  : r.time_unit == benchmark::kMicrosecond ? 1e3
                                                  : r.time_unit == benchmark::kSecond      ? 1e9
                                                                                           : 1.0);
            auto it = best_ns.find(name);
            if (it == best_ns.end() || ns < it->second) best_ns[name] = ns;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

// Both implementations must agree before their speed means anything.
bool same_results() {
    uint8_t a[32], b[32];
    unsigned int n = 0;
    sha256(data().data(), 1000003, a);
    EVP_Digest(data().data(), 1000003, b, &n, EVP_sha256(), nullptr);
    if (memcmp(a, b, 32) != 0) return false;
    pbkdf2_hmac_sha256(k_pass, strlen(k_pass), k_salt, sizeof k_salt, 1000, a);
    PKCS5_PBKDF2_HMAC(k_pass, (int)strlen(k_pass), k_salt, sizeof k_salt, 1000, EVP_sha256(), 32,
                      b);
    return memcmp(a, b, 32) == 0;
}

int child(int argc, char **argv, int fd) {
    if (!same_results()) {
        fprintf(stderr, "bench_sha256: results differ from OpenSSL's\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    for (int r = 0; r < k_rounds; r++) {
        std::string sfx = "/round" + std::to_string(r + 1);
        benchmark::RegisterBenchmark(("ours_sha256_32MiB" + sfx).c_str(), bm_ours_sha)
            ->Unit(benchmark::kMillisecond)
            ->MinTime(0.5);
        benchmark::RegisterBenchmark(("openssl_sha256_32MiB" + sfx).c_str(), bm_ossl_sha)
            ->Unit(benchmark::kMillisecond)
            ->MinTime(0.5);
        benchmark::RegisterBenchmark(("ours_pbkdf2_50000" + sfx).c_str(), bm_ours_pbkdf2)
            ->Unit(benchmark::kMillisecond)
            ->MinTime(0.5);
        benchmark::RegisterBenchmark(("openssl_pbkdf2_50000" + sfx).c_str(), bm_ossl_pbkdf2)
            ->Unit(benchmark::kMillisecond)
            ->MinTime(0.5);
    }
    BestOf rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    benchmark::Shutdown();

    std::string out;
    for (const auto &kv : rep.best_ns) out += kv.first + " " + std::to_string(kv.second) + "\n";
    if (write(fd, out.data(), out.size()) != (ssize_t)out.size()) return 1;
    return 0;
}

// Runs this program again with the given mask; gives best ns per benchmark family.
bool run_masked(const Mask &m, char **argv, std::map<std::string, double> &res) {
    int p[2];
    if (pipe(p) != 0) return false;
    fflush(stdout);
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        close(p[0]);
        if (m.ia32cap) setenv("OPENSSL_ia32cap", m.ia32cap, 1);
        else unsetenv("OPENSSL_ia32cap");
        setenv(k_child_env, std::to_string(p[1]).c_str(), 1);
        execv("/proc/self/exe", argv);
        _exit(127);
    }
    close(p[1]);
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0) text.append(buf, (size_t)n);
    close(p[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        std::string line = text.substr(pos, eol - pos);
        size_t sp = line.find(' ');
        if (sp != std::string::npos) res[line.substr(0, sp)] = atof(line.c_str() + sp + 1);
        pos = eol == std::string::npos ? text.size() : eol + 1;
    }
    return res.size() == 4;
}

}  // namespace

int main(int argc, char **argv) {
    if (const char *fd = getenv(k_child_env)) return child(argc, argv, atoi(fd));

    std::map<std::string, double> res[sizeof k_masks / sizeof k_masks[0]];
    for (size_t i = 0; i < sizeof k_masks / sizeof k_masks[0]; i++) {
        printf("=== OpenSSL %s (OPENSSL_ia32cap=%s) ===\n", k_masks[i].label,
               k_masks[i].ia32cap ? k_masks[i].ia32cap : "unset");
        if (!run_masked(k_masks[i], argv, res[i])) {
            fprintf(stderr, "bench_sha256: run '%s' failed\n", k_masks[i].label);
            return 1;
        }
    }

    const double mib = (double)k_data_len / (1024.0 * 1024.0);
    printf(
        "\nSHA-256 of 32 MiB, throughput (MiB/s); ratio = ours / OpenSSL, goal >= 1.0 "
        "against integer only\n");
    printf("  %-14s %10s %10s %8s\n", "OpenSSL", "ours", "OpenSSL", "ratio");
    for (size_t i = 0; i < sizeof k_masks / sizeof k_masks[0]; i++) {
        double ours = mib / (res[i]["ours_sha256_32MiB"] * 1e-9);
        double ossl = mib / (res[i]["openssl_sha256_32MiB"] * 1e-9);
        printf("  %-14s %10.1f %10.1f %8.2f%s\n", k_masks[i].label, ours, ossl, ours / ossl,
               i == k_integer_only ? (ours / ossl >= 1.0 ? "  goal met" : "  goal NOT met") : "");
    }
    printf(
        "\nPBKDF2-HMAC-SHA-256, %lu iterations, 16-byte salt, time (ms); ratio = ours / "
        "OpenSSL, goal <= 1.20 against SHA masked\n",
        k_iter);
    printf("  %-14s %10s %10s %8s\n", "OpenSSL", "ours", "OpenSSL", "ratio");
    for (size_t i = 0; i < sizeof k_masks / sizeof k_masks[0]; i++) {
        double ours = res[i]["ours_pbkdf2_50000"] * 1e-6;
        double ossl = res[i]["openssl_pbkdf2_50000"] * 1e-6;
        printf("  %-14s %10.2f %10.2f %8.2f%s\n", k_masks[i].label, ours, ossl, ours / ossl,
               i == 0 ? (ours / ossl <= 1.20 ? "  goal met" : "  goal NOT met") : "");
    }
    return 0;
}
