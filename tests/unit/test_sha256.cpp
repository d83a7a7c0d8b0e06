// Known-answer tests for the hash unit. Digests not taken from FIPS 180-4, RFC 4231 or RFC 7914
// were computed with Python's hashlib/hmac when these tests were written.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "sha256.h"

namespace {

// Each byte becomes two lowercase hex digits in input order, so a 32-byte digest turns into the
// 64-character strings the expected values are written in. The 3-byte buffer holds the two digits
// plus the NUL that snprintf always writes.
std::string hex(const uint8_t *p, size_t n) {
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

// Byte i is (i*7+1) cut to 8 bits: 1, 8, 15, ... and byte 37 wraps to 4 (37*7+1 = 260, 260-256 =
// 4). Because 7 is odd, the sequence repeats only every 256 bytes, so consecutive 64-byte blocks
// of a message differ.
std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) v[i] = (uint8_t)(i * 7 + 1);
    return v;
}

// p is passed on unchanged, so callers can hand in nullptr together with a length of 0.
std::string sha_hex(const void *p, size_t n) {
    uint8_t d[32];
    sha256(p, n, d);
    return hex(d, 32);
}

// Key and message go in as pointer plus length, so zero bytes and runs such as 50 bytes of 0xdd
// keep their full length instead of ending at the first NUL.
std::string hmac_hex(const std::vector<uint8_t> &key, const std::string &msg) {
    uint8_t d[32];
    hmac_sha256(key.data(), key.size(), msg.data(), msg.size(), d);
    return hex(d, 32);
}

// Exactly 32 bytes are derived, which is one HMAC-SHA256 output. Every PBKDF2 check below
// therefore compares only the first output block of the derived key.
std::string pbkdf2_hex(const std::string &pass, const std::vector<uint8_t> &salt,
                       unsigned long it) {
    uint8_t d[32];
    pbkdf2_hmac_sha256(pass.data(), pass.size(), salt.data(), salt.size(), it, d);
    return hex(d, 32);
}

// The characters are copied without a terminator, so "salt" gives 4 bytes.
std::vector<uint8_t> bytes(const std::string &s) {
    return std::vector<uint8_t>(s.begin(), s.end());
}

