#include "crypto/twofish.h"

#include <atomic>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// Built once by Twofish_initialise, read-only afterwards.
std::atomic<bool> Twofish_initialised{false};
// The two fixed byte permutations q0 and q1.
uint8_t q_table[2][256];
// Column j of the MDS matrix times the final q-permutation of column j (q1, q0, q1, q0), so one
// lookup finishes a byte of the h function.
uint32_t MDS_table[4][256];
// Column j of the Reed-Solomon matrix times a key byte, packed as the four result bytes.
uint32_t RS_table[8][256];

std::once_flag initialise_once;

// The byte-access primitives of the cipher: little-endian words, rotations, byte selection.
inline uint32_t Get32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

inline void Put32(uint32_t v, unsigned char* p) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

inline uint32_t Rol32(uint32_t x, int n) { return std::rotl(x, n); }
inline uint32_t Ror32(uint32_t x, int n) { return std::rotr(x, n); }
inline uint32_t Bswap32(uint32_t x) { return __builtin_bswap32(x); }
inline unsigned SelectByte(uint32_t x, int b) { return (x >> (8 * b)) & 0xFF; }

// Each primitive checked on fixed values; the sample is read through a volatile pointer so the
// checks run on this machine instead of being decided by the compiler.
void CheckPlatform() {
  static const unsigned char kSample[8] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};
  volatile const unsigned char* volatileSample = kSample;
  unsigned char sample[8];
  for (int i = 0; i < 8; ++i) sample[i] = volatileSample[i];
  static const uint32_t kAtOffset[5] = {0x78563412u, 0x9A785634u, 0xBC9A7856u, 0xDEBC9A78u,
                                        0xF0DEBC9Au};
  for (int i = 0; i < 5; ++i) {
    if (Get32(sample + i) != kAtOffset[i])
      Twofish_fatal("Twofish code: GET32 not implemented properly");
  }
  unsigned char out[4];
  Put32(kAtOffset[0], out);
  if (std::memcmp(out, sample, 4) != 0)
    Twofish_fatal("Twofish code: PUT32 not implemented properly");
  uint32_t x = Get32(sample);
  if (Rol32(x, 8) != 0x56341278u || Ror32(x, 8) != 0x12785634u || Rol32(x, 1) != 0xF0AC6824u ||
      Ror32(x, 1) != 0x3C2B1A09u) {
    Twofish_fatal("Twofish ROL or ROR not properly defined.");
  }
  if (Bswap32(x) != 0x12345678u) Twofish_fatal("BSWAP not properly defined.");
  if (SelectByte(x, 0) != 0x12 || SelectByte(x, 1) != 0x34 || SelectByte(x, 2) != 0x56 ||
      SelectByte(x, 3) != 0x78) {
    Twofish_fatal("Twofish code: SELECT_BYTE not implemented properly");
  }
}

// The 4-bit t-tables of q0 and q1.
constexpr uint8_t kQt[2][4][16] = {
    {{0x8, 0x1, 0x7, 0xD, 0x6, 0xF, 0x3, 0x2, 0x0, 0xB, 0x5, 0x9, 0xE, 0xC, 0xA, 0x4},
     {0xE, 0xC, 0xB, 0x8, 0x1, 0x2, 0x3, 0x5, 0xF, 0x4, 0xA, 0x6, 0x7, 0x0, 0x9, 0xD},
     {0xB, 0xA, 0x5, 0xE, 0x6, 0xD, 0x9, 0x0, 0xC, 0x8, 0xF, 0x3, 0x2, 0x4, 0x7, 0x1},
     {0xD, 0x7, 0xF, 0x4, 0x1, 0x2, 0x6, 0xE, 0x9, 0xB, 0x3, 0x0, 0x8, 0x5, 0xC, 0xA}},
    {{0x2, 0x8, 0xB, 0xD, 0xF, 0x7, 0x6, 0xE, 0x3, 0x1, 0x9, 0x4, 0x0, 0xA, 0xC, 0x5},
     {0x1, 0xE, 0x2, 0xB, 0x4, 0xC, 0x3, 0x7, 0x6, 0xD, 0xA, 0x5, 0xF, 0x9, 0x0, 0x8},
     {0x4, 0xC, 0x7, 0x5, 0x1, 0x6, 0x9, 0xA, 0x0, 0xE, 0xD, 0x8, 0x2, 0xB, 0x3, 0xF},
     {0xB, 0x9, 0x5, 0x1, 0xC, 0x3, 0xD, 0xE, 0x6, 0x4, 0x7, 0xF, 0x2, 0x0, 0x8, 0xA}}};

