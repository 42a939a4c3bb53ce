// Hashing out of order is a bug of the caller and a digest of a half-done hash would be silently
// wrong, so these assertions stay active in every build.
#undef NDEBUG
#include "crypto/ciplib.h"

#include <assert.h>
#include <immintrin.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace {

constexpr uint32_t kCrcPolynomial = 0xEDB88320u;

using CrcTables = std::array<std::array<uint32_t, 256>, 16>;

// Table 0 is the byte-wise table; table k advances a byte by k further zero bytes, so sixteen
// lookups fold sixteen bytes at once.
constexpr CrcTables MakeCrcTables() {
  CrcTables t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t v = i;
    for (int bit = 0; bit < 8; ++bit) v = (v & 1) ? (v >> 1) ^ kCrcPolynomial : v >> 1;
    t[0][i] = v;
  }
  for (size_t k = 1; k < 16; ++k) {
    for (size_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
  }
  return t;
}

constexpr CrcTables kCrcTables = MakeCrcTables();

inline uint32_t Load32(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

inline uint32_t CrcBytes(uint32_t crc, const unsigned char* p, size_t n) {
  for (size_t i = 0; i < n; ++i) crc = kCrcTables[0][(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}

inline uint32_t Rol(uint32_t x, int n) { return std::rotl(x, n); }

// One 128-bit fold: acc times the two constants of k, added to next.
__attribute__((target("pclmul,sse4.1"))) inline __m128i ClmulFold(__m128i acc, __m128i k,
                                                                  __m128i next) {
  __m128i lo = _mm_clmulepi64_si128(acc, k, 0x00);
  __m128i hi = _mm_clmulepi64_si128(acc, k, 0x11);
  return _mm_xor_si128(_mm_xor_si128(hi, lo), next);
}

}  // namespace

unsigned int REVERSE32(unsigned int x) { return __builtin_bswap32(x); }

unsigned int CrcUpdateSliced(unsigned int crc, const unsigned char* p, size_t n) {
  if constexpr (std::endian::native != std::endian::little) return CrcBytes(crc, p, n);
  const auto& t = kCrcTables;
  while (n >= 16) {
    uint32_t a = Load32(p) ^ crc;
    uint32_t b = Load32(p + 4);
    uint32_t c = Load32(p + 8);
    uint32_t d = Load32(p + 12);
    crc = t[15][a & 0xFF] ^ t[14][(a >> 8) & 0xFF] ^ t[13][(a >> 16) & 0xFF] ^ t[12][a >> 24] ^
          t[11][b & 0xFF] ^ t[10][(b >> 8) & 0xFF] ^ t[9][(b >> 16) & 0xFF] ^ t[8][b >> 24] ^
          t[7][c & 0xFF] ^ t[6][(c >> 8) & 0xFF] ^ t[5][(c >> 16) & 0xFF] ^ t[4][c >> 24] ^
          t[3][d & 0xFF] ^ t[2][(d >> 8) & 0xFF] ^ t[1][(d >> 16) & 0xFF] ^ t[0][d >> 24];
    p += 16;
    n -= 16;
  }
  return CrcBytes(crc, p, n);
}

namespace {

// The constants that move a 128-bit lane by 512 bits: x^(4*128-32) and x^(4*128+32).
constexpr long long kFold512Hi = 0x01c6e41596LL;
constexpr long long kFold512Lo = 0x0154442bd4LL;

// Folds the 64 bytes in flight in x1 to x4 (x1 first) with each further 64-byte block, then
// reduces to 32 bits with Barrett reduction and finishes the last bytes. The constants are
// powers of x modulo the bit-reflected polynomial: x^(4*128+32), x^(4*128-32), x^(128+32),
// x^(128-32), x^64, and the polynomial with its Barrett quotient.
__attribute__((target("pclmul,sse4.1"))) unsigned int ClmulFinish(__m128i x1, __m128i x2,
                                                                  __m128i x3, __m128i x4,
                                                                  const unsigned char* p,
                                                                  size_t n) {
  const __m128i k1k2 = _mm_set_epi64x(kFold512Hi, kFold512Lo);
  const __m128i k3k4 = _mm_set_epi64x(0x00ccaa009eLL, 0x01751997d0LL);
  const __m128i k5 = _mm_set_epi64x(0, 0x0163cd6124LL);
  const __m128i poly = _mm_set_epi64x(0x01f7011641LL, 0x01db710641LL);
  const __m128i mask32 = _mm_setr_epi32(-1, 0, -1, 0);

  while (n >= 64) {
    __m128i l1 = _mm_clmulepi64_si128(x1, k1k2, 0x00);
    __m128i l2 = _mm_clmulepi64_si128(x2, k1k2, 0x00);
    __m128i l3 = _mm_clmulepi64_si128(x3, k1k2, 0x00);
    __m128i l4 = _mm_clmulepi64_si128(x4, k1k2, 0x00);
    x1 = _mm_clmulepi64_si128(x1, k1k2, 0x11);
    x2 = _mm_clmulepi64_si128(x2, k1k2, 0x11);
    x3 = _mm_clmulepi64_si128(x3, k1k2, 0x11);
    x4 = _mm_clmulepi64_si128(x4, k1k2, 0x11);
    x1 = _mm_xor_si128(_mm_xor_si128(x1, l1), _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    x2 = _mm_xor_si128(_mm_xor_si128(x2, l2),
                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)));
    x3 = _mm_xor_si128(_mm_xor_si128(x3, l3),
                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32)));
    x4 = _mm_xor_si128(_mm_xor_si128(x4, l4),
                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48)));
    p += 64;
    n -= 64;
  }

  // Four lanes into one.
  x1 = ClmulFold(x1, k3k4, x2);
  x1 = ClmulFold(x1, k3k4, x3);
  x1 = ClmulFold(x1, k3k4, x4);
  while (n >= 16) {
    x1 = ClmulFold(x1, k3k4, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    p += 16;
    n -= 16;
  }

  // 128 bits to 64.
  x2 = _mm_clmulepi64_si128(x1, k3k4, 0x10);
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2);
  x2 = _mm_srli_si128(x1, 4);
  x1 = _mm_and_si128(x1, mask32);
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(x1, k5, 0x00), x2);

  // Barrett reduction to 32 bits.
  x2 = _mm_and_si128(x1, mask32);
  x2 = _mm_clmulepi64_si128(x2, poly, 0x10);
  x2 = _mm_and_si128(x2, mask32);
  x2 = _mm_clmulepi64_si128(x2, poly, 0x00);
  x1 = _mm_xor_si128(x1, x2);
  const unsigned int crc = static_cast<unsigned int>(_mm_extract_epi32(x1, 1));
  return CrcBytes(crc, p, n);
}