TEST(Sha256, Fips180Examples) {
    EXPECT_EQ(sha_hex("abc", 3),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha_hex("", 0), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // A null pointer with length 0 must be accepted and must hash like the empty string literal.
    EXPECT_EQ(sha_hex(nullptr, 0),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // This message is 56 characters (448 bits), a length whose padding needs a second block.
    const char *m448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    EXPECT_EQ(sha_hex(m448, strlen(m448)),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

// Lengths around the padding limits: up to 55 bytes the length fits in the last block, from 56
// it needs a second one; 64 and 65 add a full data block in front.
TEST(Sha256, PaddingBoundaries) {
    // 119 and 120 repeat the 55/56 split one block later: 119 = 64 + 55 still ends in two blocks,
    // while 120 = 64 + 56 needs three.
    struct {
        size_t len;
        const char *digest;
    } cases[] = {
        {55, "16fa57a0a3423a715d594516339f36189d6b5f93754a9714fef202616a9fabfe"},
        {56, "c37b44e5f1b18554b36966f4f8e08bfbf3164c4b6c10374d12d89850892073c5"},
        {63, "bbba992d2c85af960fb2987a1fd05e0aa82a3db3c740dd8982a9e273b75e36a3"},
        {64, "66bd4633ed6f71c4ecfa4763bf7ba1c8ec7612de9aa6c0578a7b675207c71e0b"},
        {65, "9f7dc47107b750a1f3d35db5d9547f24ef40da5b731b9540d4f43710a154f6c9"},
        {119, "a3ed307b730fa77c07531300c6e4a282330011d4d4caf6bb7b63ae05950f4b66"},
        {120, "8e3b15d9fea7472655aa069620b7f8c2e55ee1499f763200a7515fe826e99d20"},
    };
    for (const auto &c : cases) {
        std::vector<uint8_t> m = pattern(c.len);
        // Each length is hashed in a single call; the streamed path is covered by InPieces.
        EXPECT_EQ(sha_hex(m.data(), m.size()), c.digest) << "length " << c.len;
    }
}

TEST(Sha256, MillionA) {
    // One million bytes is exactly 15625 blocks of 64 bytes, so padding adds a whole block. The
    // bit count 8,000,000 needs three bytes of the length field.
    std::vector<uint8_t> m(1000000, 'a');
    EXPECT_EQ(sha_hex(m.data(), m.size()),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// The input needs no particular alignment.
TEST(Sha256, UnalignedInput) {
    // Three spare bytes let the copy at offsets 1 to 3 stay inside the buffer (3 + 200 = 203).
    // Adding 1, 2 or 3 to the start of the allocation moves the message off a 4-byte boundary.
    std::vector<uint8_t> buf(200 + 3);
    std::vector<uint8_t> m = pattern(200);
    for (size_t off = 1; off <= 3; off++) {
        memcpy(buf.data() + off, m.data(), m.size());
        // The reference digest comes from m's own, unshifted storage.
        EXPECT_EQ(sha_hex(buf.data() + off, m.size()), sha_hex(m.data(), m.size()));
    }
}

// Pieces that start and end anywhere within a block give the one-shot digest, for messages
// around the padding boundaries.
TEST(Sha256, InPieces) {
    // With n = 0 the inner loop never calls sha256_update, so init followed directly by final must
    // give the empty-message digest.
    for (size_t n : {0u, 1u, 55u, 56u, 63u, 64u, 65u, 119u, 128u, 1000u}) {
        std::vector<uint8_t> m = pattern(n);
        uint8_t one[32];
        sha256(m.data(), n, one);
        // Pieces of 7, 63 and 65 bytes end at shifting positions inside a 64-byte block, so a
        // partial block held over from one update must be joined with the next. Pieces of 200
        // bytes cover every n up to 128 in a single update.
        for (size_t piece : {1u, 7u, 63u, 64u, 65u, 200u}) {
            sha256_ctx c;
            sha256_init(&c);
            for (size_t off = 0; off < n; off += piece)
                sha256_update(&c, m.data() + off, n - off < piece ? n - off : piece);
            uint8_t got[32];
            sha256_final(&c, got);
            EXPECT_EQ(hex(got, 32), hex(one, 32)) << n << " bytes in pieces of " << piece;
        }
    }
}

TEST(HmacSha256, Rfc4231) {
    std::vector<uint8_t> k4;
    // The key is the 25 bytes 0x01 through 0x19.
    for (int i = 1; i <= 25; i++) k4.push_back((uint8_t)i);
    // The entries follow RFC 4231 test cases 1 to 7 in order, which is why the failure message
    // prints i + 1. The last two use 131-byte keys, longer than the 64-byte block.
    struct {
        std::vector<uint8_t> key;
        std::string msg;
        const char *mac;
    } cases[] = {
        {std::vector<uint8_t>(20, 0x0b), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {bytes("Jefe"), "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::vector<uint8_t>(20, 0xaa), std::string(50, '\xdd'),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {k4, std::string(50, '\xcd'),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {std::vector<uint8_t>(20, 0x0c), "Test With Truncation",
         "a3b6167473100ee06e0c796c2955552bfa6f7c0a6a8aef8b93f860aab0cd20c5"},
        {std::vector<uint8_t>(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {std::vector<uint8_t>(131, 0xaa),
         "This is a test using a larger than block-size key and a larger than block-size data. "
         "The key needs to be hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++)
        EXPECT_EQ(hmac_hex(cases[i].key, cases[i].msg), cases[i].mac) << "case " << i + 1;
}

// A 64-byte key is used as it is; one byte more and it is hashed first.
TEST(HmacSha256, KeyAtBlockSize) {
    const std::string msg = "Sample message for keylen=blocklen";
    // k64 holds the bytes 0 to 63; k65 is the same followed by byte 64.
    std::vector<uint8_t> k64, k65;
    for (int i = 0; i < 64; i++) k64.push_back((uint8_t)i);
    k65 = k64;
    k65.push_back(64);
    EXPECT_EQ(hmac_hex(k64, msg),
              "8bb9a1db9806f20df7f77b82138c7914d174d59e13dc4d0169c9057b133e1d62");
    EXPECT_EQ(hmac_hex(k65, msg),
              "5890dd7c325a59c6f25bf72df2554a72eca5d41d77166ad3b15cf58b7ee6ec64");
}

// The inner hash carries the 64-byte key block ahead of the message, so its padding limits sit
// at the same message lengths as for the plain hash.
TEST(HmacSha256, MessageLengths) {
    struct {
        size_t len;
        const char *mac;
    } cases[] = {
        {0, "5d5d139563c95b5967b9bd9a8c9b233a9dedb45072794cd232dc1b74832607d0"},
        {55, "3b89a2416b8220371f56a7db463c23895c8047137c5631fa618a1b46afc8c9a6"},
        {56, "59250ed23aa8899ab39f7a116759d87931c5503989acc946e0248ba99b9c50bf"},
        {63, "f62c6000e7a78ada61960998843f315d37c5166ee192cbccf676e70b5abe0535"},
        {64, "abfebe84bab5dfc74636102e9a81a25236eaa35206b381b425ae8eca978656e9"},
        {65, "1a7d302174f5da629e5a3337743376433fec883612e13174b23d92bd675ee2e0"},
        {200, "be61804921bcef9fd6354d8f0d0a38e3b6e105f5ac9d0937997e4ee872fb0748"},
    };
    for (const auto &c : cases) {
        std::vector<uint8_t> m = pattern(c.len);
        // pattern(200) has a zero byte at index 73 (73*7+1 = 512). The iterator-range constructor
        // keeps that byte, so the longer messages reach the MAC whole rather than stopping at a
        // NUL.
        EXPECT_EQ(hmac_hex(bytes("key"), std::string(m.begin(), m.end())), c.mac)
            << "length " << c.len;
    }
}

TEST(Pbkdf2HmacSha256, Rfc7914FirstBlock) {
    EXPECT_EQ(pbkdf2_hex("passwd", bytes("salt"), 1),
              "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc");
    // 80000 iterations also checks that the count is carried without loss.
    EXPECT_EQ(pbkdf2_hex("Password", bytes("NaCl"), 80000),
              "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56");
}

// Zero and one iteration both give U1, which is HMAC(pass, salt || 00 00 00 01).
TEST(Pbkdf2HmacSha256, ZeroAndOneIterationGiveU1) {
    std::vector<uint8_t> salt = bytes("saltsalt");
    std::string u1 = hmac_hex(bytes("pw"), "saltsalt" + std::string("\0\0\0\1", 4));
    EXPECT_EQ(u1, "361eb4d51f46469d9cd191dbcb7f4497f989f37f4a9103f3a4626a92cdf3b458");
    EXPECT_EQ(pbkdf2_hex("pw", salt, 0), u1);
    EXPECT_EQ(pbkdf2_hex("pw", salt, 1), u1);
    // Two iterations must differ from U1, so a count of 2 really folds in U2.
    EXPECT_NE(pbkdf2_hex("pw", salt, 2), u1);
}

// Salts up to and past one block (the index then spills into a further block), a password
// longer than a block, empty inputs, and the 16-byte salt at the stored iteration count.
TEST(Pbkdf2HmacSha256, SaltAndPasswordLengths) {
    struct {
        std::string pass;
        std::vector<uint8_t> salt;
        unsigned long it;
        const char *dk;
    } cases[] = {
        {"password", bytes("salt"), 2,
         "ae4d0c95af6b46d32d0adff928f06dd02a303f8ef3c251dfd6e2d85a95474c43"},
        {"", {}, 2, "97398411d6aea43a77acef92226ab8278d4db0668bd1d7a76a725f7680ac45c5"},
        {std::string(100, 'p'), bytes("0123456789abcdef"), 50,
         "3495fc13aad90cb1e04929d3551327af4b24ecc19ad46117ac9b1755481b6b02"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(pbkdf2_hex(c.pass, c.salt, c.it), c.dk) << c.pass.size() << "/" << c.it;

    // The 4-byte block index follows the salt: 60 + 4 = 64 fills one block exactly, 61 + 4 = 65
    // pushes the last index byte into a further block, and a 64-byte salt moves the whole index
    // there.
    struct {
        size_t saltlen;
        const char *dk;
    } salts[] = {
        {60, "a2ddd47111ab5953ba03cd741e62037170e6b8e09e2685608721006e6919a481"},
        {61, "ca902664431cdb4920eeb24da8d8fb19f1244d8ca14cebd903b05a2356841213"},
        {64, "8159a32df6afc2dd0b74c9095f25a6bf1e442856900cbfa90b9b37704f5199c3"},
        {100, "8f393f80d1f3d8955fa2d8a65598c1fb4b6fea07756e9a2e3155fd76ef0b0fb8"},
    };
    for (const auto &s : salts) {
        std::vector<uint8_t> salt(s.saltlen);
        // Salt byte i is i, so the salts share a common beginning and differ only in length.
        for (size_t i = 0; i < salt.size(); i++) salt[i] = (uint8_t)i;
        EXPECT_EQ(pbkdf2_hex("password", salt, 3), s.dk) << "salt length " << s.saltlen;
    }

    std::vector<uint8_t> salt16(16);
    for (size_t i = 0; i < 16; i++) salt16[i] = (uint8_t)i;
    EXPECT_EQ(pbkdf2_hex("correct horse", salt16, 50000),
              "5443c2d8b11579a48dbbb17b6ef5ac07dc1e7e945b6e57fcf30c83e5eb2fdc2c");
}

// The chained form must agree with HMACs computed one by one through the public HMAC.
TEST(Pbkdf2HmacSha256, MatchesExplicitHmacChain) {
    const std::string pass = "hunter2";
    std::vector<uint8_t> salt = pattern(16);
    // u holds the latest U value, and t holds the XOR of all U values so far.
    uint8_t u[32], t[32];
    std::string first(salt.begin(), salt.end());
    // The block index 1 is appended as four big-endian bytes.
    first += std::string("\0\0\0\1", 4);
    hmac_sha256(pass.data(), pass.size(), first.data(), first.size(), u);
    memcpy(t, u, 32);
    // Each pass computes U_n = HMAC(pass, U_{n-1}) and folds it into t. After the pass, t is the
    // expected result for n iterations and is compared with a fresh call for that count.
    for (unsigned long n = 2; n <= 7; n++) {
        uint8_t next[32];
        hmac_sha256(pass.data(), pass.size(), u, 32, next);
        memcpy(u, next, 32);
        for (int i = 0; i < 32; i++) t[i] ^= u[i];
        EXPECT_EQ(pbkdf2_hex(pass, salt, n), hex(t, 32)) << n << " iterations";
    }
}

}  // namespace