inline unsigned Ror4(unsigned x) { return ((x >> 1) | (x << 3)) & 0xF; }

void MakeQTables() {
  for (int q = 0; q < 2; ++q) {
    for (unsigned x = 0; x < 256; ++x) {
      unsigned a = x >> 4, b = x & 0xF;
      unsigned a1 = a ^ b, b1 = (a ^ Ror4(b) ^ (8 * a)) & 0xF;
      unsigned a2 = kQt[q][0][a1], b2 = kQt[q][1][b1];
      unsigned a3 = a2 ^ b2, b3 = (a2 ^ Ror4(b2) ^ (8 * a2)) & 0xF;
      unsigned a4 = kQt[q][2][a3], b4 = kQt[q][3][b3];
      q_table[q][x] = static_cast<uint8_t>(16 * b4 + a4);
    }
  }
}

// Multiplication in GF(2^8) modulo the given degree-8 polynomial.
unsigned GfMul(unsigned a, unsigned b, unsigned poly) {
  unsigned r = 0;
  for (; b != 0; b >>= 1) {
    if (b & 1) r ^= a;
    a <<= 1;
    if (a & 0x100) a ^= poly;
  }
  return r;
}

constexpr unsigned kMdsPoly = 0x169;
constexpr unsigned kRsPoly = 0x14D;
constexpr uint8_t kMds[4][4] = {{0x01, 0xEF, 0x5B, 0x5B},
                                {0x5B, 0xEF, 0xEF, 0x01},
                                {0xEF, 0x5B, 0x01, 0xEF},
                                {0xEF, 0x01, 0xEF, 0x5B}};
constexpr uint8_t kRs[4][8] = {{0x01, 0xA4, 0x55, 0x87, 0x5A, 0x58, 0xDB, 0x9E},
                               {0xA4, 0x56, 0x82, 0xF3, 0x1E, 0xC6, 0x68, 0xE5},
                               {0x02, 0xA1, 0xFC, 0xC1, 0x47, 0xAE, 0x3D, 0x19},
                               {0xA4, 0x55, 0x87, 0x5A, 0x58, 0xDB, 0x9E, 0x03}};
// The q-permutation that ends column j of the h function.
constexpr int kFinalQ[4] = {1, 0, 1, 0};

void MakeMdsTables() {
  for (int col = 0; col < 4; ++col) {
    for (unsigned x = 0; x < 256; ++x) {
      unsigned y = q_table[kFinalQ[col]][x];
      uint32_t v = 0;
      for (int row = 0; row < 4; ++row) v |= GfMul(kMds[row][col], y, kMdsPoly) << (8 * row);
      MDS_table[col][x] = v;
    }
  }
  for (int col = 0; col < 8; ++col) {
    for (unsigned x = 0; x < 256; ++x) {
      uint32_t v = 0;
      for (int row = 0; row < 4; ++row) v |= GfMul(kRs[row][col], x, kRsPoly) << (8 * row);
      RS_table[col][x] = v;
    }
  }
}