#define JEV_VPCLMUL_TARGET __attribute__((target("avx512f,avx512vl,vpclmulqdq,pclmul,sse4.1")))

// The 128-bit constant (hi, lo) in each of the four lanes.
JEV_VPCLMUL_TARGET inline __m512i Repeat512(long long hi, long long lo) {
  return _mm512_set_epi64(hi, lo, hi, lo, hi, lo, hi, lo);
}

JEV_VPCLMUL_TARGET inline __m512i Load512(const unsigned char* at) {
  return _mm512_loadu_si512(at);
}

// Each 128-bit lane of a times the two constants of k, added to b (0x96: the exclusive or of
// the three).
JEV_VPCLMUL_TARGET inline __m512i Fold512(__m512i a, __m512i k, __m512i b) {
  return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(a, k, 0x00),
                                   _mm512_clmulepi64_epi128(a, k, 0x11), b, 0x96);
}

}  // namespace

// Folds 64-byte blocks with carry-less multiplication, four 128-bit lanes at a time.
__attribute__((target("pclmul,sse4.1"))) unsigned int CrcUpdateClmul(unsigned int crc,
                                                                     const unsigned char* p,
                                                                     size_t n) {
  if (n < 64) return CrcUpdateSliced(crc, p, n);
  __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i x2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
  __m128i x3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
  __m128i x4 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48));
  x1 = _mm_xor_si128(x1, _mm_cvtsi32_si128(static_cast<int>(crc)));
  return ClmulFinish(x1, x2, x3, x4, p + 64, n - 64);
}

