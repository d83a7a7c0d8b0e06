// SHA-256 (FIPS 180-4), HMAC-SHA-256 (RFC 2104) and PBKDF2-HMAC-SHA-256 (RFC 8018), one-shot.
//
// The goggles' ARM core has no hash instructions, and a password check runs 50000 HMACs while the
// service loop waits, so the compression is written out round by round: the round constants
// become immediates and Maj reuses the a^b of the previous round. Only memcpy/memset are used;
// everything lives on the stack.
//
// The message schedule takes one of two shapes. On 32-bit ARM the eight working variables, the
// carried a^b and a round's temporaries already fill the core's registers, so a schedule computed
// inside the rounds is spilled and reloaded every round; there all 64 words are computed first, in
// a pass of their own, and the rounds read them two at a time. Elsewhere (x86-64) the schedule is
// computed on the fly in a 16-word ring, which the out-of-order core overlaps with the rounds.
#include "sha256.h"

#include <string.h>

#if defined(__arm__)
#define SHA_SCHEDULE_FIRST 1
#else
#define SHA_SCHEDULE_FIRST 0
#endif

// The pre-register-allocation scheduler hoists loads and schedule words into the rounds to hide
// latency, which on ARM runs out of registers and spills the working variables; the order written
// here is already the one the core wants.
#if SHA_SCHEDULE_FIRST && defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("no-schedule-insns", "no-schedule-insns2")
#endif