// The h function for an input word whose four bytes all equal x, under the key words
// l[0..k-1] (l[0] applied last).
uint32_t HEqualBytes(unsigned x, const uint32_t* l, int k) {
  const uint8_t* q0 = q_table[0];
  const uint8_t* q1 = q_table[1];
  unsigned y0 = x, y1 = x, y2 = x, y3 = x;
  if (k == 4) {
    y0 = q1[y0] ^ SelectByte(l[3], 0);
    y1 = q0[y1] ^ SelectByte(l[3], 1);
    y2 = q0[y2] ^ SelectByte(l[3], 2);
    y3 = q1[y3] ^ SelectByte(l[3], 3);
  }
  if (k >= 3) {
    y0 = q1[y0] ^ SelectByte(l[2], 0);
    y1 = q1[y1] ^ SelectByte(l[2], 1);
    y2 = q0[y2] ^ SelectByte(l[2], 2);
    y3 = q0[y3] ^ SelectByte(l[2], 3);
  }
  y0 = q0[q0[y0] ^ SelectByte(l[1], 0)] ^ SelectByte(l[0], 0);
  y1 = q0[q1[y1] ^ SelectByte(l[1], 1)] ^ SelectByte(l[0], 1);
  y2 = q1[q0[y2] ^ SelectByte(l[1], 2)] ^ SelectByte(l[0], 2);
  y3 = q1[q1[y3] ^ SelectByte(l[1], 3)] ^ SelectByte(l[0], 3);
  return MDS_table[0][y0] ^ MDS_table[1][y1] ^ MDS_table[2][y2] ^ MDS_table[3][y3];
}

// Fills one key-dependent S-box column: s[x] = MDS_table[col][inner(x)], where inner runs the
// q-permutations of that column with the key bytes kb[0..k-1] (kb[0] applied last).
// qs lists the column's permutations from the first applied to the one before the final.
template <int K>
void FillColumn(uint32_t* s, const uint32_t* mds, const int* qs, const unsigned* kb) {
  const uint8_t* qa = q_table[qs[0]];
  const uint8_t* qb = q_table[qs[1]];
  if constexpr (K == 2) {
    for (unsigned x = 0; x < 256; ++x) s[x] = mds[qb[qa[x] ^ kb[1]] ^ kb[0]];
  } else if constexpr (K == 3) {
    const uint8_t* qc = q_table[qs[2]];
    for (unsigned x = 0; x < 256; ++x) s[x] = mds[qc[qb[qa[x] ^ kb[2]] ^ kb[1]] ^ kb[0]];
  } else {
    const uint8_t* qc = q_table[qs[2]];
    const uint8_t* qd = q_table[qs[3]];
    for (unsigned x = 0; x < 256; ++x) {
      s[x] = mds[qd[qc[qb[qa[x] ^ kb[3]] ^ kb[2]] ^ kb[1]] ^ kb[0]];
    }
  }
}

// The permutations of each column, outermost key level first, as the h function applies them
// for four key words; fewer key words skip the leading ones.
constexpr int kColumnQ[4][4] = {{1, 1, 0, 0}, {0, 1, 1, 0}, {0, 0, 0, 1}, {1, 0, 1, 1}};

template <int K>
void FillSBoxes(const uint32_t* sk, Twofish_key* xkey) {
  for (int col = 0; col < 4; ++col) {
    unsigned kb[4];
    for (int i = 0; i < K; ++i) kb[i] = SelectByte(sk[i], col);
    FillColumn<K>(xkey->s[col], MDS_table[col], kColumnQ[col] + (4 - K), kb);
  }
}

inline uint32_t G0(const Twofish_key* k, uint32_t x) {
  return k->s[0][x & 0xFF] ^ k->s[1][(x >> 8) & 0xFF] ^ k->s[2][(x >> 16) & 0xFF] ^
         k->s[3][x >> 24];
}

// g of the word rotated left by 8.
inline uint32_t G1(const Twofish_key* k, uint32_t x) {
  return k->s[0][x >> 24] ^ k->s[1][x & 0xFF] ^ k->s[2][(x >> 8) & 0xFF] ^
         k->s[3][(x >> 16) & 0xFF];
}

// Rounds r and r + 1: the first changes c and d by a and b, the second a and b by c and d.
inline void RoundPair(const Twofish_key* xkey, int r, uint32_t& a, uint32_t& b, uint32_t& c,
                      uint32_t& d) {
  const uint32_t* K = xkey->K;
  uint32_t t0 = G0(xkey, a);
  uint32_t t1 = G1(xkey, b);
  c = Ror32(c ^ (t0 + t1 + K[8 + 2 * r]), 1);
  d = Rol32(d, 1) ^ (t0 + 2 * t1 + K[9 + 2 * r]);
  t0 = G0(xkey, c);
  t1 = G1(xkey, d);
  a = Ror32(a ^ (t0 + t1 + K[10 + 2 * r]), 1);
  b = Rol32(b, 1) ^ (t0 + 2 * t1 + K[11 + 2 * r]);
}

