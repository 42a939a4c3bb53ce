#include "crypto/md5.h"

#include <gtest/gtest.h>
#include <nettle/md5.h>

#include <random>
#include <string>
#include <vector>

namespace {

std::string Hex(const unsigned char* b, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += kDigits[b[i] >> 4];
    s += kDigits[b[i] & 15];
  }
  return s;
}

std::string Digest(const std::string& data) {
  MD5 ctx;
  MD5Open(&ctx);
  MD5Digest(&ctx, data.data(), static_cast<unsigned>(data.size()));
  unsigned char out[16];
  MD5Close(&ctx, out);
  return Hex(out, 16);
}

TEST(MD5, Rfc1321Suite) {
  struct Case {
    const char* data;
    const char* want;
  };
  const Case kCases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(Digest(c.data), c.want);
  }
}

TEST(MD5, CloseWithoutDataGivesTheEmptyDigestAndZeroesTheContext) {
  MD5 ctx;
  MD5Open(&ctx);
  unsigned char out[16];
  MD5Close(&ctx, out);
  EXPECT_EQ(Hex(out, 16), "d41d8cd98f00b204e9800998ecf8427e");
  const unsigned char* raw = reinterpret_cast<const unsigned char*>(&ctx);
  for (size_t i = 0; i < sizeof ctx; ++i) ASSERT_EQ(raw[i], 0) << i;
}

// Lengths across the padding boundaries, fed whole and in random pieces.
TEST(MD5, MatchesNettleOnRandomInputsWholeAndInPieces) {
  std::mt19937 gen(7);
  std::vector<unsigned char> data(1500);
  for (unsigned char& b : data) b = static_cast<unsigned char>(gen());
  for (size_t n = 0; n <= data.size(); n += (n < 200 ? 1 : 89)) {
    SCOPED_TRACE(n);
    md5_ctx oracle;
    md5_init(&oracle);
    md5_update(&oracle, n, data.data());
    unsigned char want[16];
    md5_digest(&oracle, MD5_DIGEST_SIZE, want);

    MD5 ctx;
    MD5Open(&ctx);
    for (size_t at = 0; at < n;) {
      size_t piece = std::min<size_t>(gen() % 150, n - at);
      MD5Digest(&ctx, data.data() + at, static_cast<unsigned>(piece));
      at += piece;
    }
    unsigned char got[16];
    MD5Close(&ctx, got);
    ASSERT_EQ(Hex(got, 16), Hex(want, 16));
  }
}

}  // namespace