// Folds 256-byte blocks, sixteen 128-bit lanes in four 512-bit registers at a time: each lane by
// 2048 bits (x^(16*128+32) and x^(16*128-32)), then the four registers into one by 512 bits,
// whose four lanes go on through the 128-bit path.
JEV_VPCLMUL_TARGET unsigned int CrcUpdateVpclmul(unsigned int crc, const unsigned char* p,
                                                 size_t n) {
  if (n < 256) return CrcUpdateClmul(crc, p, n);
  const __m512i k2048 = Repeat512(0x01322d1430LL, 0x011542778aLL);
  const __m512i k512 = Repeat512(kFold512Hi, kFold512Lo);
  // The running value goes into the first 32 bits; the rest of the register is zero.
  __m512i z0 = _mm512_xor_si512(Load512(p), _mm512_maskz_set1_epi32(1, static_cast<int>(crc)));
  __m512i z1 = Load512(p + 64);
  __m512i z2 = Load512(p + 128);
  __m512i z3 = Load512(p + 192);
  p += 256;
  n -= 256;
  while (n >= 256) {
    z0 = Fold512(z0, k2048, Load512(p));
    z1 = Fold512(z1, k2048, Load512(p + 64));
    z2 = Fold512(z2, k2048, Load512(p + 128));
    z3 = Fold512(z3, k2048, Load512(p + 192));
    p += 256;
    n -= 256;
  }
  z1 = Fold512(z0, k512, z1);
  z2 = Fold512(z1, k512, z2);
  z3 = Fold512(z2, k512, z3);
  __m128i lanes[4];
  _mm512_storeu_si512(lanes, z3);
  return ClmulFinish(lanes[0], lanes[1], lanes[2], lanes[3], p, n);
}

bool CrcHasClmul() {
  static const bool has = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return has;
}

bool CrcHasVpclmul() {
  static const bool has = CrcHasClmul() && __builtin_cpu_supports("avx512f") &&
                          __builtin_cpu_supports("avx512vl") &&
                          __builtin_cpu_supports("vpclmulqdq");
  return has;
}

unsigned int CrcUpdate(unsigned int crc, const unsigned char* p, size_t n) {
  if (n >= 256 && CrcHasVpclmul()) return CrcUpdateVpclmul(crc, p, n);
  if (n >= 64 && CrcHasClmul()) return CrcUpdateClmul(crc, p, n);
  return CrcUpdateSliced(crc, p, n);
}

TCRC32::TCRC32() {
  std::memcpy(table, kCrcTables[0].data(), sizeof table);
  InitCRC();
}

void TCRC32::InitCRC() { crc = 0xFFFFFFFFu; }

void TCRC32::UpdateCRC(unsigned char b) { crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8); }

void TCRC32::UpdateCRC(const char* p, int n) {
  if (p == nullptr) return;
  size_t count = 0;
  if (n == -1) {
    count = std::strlen(p);
  } else if (n > 0) {
    count = static_cast<size_t>(n);
  }
  crc = CrcUpdate(crc, reinterpret_cast<const unsigned char*>(p), count);
}

unsigned int TCRC32::GetBlockCRC(const char* p, int n) {
  InitCRC();
  UpdateCRC(p, n);
  return GetCRC();
}