void CheckKnownAnswer(const unsigned char* key, int len, const unsigned char* plain,
                      const unsigned char* cipher) {
  Twofish_key xkey;
  Twofish_prepare_key(key, len, &xkey);
  for (int round = 0; round < 2; ++round) {
    unsigned char block[16];
    Twofish_encrypt(&xkey, plain, block);
    if (std::memcmp(block, cipher, 16) != 0) Twofish_fatal("Twofish encryption failure");
    Twofish_decrypt(&xkey, block, block);
    if (std::memcmp(block, plain, 16) != 0) Twofish_fatal("Twofish decryption failure");
  }
}

void CheckKnownAnswers() {
  // The third entries of the chained tables for 128-, 192- and 256-bit keys.
  static const unsigned char k128[16] = {0x9F, 0x58, 0x9F, 0x5C, 0xF6, 0x12, 0x2C, 0x32,
                                         0xB6, 0xBF, 0xEC, 0x2F, 0x2A, 0xE8, 0xC3, 0x5A};
  static const unsigned char p128[16] = {0xD4, 0x91, 0xDB, 0x16, 0xE7, 0xB1, 0xC3, 0x9E,
                                         0x86, 0xCB, 0x08, 0x6B, 0x78, 0x9F, 0x54, 0x19};
  static const unsigned char c128[16] = {0x01, 0x9F, 0x98, 0x09, 0xDE, 0x17, 0x11, 0x85,
                                         0x8F, 0xAA, 0xC3, 0xA3, 0xBA, 0x20, 0xFB, 0xC3};
  static const unsigned char k192[24] = {0xEF, 0xA7, 0x1F, 0x78, 0x89, 0x65, 0xBD, 0x44,
                                         0x53, 0xF8, 0x60, 0x17, 0x8F, 0xC1, 0x91, 0x01};
  static const unsigned char p192[16] = {0x88, 0xB2, 0xB2, 0x70, 0x6B, 0x10, 0x5E, 0x36,
                                         0xB4, 0x46, 0xBB, 0x6D, 0x73, 0x1A, 0x1E, 0x88};
  static const unsigned char c192[16] = {0x39, 0xDA, 0x69, 0xD6, 0xBA, 0x49, 0x97, 0xD5,
                                         0x85, 0xB6, 0xDC, 0x07, 0x3C, 0xA3, 0x41, 0xB2};
  static const unsigned char k256[32] = {0x57, 0xFF, 0x73, 0x9D, 0x4D, 0xC9, 0x2C, 0x1B,
                                         0xD7, 0xFC, 0x01, 0x70, 0x0C, 0xC8, 0x21, 0x6F};
  static const unsigned char p256[16] = {0xD4, 0x3B, 0xB7, 0x55, 0x6E, 0xA3, 0x2E, 0x46,
                                         0xF2, 0xA2, 0x82, 0xB7, 0xD4, 0x5B, 0x4E, 0x0D};
  static const unsigned char c256[16] = {0x90, 0xAF, 0xE9, 0x1B, 0xB2, 0x88, 0x54, 0x4F,
                                         0x2C, 0x32, 0xDC, 0x23, 0x9B, 0x26, 0x35, 0xE6};
  CheckKnownAnswer(k128, 16, p128, c128);
  CheckKnownAnswer(k192, 24, p192, c192);
  CheckKnownAnswer(k256, 32, p256, c256);
}

// 49 steps from an all-zero key and block: each step's plaintext is the previous ciphertext,
// its key the preceding plaintexts, most recent first.
void CheckSequence(int keyLen, const unsigned char* finalCipher) {
  unsigned char key[32] = {};
  unsigned char plain[16] = {};
  unsigned char cipher[16];
  for (int step = 0; step < 49; ++step) {
    Twofish_key xkey;
    Twofish_prepare_key(key, keyLen, &xkey);
    Twofish_encrypt(&xkey, plain, cipher);
    unsigned char back[16];
    Twofish_decrypt(&xkey, cipher, back);
    if (std::memcmp(back, plain, 16) != 0) Twofish_fatal("Twofish decryption failure in sequence");
    std::memmove(key + 16, key, static_cast<size_t>(keyLen - 16));
    std::memcpy(key, plain, 16);
    std::memcpy(plain, cipher, 16);
  }
  if (std::memcmp(cipher, finalCipher, 16) != 0) {
    Twofish_fatal("Twofish encryption failure in sequence");
  }
}