namespace {

#if defined(__GNUC__)
#define SHA_INLINE inline __attribute__((always_inline))
// Keeps the compiler from moving memory accesses across it: the schedule pass stays whole, and
// the state words are read again at the end instead of being held (spilled) through the rounds.
#define SHA_FENCE() __asm__ __volatile__("" ::: "memory")
#else
#define SHA_INLINE inline
#define SHA_FENCE() ((void)0)
#endif

const uint32_t k_init[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                            0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// Words the compression works on: the 16-word ring, or the whole 64-word schedule.
constexpr int k_sched_words = SHA_SCHEDULE_FIRST ? 64 : 16;

SHA_INLINE uint32_t ror(uint32_t x, unsigned n) { return (x >> n) | (x << (32 - n)); }

// Compilers turn this byte pattern into one load plus a byte swap (bswap/movbe, rev).
SHA_INLINE uint32_t load_be(const uint8_t *p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
}

SHA_INLINE void store_be(uint8_t *p, uint32_t v) {
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

// Sigma1 lies on the dependency chain from one round's e to the next: in the flat form its three
// rotations run side by side, where the nested form chains them two steps longer.
SHA_INLINE uint32_t big_s1(uint32_t e) { return ror(e, 6) ^ ror(e, 11) ^ ror(e, 25); }
#if SHA_SCHEDULE_FIRST
// On ARM the flat forms throughout. The nested ones are an instruction shorter each (the shifter
// folds a rotation into eor/add), but every step waits on the one before, and the whole hash
// measured a fifth slower with them under emulation.
SHA_INLINE uint32_t big_s0(uint32_t a) { return ror(a, 2) ^ ror(a, 13) ^ ror(a, 22); }
SHA_INLINE uint32_t small_s0(uint32_t x) { return ror(x, 7) ^ ror(x, 18) ^ (x >> 3); }
SHA_INLINE uint32_t small_s1(uint32_t x) { return ror(x, 17) ^ ror(x, 19) ^ (x >> 10); }
#else
// x86-64 runs out of instruction slots before it runs out of parallel work, and most of its
// instructions are the moves that two-operand rotations need: off the e chain, the nested forms
// save two moves each.
SHA_INLINE uint32_t big_s0(uint32_t a) { return ror(ror(ror(a, 9) ^ a, 11) ^ a, 2); }
SHA_INLINE uint32_t small_s0(uint32_t x) { return ror(ror(x, 11) ^ x, 7) ^ (x >> 3); }
SHA_INLINE uint32_t small_s1(uint32_t x) { return ror(ror(x, 2) ^ x, 17) ^ (x >> 10); }
#endif

// One round. `ab` receives a^b of this round; `bc` holds b^c, which is the previous round's a^b
// (the working variables shift by one each round), so Maj costs three operations instead of four.
#define SHA_RND(a, b, c, d, e, f, g, h, k, w, ab, bc)                   \
    do {                                                                \
        uint32_t t1_ = h + big_s1(e) + (g ^ (e & (f ^ g))) + (k) + (w); \
        ab = a ^ b;                                                     \
        d += t1_;                                                       \
        h = t1_ + big_s0(a) + (b ^ (ab & bc));                          \
    } while (0)

// The 64 rounds, eight at a time: R8(first round, its eight constants).
#define SHA_ROUNDS(R8)                                                                         \
    R8(0, 0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,  \
       0xab1c5ed5);                                                                            \
    R8(8, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7,  \
       0xc19bf174);                                                                            \
    R8(16, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, \
       0x76f988da);                                                                            \
    R8(24, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, \
       0x14292967);                                                                            \
    R8(32, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, \
       0x92722c85);                                                                            \
    R8(40, 0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, \
       0x106aa070);                                                                            \
    R8(48, 0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, \
       0x682e6ff3);                                                                            \
    R8(56, 0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, \
       0xc67178f2)

#if SHA_SCHEDULE_FIRST
// Rounds take their schedule words two at a time, read together, so that the loads sit side by
// side between rounds that run on registers alone. Read as one 64-bit value the pair stays a pair
// through register allocation; read as two words, the compiler reloads them (and state words)
// one at a time, wherever it runs short.
SHA_INLINE void load_pair(const uint32_t *w, uint32_t &x0, uint32_t &x1) {
    uint64_t v;
    memcpy(&v, w, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    x0 = (uint32_t)(v >> 32);
    x1 = (uint32_t)v;
#else
    x0 = (uint32_t)v;
    x1 = (uint32_t)(v >> 32);
#endif
}

#define SHA_2(i, ka, kb, a, b, c, d, e, f, g, h)        \
    do {                                                \
        uint32_t x0_, x1_;                              \
        load_pair(w + (i), x0_, x1_);                   \
        SHA_RND(a, b, c, d, e, f, g, h, ka, x0_, p, q); \
        SHA_RND(h, a, b, c, d, e, f, g, kb, x1_, q, p); \
    } while (0)
#define SHA_8(i, k0, k1, k2, k3, k4, k5, k6, k7)    \
    SHA_2((i), k0, k1, a, b, c, d, e, f, g, h);     \
    SHA_2((i) + 2, k2, k3, g, h, a, b, c, d, e, f); \
    SHA_2((i) + 4, k4, k5, e, f, g, h, a, b, c, d); \
    SHA_2((i) + 6, k6, k7, c, d, e, f, g, h, a, b)

// Compresses the 16 message words at the start of w (which it fills up to 64) into st.
SHA_INLINE void compress_words(uint32_t st[8], uint32_t w[64]) {
    // Unrolled, so that no branch cuts the pass and the rounds into pieces.
#pragma GCC unroll 48
    for (int i = 16; i < 64; i++)
        w[i] = w[i - 16] + small_s0(w[i - 15]) + w[i - 7] + small_s1(w[i - 2]);
    SHA_FENCE();

    uint32_t a = st[0], b = st[1], c = st[2], d = st[3];
    uint32_t e = st[4], f = st[5], g = st[6], h = st[7];
    uint32_t p, q = b ^ c;
    SHA_ROUNDS(SHA_8);
    SHA_FENCE();

    st[0] += a;
    st[1] += b;
    st[2] += c;
    st[3] += d;
    st[4] += e;
    st[5] += f;
    st[6] += g;
    st[7] += h;
}
#undef SHA_2
#else
// Schedule word i, written over w[i & 15] from round 16 on.
#define SHA_W(i)              \
    ((i) < 16 ? w[(i)&15]     \
              : (w[(i)&15] += \
                 small_s1(w[((i)-2) & 15]) + w[((i)-7) & 15] + small_s0(w[((i)-15) & 15])))
#define SHA_8(i, k0, k1, k2, k3, k4, k5, k6, k7)               \
    SHA_RND(a, b, c, d, e, f, g, h, k0, SHA_W((i) + 0), p, q); \
    SHA_RND(h, a, b, c, d, e, f, g, k1, SHA_W((i) + 1), q, p); \
    SHA_RND(g, h, a, b, c, d, e, f, k2, SHA_W((i) + 2), p, q); \
    SHA_RND(f, g, h, a, b, c, d, e, k3, SHA_W((i) + 3), q, p); \
    SHA_RND(e, f, g, h, a, b, c, d, k4, SHA_W((i) + 4), p, q); \
    SHA_RND(d, e, f, g, h, a, b, c, k5, SHA_W((i) + 5), q, p); \
    SHA_RND(c, d, e, f, g, h, a, b, k6, SHA_W((i) + 6), p, q); \
    SHA_RND(b, c, d, e, f, g, h, a, k7, SHA_W((i) + 7), q, p)

// Compresses the 16 message words in w (which it uses as the schedule ring) into st.
SHA_INLINE void compress_words(uint32_t st[8], uint32_t w[16]) {
    uint32_t a = st[0], b = st[1], c = st[2], d = st[3];
    uint32_t e = st[4], f = st[5], g = st[6], h = st[7];
    uint32_t p, q = b ^ c;
    SHA_ROUNDS(SHA_8);

    st[0] += a;
    st[1] += b;
    st[2] += c;
    st[3] += d;
    st[4] += e;
    st[5] += f;
    st[6] += g;
    st[7] += h;
}
#undef SHA_W
#endif

#undef SHA_RND
#undef SHA_8
#undef SHA_ROUNDS
#undef SHA_FENCE

}  // namespace

// Compresses one 64-byte block into the state.
static void sha256_block(uint32_t st[8], const uint8_t *blk) {
    uint32_t w[k_sched_words];
#pragma GCC unroll 16
    for (int i = 0; i < 16; i++) w[i] = load_be(blk + 4 * i);
    compress_words(st, w);
}

// Pads the last `rem` (< 64) bytes of a message of `total` bytes and compresses the one or two
// final blocks.
static void st_finish(uint32_t st[8], const uint8_t *tail, size_t rem, uint64_t total) {
    uint8_t buf[128];
    if (rem)  // an empty message may come with a null pointer
        memcpy(buf, tail, rem);
    buf[rem] = 0x80;
    size_t n = rem < 56 ? 64 : 128;
    memset(buf + rem + 1, 0, n - 8 - rem - 1);
    uint64_t bits = total << 3;
    store_be(buf + n - 8, (uint32_t)(bits >> 32));
    store_be(buf + n - 4, (uint32_t)bits);
    sha256_block(st, buf);
    if (n == 128) sha256_block(st, buf + 64);
}

// Writes the state as the 32-byte big-endian digest.
static void st_store(const uint32_t st[8], uint8_t out[32]) {
    for (int i = 0; i < 8; i++) store_be(out + 4 * i, st[i]);
}

// Hashes `len` bytes into `st`, which already holds the state after `prefix` bytes (whole blocks).
static void st_absorb_finish(uint32_t st[8], const uint8_t *p, size_t len, uint64_t prefix) {
    size_t full = len & ~(size_t)63;
    for (size_t off = 0; off < full; off += 64) sha256_block(st, p + off);
    st_finish(st, p + full, len - full, prefix + len);
}

void sha256(const void *data, size_t len, uint8_t out[32]) {
    uint32_t st[8];
    memcpy(st, k_init, sizeof st);
    st_absorb_finish(st, (const uint8_t *)data, len, 0);
    st_store(st, out);
}

void sha256_init(sha256_ctx *c) {
    memcpy(c->st, k_init, sizeof c->st);
    c->have = 0;
    c->total = 0;
}

void sha256_update(sha256_ctx *c, const void *data, size_t len) {
    const uint8_t *p = (const uint8_t *)data;
    c->total += len;
    if (c->have) {
        size_t take = 64 - c->have < len ? 64 - c->have : len;
        memcpy(c->buf + c->have, p, take);
        c->have += take;
        p += take;
        len -= take;
        if (c->have < 64) return;
        sha256_block(c->st, c->buf);
        c->have = 0;
    }
    for (; len >= 64; p += 64, len -= 64) sha256_block(c->st, p);
    if (len) memcpy(c->buf, p, len);
    c->have = len;
}

void sha256_final(sha256_ctx *c, uint8_t out[32]) {
    st_finish(c->st, c->buf, c->have, c->total);
    st_store(c->st, out);
}

// The states after compressing the key block XOR ipad and XOR opad: every HMAC under the same
// key starts from these, so a PBKDF2 iteration needs only its two data blocks.
static void hmac_pads(const void *key, size_t keylen, uint32_t ist[8], uint32_t ost[8]) {
    uint8_t kb[64];
    memset(kb, 0, sizeof kb);
    if (keylen > 64) sha256(key, keylen, kb);
    else if (keylen) memcpy(kb, key, keylen);

    uint8_t pad[64];
    for (int i = 0; i < 64; i++) pad[i] = kb[i] ^ 0x36;
    memcpy(ist, k_init, 32);
    sha256_block(ist, pad);
    for (int i = 0; i < 64; i++) pad[i] = kb[i] ^ 0x5c;
    memcpy(ost, k_init, 32);
    sha256_block(ost, pad);
}

// One compression of a 32-byte message padded as the tail of a 96-byte one (64-byte key block
// before it), starting from `init`: the inner hash of a PBKDF2 iteration and every outer hash.
static void compress_32(const uint32_t init[8], const uint32_t msg[8], uint32_t res[8]) {
    uint32_t w[k_sched_words] = {msg[0], msg[1],       msg[2], msg[3], msg[4], msg[5], msg[6],
                                 msg[7], 0x80000000u,  0,      0,      0,      0,      0,
                                 0,      (64 + 32) * 8};
    memcpy(res, init, 32);
    compress_words(res, w);
}

void hmac_sha256(const void *key, size_t keylen, const void *msg, size_t msglen, uint8_t out[32]) {
    uint32_t ist[8], ost[8], res[8];
    hmac_pads(key, keylen, ist, ost);
    st_absorb_finish(ist, (const uint8_t *)msg, msglen, 64);
    compress_32(ost, ist, res);
    st_store(res, out);
}

void pbkdf2_hmac_sha256(const char *pass, size_t passlen, const uint8_t *salt, size_t saltlen,
                        unsigned long iterations, uint8_t out[32]) {
    uint32_t ist[8], ost[8];
    hmac_pads(pass, passlen, ist, ost);

    // U1 = HMAC(pass, salt || 00 00 00 01). Salts of any length are streamed: whole salt
    // blocks first, then the tail with the block index in a small buffer.
    uint32_t u[8], t[8];
    memcpy(u, ist, 32);
    size_t full = saltlen & ~(size_t)63;
    for (size_t off = 0; off < full; off += 64) sha256_block(u, salt + off);
    uint8_t tail[68];
    size_t rem = saltlen - full;
    if (rem) memcpy(tail, salt + full, rem);
    store_be(tail + rem, 1);
    st_absorb_finish(u, tail, rem + 4, 64 + full);
    compress_32(ost, u, t);
    memcpy(u, t, 32);

    // U(n) = HMAC(pass, U(n-1)): one block under the ipad state, one under the opad state.
    for (unsigned long n = 1; n < iterations; n++) {
        uint32_t in[8];
        compress_32(ist, u, in);
        compress_32(ost, in, u);
        for (int i = 0; i < 8; i++) t[i] ^= u[i];
    }
    st_store(t, out);
}
