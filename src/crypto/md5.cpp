#include "crypto/md5.h"

#include <bit>
#include <cstdint>
#include <cstring>

namespace {

constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

inline uint32_t LoadLe32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

inline void StoreLe32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

void Md5Compress(uint32_t state[4], const unsigned char* block) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = LoadLe32(block + 4 * i);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (int i = 0; i < 64; ++i) {
    uint32_t f;
    int g;
    switch (i / 16) {
      case 0:
        f = d ^ (b & (c ^ d));
        g = i;
        break;
      case 1:
        f = c ^ (d & (b ^ c));
        g = (5 * i + 1) & 15;
        break;
      case 2:
        f = b ^ c ^ d;
        g = (3 * i + 5) & 15;
        break;
      default:
        f = c ^ (b | ~d);
        g = (7 * i) & 15;
        break;
    }
    uint32_t t = d;
    d = c;
    c = b;
    b = b + std::rotl(a + f + kSine[i] + x[g], kShift[i / 16][i & 3]);
    a = t;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

}  // namespace

void MD5Open(MD5* ctx) {
  ctx->state[0] = 0x67452301u;
  ctx->state[1] = 0xefcdab89u;
  ctx->state[2] = 0x98badcfeu;
  ctx->state[3] = 0x10325476u;
  ctx->count[0] = 0;
  ctx->count[1] = 0;
}

void MD5Digest(MD5* ctx, const void* data, unsigned n) {
  if (data == nullptr || n == 0) return;
  unsigned int have = (ctx->count[0] >> 3) & 63;
  uint32_t bitsLow = n << 3;
  ctx->count[0] += bitsLow;
  if (ctx->count[0] < bitsLow) ++ctx->count[1];
  ctx->count[1] += n >> 29;

  const unsigned char* p = static_cast<const unsigned char*>(data);
  if (have > 0) {
    unsigned int take = 64 - have;
    if (take > n) take = n;
    std::memcpy(ctx->buffer + have, p, take);
    p += take;
    n -= take;
    if (have + take < 64) return;
    Md5Compress(ctx->state, ctx->buffer);
  }
  for (; n >= 64; p += 64, n -= 64) Md5Compress(ctx->state, p);
  std::memcpy(ctx->buffer, p, n);
}

void MD5Close(MD5* ctx, unsigned char* out) {
  unsigned char length[8];
  StoreLe32(length, ctx->count[0]);
  StoreLe32(length + 4, ctx->count[1]);
  unsigned int have = (ctx->count[0] >> 3) & 63;
  static const unsigned char kPadding[64] = {0x80};
  MD5Digest(ctx, kPadding, have < 56 ? 56 - have : 120 - have);
  MD5Digest(ctx, length, 8);
  for (int i = 0; i < 4; ++i) StoreLe32(out + 4 * i, ctx->state[i]);
  // Through a volatile pointer, so that clearing the context is not optimised away.
  volatile unsigned char* c = reinterpret_cast<volatile unsigned char*>(ctx);
  for (size_t i = 0; i < sizeof(MD5); ++i) c[i] = 0;
}