void CheckSequences() {
  static const unsigned char f128[16] = {0x5D, 0x9D, 0x4E, 0xEF, 0xFA, 0x91, 0x51, 0x57,
                                         0x55, 0x24, 0xF1, 0x15, 0x81, 0x5A, 0x12, 0xE0};
  static const unsigned char f192[16] = {0xE7, 0x54, 0x49, 0x21, 0x2B, 0xEE, 0xF9, 0xF4,
                                         0xA3, 0x90, 0xBD, 0x86, 0x0A, 0x64, 0x09, 0x41};
  static const unsigned char f256[16] = {0x37, 0xFE, 0x26, 0xFF, 0x1C, 0xF6, 0x61, 0x75,
                                         0xF5, 0xDD, 0xF4, 0xC3, 0x3B, 0x97, 0xA2, 0x05};
  CheckSequence(16, f128);
  CheckSequence(24, f192);
  CheckSequence(32, f256);
}

// A key of any length must expand exactly like its zero-padded form of the next standard size.
void CheckOddSizedKeys() {
  unsigned char buf[32];
  Twofish_key xkey;
  Twofish_key padded;
  std::memset(buf, 0, sizeof buf);
  Twofish_prepare_key(buf, 16, &xkey);
  Twofish_encrypt(&xkey, buf, buf);
  Twofish_encrypt(&xkey, buf, buf + 16);
  for (int i = 31; i >= 0; --i) {
    buf[i] = 0;
    Twofish_prepare_key(buf, i, &xkey);
    Twofish_prepare_key(buf, i <= 16 ? 16 : (i <= 24 ? 24 : 32), &padded);
    if (std::memcmp(&xkey, &padded, sizeof xkey) != 0) {
      Twofish_fatal("Odd sized keys do not expand properly");
    }
  }
}

void InitialiseOnce() {
  CheckPlatform();
  MakeQTables();
  MakeMdsTables();
  Twofish_initialised.store(true, std::memory_order_release);
  CheckKnownAnswers();
  CheckSequences();
  CheckOddSizedKeys();
}

}  // namespace

void Twofish_fatal(const char* msg) {
  std::fflush(stdout);
  std::fprintf(stderr, "\nTwofish fatal error: %s\nProcess terminated\n", msg);
  std::fflush(stderr);
  // _Exit rather than exit: other threads may be running, and static destructors must not pull
  // the tables away from under them.
  std::_Exit(3);
}

void Twofish_initialise() { std::call_once(initialise_once, InitialiseOnce); }

void Twofish_prepare_key(const unsigned char* key, int len, Twofish_key* xkey) {
  if (!Twofish_initialised.load(std::memory_order_acquire)) {
    Twofish_fatal("Twofish implementation was not initialised.");
  }
  if (len < 0 || len > 32) Twofish_fatal("Twofish_prepare_key: illegal key length");

  unsigned char padded[32] = {};
  if (len > 0) std::memcpy(padded, key, static_cast<size_t>(len));
  const int k = len <= 16 ? 2 : (len <= 24 ? 3 : 4);

  uint32_t even[4];
  uint32_t odd[4];
  // S-box key words in the order the h function applies them: sbox[0] last.
  uint32_t sbox[4];
  for (int i = 0; i < k; ++i) {
    const unsigned char* m = padded + 8 * i;
    even[i] = Get32(m);
    odd[i] = Get32(m + 4);
    uint32_t s = 0;
    for (int j = 0; j < 8; ++j) s ^= RS_table[j][m[j]];
    sbox[k - 1 - i] = s;
  }

  for (int i = 0; i < 20; ++i) {
    uint32_t a = HEqualBytes(static_cast<unsigned>(2 * i), even, k);
    uint32_t b = Rol32(HEqualBytes(static_cast<unsigned>(2 * i + 1), odd, k), 8);
    xkey->K[2 * i] = a + b;
    xkey->K[2 * i + 1] = Rol32(a + 2 * b, 9);
  }

  if (k == 2) {
    FillSBoxes<2>(sbox, xkey);
  } else if (k == 3) {
    FillSBoxes<3>(sbox, xkey);
  } else {
    FillSBoxes<4>(sbox, xkey);
  }
  volatile unsigned char* wipe = padded;
  for (size_t i = 0; i < sizeof padded; ++i) wipe[i] = 0;
}

