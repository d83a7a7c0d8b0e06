// SHA-256 throughput of our code against OpenSSL's plain integer code, built for the goggles'
// 32-bit ARM core and run under qemu-arm (OPENSSL_armcap=0 keeps OpenSSL off NEON, which the
// goggles' apps would share with video work). Prints figures; no test runs it.
//   sha256_arm [MiB] [rounds]        (built and run by tests/bench/bench_all.py)
//
// Times are the CPU time of the emulating thread, so that the time it spends waiting for a core
// on a loaded machine counts for neither side; the ratio is the median of the rounds' own ratios
// (ours and OpenSSL's run back to back in each round).
#include <openssl/sha.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <vector>

#include "sha256.h"

static double now() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

int main(int argc, char **argv) {
    size_t mib = argc > 1 ? (size_t)atoi(argv[1]) : 8;
    int rounds = argc > 2 ? atoi(argv[2]) : 5;
    if (rounds < 1) rounds = 1;
    size_t n = mib << 20;
    unsigned char *buf = (unsigned char *)malloc(n);
    if (!buf) return 1;
    for (size_t i = 0; i < n; i++) buf[i] = (unsigned char)(i * 131 + 7);
    unsigned char a[32], b[32];
    std::vector<double> ours, ossl, ratio;
    // Alternated rounds, so that a change in the machine's load hits both sides alike.
    for (int r = 0; r < rounds; r++) {
        double t = now();
        sha256(buf, n, a);
        ours.push_back(now() - t);
        t = now();
        SHA256(buf, n, b);
        ossl.push_back(now() - t);
        if (memcmp(a, b, 32) != 0) {
            fprintf(stderr, "sha256_arm: digests differ from OpenSSL's\n");
            return 1;
        }
        ratio.push_back(ossl.back() / ours.back());
    }
    std::sort(ours.begin(), ours.end());
    std::sort(ossl.begin(), ossl.end());
    std::sort(ratio.begin(), ratio.end());
    double mo = (double)mib / ours[ours.size() / 2], ms = (double)mib / ossl[ossl.size() / 2];
    printf("sha256_arm: %zu MiB, median of %d: ours %.1f MiB/s, OpenSSL %.1f MiB/s, ratio %.3f\n",
           mib, rounds, mo, ms, ratio[ratio.size() / 2]);
    return 0;
}