namespace {

void ShaCompress(uint32_t h[5], const unsigned char* block) {
  uint32_t w[16];
  for (int i = 0; i < 16; ++i) w[i] = REVERSE32(Load32(block + 4 * i));
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
  for (int i = 0; i < 80; ++i) {
    uint32_t wi;
    if (i < 16) {
      wi = w[i];
    } else {
      wi = Rol(w[(i + 13) & 15] ^ w[(i + 8) & 15] ^ w[(i + 2) & 15] ^ w[i & 15], 1);
      w[i & 15] = wi;
    }
    uint32_t f;
    uint32_t k;
    if (i < 20) {
      f = d ^ (b & (c ^ d));
      k = 0x5A827999u;
    } else if (i < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1u;
    } else if (i < 60) {
      f = (b & c) | (d & (b | c));
      k = 0x8F1BBCDCu;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6u;
    }
    uint32_t t = Rol(a, 5) + f + e + k + wi;
    e = d;
    d = c;
    c = Rol(b, 30);
    b = a;
    a = t;
  }
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += e;
}

}  // namespace

THash_SHA::THash_SHA() : fInitialized(0), digestSize(20) { Init(); }

THash_SHA::~THash_SHA() { Burn(); }

void THash_SHA::Burn() {
  lenHi = 0;
  lenLo = 0;
  index = 0;
  // Through a volatile pointer, so that clearing key material is not optimised away.
  volatile unsigned char* c = reinterpret_cast<volatile unsigned char*>(chain);
  for (size_t i = 0; i < sizeof chain; ++i) c[i] = 0;
  volatile unsigned char* b = buffer;
  for (size_t i = 0; i < sizeof buffer; ++i) b[i] = 0;
  fInitialized = 0;
}

void THash_SHA::Init() {
  Burn();
  chain[0] = 0x67452301u;
  chain[1] = 0xEFCDAB89u;
  chain[2] = 0x98BADCFEu;
  chain[3] = 0x10325476u;
  chain[4] = 0xC3D2E1F0u;
  fInitialized = 1;
}

void THash_SHA::Update(const char* data, long n) {
  if (!fInitialized) Init();
  if (data == nullptr || n <= 0) return;
  unsigned long long bits = static_cast<unsigned long long>(n) * 8u;
  uint32_t low = lenLo + static_cast<uint32_t>(bits);
  lenHi += static_cast<uint32_t>(bits >> 32) + (low < lenLo ? 1u : 0u);
  lenLo = low;

  const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
  size_t left = static_cast<size_t>(n);
  if (index > 0) {
    size_t take = 64 - index;
    if (take > left) take = left;
    std::memcpy(buffer + index, p, take);
    index += static_cast<unsigned int>(take);
    p += take;
    left -= take;
    if (index < 64) return;
    ShaCompress(chain, buffer);
    index = 0;
  }
  for (; left >= 64; p += 64, left -= 64) ShaCompress(chain, p);
  std::memcpy(buffer, p, left);
  index = static_cast<unsigned int>(left);
}

void THash_SHA::Final() {
  assert(fInitialized);
  buffer[index++] = 0x80;
  if (index > 56) {
    std::memset(buffer + index, 0, 64 - index);
    ShaCompress(chain, buffer);
    index = 0;
  }
  std::memset(buffer + index, 0, 56 - index);
  uint32_t hi = REVERSE32(lenHi);
  uint32_t lo = REVERSE32(lenLo);
  std::memcpy(buffer + 56, &hi, 4);
  std::memcpy(buffer + 60, &lo, 4);
  ShaCompress(chain, buffer);
  for (uint32_t& word : chain) word = REVERSE32(word);
  // The digest stays in chain; everything else is cleared.
  lenHi = 0;
  lenLo = 0;
  index = 0;
  std::memset(buffer, 0, sizeof buffer);
  fInitialized = 0;
}

const char* THash_SHA::GetHash(const char* data, long n) {
  if (data == nullptr) {
    assert(!fInitialized);
    return reinterpret_cast<const char*>(chain);
  }
  Init();
  Update(data, n);
  Final();
  return reinterpret_cast<const char*>(chain);
}