void Twofish_encrypt(const Twofish_key* xkey, const unsigned char* in, unsigned char* out) {
  const uint32_t* K = xkey->K;
  uint32_t a = Get32(in) ^ K[0];
  uint32_t b = Get32(in + 4) ^ K[1];
  uint32_t c = Get32(in + 8) ^ K[2];
  uint32_t d = Get32(in + 12) ^ K[3];
  for (int r = 0; r < 16; r += 2) RoundPair(xkey, r, a, b, c, d);
  Put32(c ^ K[4], out);
  Put32(d ^ K[5], out + 4);
  Put32(a ^ K[6], out + 8);
  Put32(b ^ K[7], out + 12);
}

namespace {

// The first output byte of the encryption of N blocks at once. The loops over the lanes have a
// constant trip count and unroll, so the lanes' lookups are independent instructions the CPU
// overlaps. Byte 0 is the low byte of c ^ K[4]; c is final after the first half of the last
// round, so the second half (which only updates a and b) is left out.
template <int N>
inline void EncryptFirstBytes(const Twofish_key* xkey, const unsigned char* const* in,
                              unsigned char* out) {
  const uint32_t* K = xkey->K;
  uint32_t a[N], b[N], c[N], d[N];
  for (int i = 0; i < N; ++i) {
    a[i] = Get32(in[i]) ^ K[0];
    b[i] = Get32(in[i] + 4) ^ K[1];
    c[i] = Get32(in[i] + 8) ^ K[2];
    d[i] = Get32(in[i] + 12) ^ K[3];
  }
  for (int r = 0; r < 14; r += 2) {
    for (int i = 0; i < N; ++i) {
      uint32_t t0 = G0(xkey, a[i]);
      uint32_t t1 = G1(xkey, b[i]);
      c[i] = Ror32(c[i] ^ (t0 + t1 + K[8 + 2 * r]), 1);
      d[i] = Rol32(d[i], 1) ^ (t0 + 2 * t1 + K[9 + 2 * r]);
    }
    for (int i = 0; i < N; ++i) {
      uint32_t t0 = G0(xkey, c[i]);
      uint32_t t1 = G1(xkey, d[i]);
      a[i] = Ror32(a[i] ^ (t0 + t1 + K[10 + 2 * r]), 1);
      b[i] = Rol32(b[i], 1) ^ (t0 + 2 * t1 + K[11 + 2 * r]);
    }
  }
  for (int i = 0; i < N; ++i) {
    uint32_t t0 = G0(xkey, a[i]);
    uint32_t t1 = G1(xkey, b[i]);
    c[i] = Ror32(c[i] ^ (t0 + t1 + K[36]), 1);
    out[i] = static_cast<unsigned char>(c[i] ^ K[4]);
  }
}

}  // namespace

unsigned char Twofish_encrypt_first_byte(const Twofish_key* xkey, const unsigned char* in) {
  unsigned char out;
  EncryptFirstBytes<1>(xkey, &in, &out);
  return out;
}

void Twofish_encrypt_first_bytes_x4(const Twofish_key* xkey, const unsigned char* const in[4],
                                    unsigned char out[4]) {
  EncryptFirstBytes<4>(xkey, in, out);
}

namespace {

// What the first two rounds of a block need of its last register byte x (the byte 15, the top
// byte of the last word) is a few steps; the rest depends on the other 15 bytes only and is made
// in advance. e is the last word after the first round with x taken as 0; p the part of the
// second round's g that looks up the bytes 1 and 2 of that word, which x does not change; t10
// and t11 the second round's other g with its keys added.
struct BlockHead {
  uint32_t a, b, c1, e, p, t10, t11;
};

// The head of the block whose register words are w0, w1, w2 and w3 (w3's top byte taken as 0).
inline BlockHead MakeHead(const Twofish_key* xkey, uint32_t w0, uint32_t w1, uint32_t w2,
                          uint32_t w3) {
  const uint32_t* K = xkey->K;
  BlockHead h;
  h.a = w0 ^ K[0];
  h.b = w1 ^ K[1];
  uint32_t t0 = G0(xkey, h.a);
  uint32_t t1 = G1(xkey, h.b);
  h.c1 = Ror32((w2 ^ K[2]) ^ (t0 + t1 + K[8]), 1);
  h.e = Rol32(w3 ^ K[3], 1) ^ (t0 + 2 * t1 + K[9]);
  // x changes the bits 0 and 25 to 31 of the last word after the first round.
  h.p = xkey->s[2][(h.e >> 8) & 0xFF] ^ xkey->s[3][(h.e >> 16) & 0xFF];
  uint32_t t0b = G0(xkey, h.c1);
  h.t10 = t0b + K[10];
  h.t11 = t0b + K[11];
  return h;
}

}  // namespace

void Twofish_cfb8_encrypt(const Twofish_key* xkey, const unsigned char reg[16],
                          const unsigned char* in, unsigned char* out, int n) {
  const uint32_t* K = xkey->K;
  uint32_t w0 = Get32(reg), w1 = Get32(reg + 4), w2 = Get32(reg + 8), w3 = Get32(reg + 12);
  uint32_t x = w3 >> 24;
  BlockHead head = MakeHead(xkey, w0, w1, w2, w3 & 0x00FFFFFFu);
  for (int i = 0; i < n; ++i) {
    // The first two rounds, finished with the register's last byte x; the last word's rotation
    // by one moves x's top bit to bit 0.
    uint32_t d = head.e ^ (x << 25) ^ (x >> 7);
    uint32_t t1 = xkey->s[0][d >> 24] ^ xkey->s[1][d & 0xFF] ^ head.p;
    uint32_t a = Ror32(head.a ^ (head.t10 + t1), 1);
    uint32_t b = Rol32(head.b, 1) ^ (head.t11 + 2 * t1);
    uint32_t c = head.c1;
    // The next block's register but its last byte, which this block makes: its head is made
    // meanwhile.
    const uint32_t n0 = (w0 >> 8) | (w1 << 24);
    const uint32_t n1 = (w1 >> 8) | (w2 << 24);
    const uint32_t n2 = (w2 >> 8) | (w3 << 24);
    const uint32_t n3 = w3 >> 8;
    const BlockHead next = MakeHead(xkey, n0, n1, n2, n3);
    for (int r = 2; r < 14; r += 2) RoundPair(xkey, r, a, b, c, d);
    c = Ror32(c ^ (G0(xkey, a) + G1(xkey, b) + K[36]), 1);
    x = (in[i] ^ c ^ K[4]) & 0xFF;
    out[i] = static_cast<unsigned char>(x);
    w0 = n0;
    w1 = n1;
    w2 = n2;
    w3 = n3 | (x << 24);
    head = next;
  }
}

void Twofish_decrypt(const Twofish_key* xkey, const unsigned char* in, unsigned char* out) {
  const uint32_t* K = xkey->K;
  uint32_t c = Get32(in) ^ K[4];
  uint32_t d = Get32(in + 4) ^ K[5];
  uint32_t a = Get32(in + 8) ^ K[6];
  uint32_t b = Get32(in + 12) ^ K[7];
  for (int r = 14; r >= 0; r -= 2) {
    uint32_t t0 = G0(xkey, c);
    uint32_t t1 = G1(xkey, d);
    a = Rol32(a, 1) ^ (t0 + t1 + K[10 + 2 * r]);
    b = Ror32(b ^ (t0 + 2 * t1 + K[11 + 2 * r]), 1);
    t0 = G0(xkey, a);
    t1 = G1(xkey, b);
    c = Rol32(c, 1) ^ (t0 + t1 + K[8 + 2 * r]);
    d = Ror32(d ^ (t0 + 2 * t1 + K[9 + 2 * r]), 1);
  }
  Put32(a ^ K[0], out);
  Put32(b ^ K[1], out + 4);
  Put32(c ^ K[2], out + 8);
  Put32(d ^ K[3], out + 12);
}
