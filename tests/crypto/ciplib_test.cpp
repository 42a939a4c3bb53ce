#include "crypto/ciplib.h"

#include <gtest/gtest.h>
#include <nettle/sha1.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

std::vector<unsigned char> RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<unsigned char> v(n);
  for (unsigned char& b : v) b = static_cast<unsigned char>(gen());
  return v;
}

// The value TCRC32 reports: the complement of the common CRC-32.
unsigned int ZlibValue(const unsigned char* p, size_t n) {
  return ~static_cast<unsigned int>(crc32(0, p, static_cast<uInt>(n)));
}

std::string Hex(const void* p, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  const unsigned char* b = static_cast<const unsigned char*>(p);
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += kDigits[b[i] >> 4];
    s += kDigits[b[i] & 15];
  }
  return s;
}

TEST(TCRC32, KnownValuesUseTheComplementedConvention) {
  struct Case {
    const char* data;
    int n;
    unsigned int want;
  };
  const Case kCases[] = {
      {"123456789", 9, 0x340BC6D9u},
      {"", 0, 0xFFFFFFFFu},
      {"123456789", -1, 0x340BC6D9u},
      {"\x80\xFF", 2, ZlibValue(reinterpret_cast<const unsigned char*>("\x80\xFF"), 2)},
      {"abc", -2, 0xFFFFFFFFu},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.data);
    TCRC32 crc;
    EXPECT_EQ(crc.GetBlockCRC(c.data, c.n), c.want);
  }
  TCRC32 crc;
  crc.UpdateCRC(nullptr, 5);
  EXPECT_EQ(crc.GetCRC(), 0xFFFFFFFFu);
}

TEST(TCRC32, ByteWiseAndChunkedUpdatesAgreeWithBlock) {
  std::vector<unsigned char> data = RandomBytes(5000, 1);
  const char* p = reinterpret_cast<const char*>(data.data());
  TCRC32 whole;
  unsigned int want = whole.GetBlockCRC(p, static_cast<int>(data.size()));
  EXPECT_EQ(want, ZlibValue(data.data(), data.size()));

  TCRC32 bytes;
  for (unsigned char b : data) bytes.UpdateCRC(b);
  EXPECT_EQ(bytes.GetCRC(), want);

  std::mt19937 gen(2);
  TCRC32 chunks;
  for (size_t at = 0; at < data.size();) {
    size_t n = std::min<size_t>(gen() % 300, data.size() - at);
    chunks.UpdateCRC(p + at, static_cast<int>(n));
    at += n;
  }
  EXPECT_EQ(chunks.GetCRC(), want);
}

// Every path over lengths around the folding block sizes, at every alignment.
TEST(CrcUpdate, EveryPathMatchesZlibOverLengthsAndAlignments) {
  std::vector<unsigned char> data = RandomBytes(70000, 3);
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 300; ++n) lengths.push_back(n);
  for (size_t n : {511u, 512u, 513u, 1023u, 4096u, 4111u, 65536u, 69983u}) lengths.push_back(n);

  struct Path {
    const char* name;
    unsigned int (*fn)(unsigned int, const unsigned char*, size_t);
  };
  std::vector<Path> paths = {{"sliced", CrcUpdateSliced}, {"dispatch", CrcUpdate}};
  if (CrcHasClmul()) paths.push_back({"clmul", CrcUpdateClmul});
  if (CrcHasVpclmul()) paths.push_back({"vpclmul", CrcUpdateVpclmul});

  for (const Path& path : paths) {
    SCOPED_TRACE(path.name);
    for (size_t offset = 0; offset < 16; ++offset) {
      for (size_t n : lengths) {
        const unsigned char* p = data.data() + offset;
        ASSERT_EQ(path.fn(0xFFFFFFFFu, p, n), ZlibValue(p, n)) << "offset " << offset << " n " << n;
      }
    }
    // Continuing from a running value.
    unsigned int running = path.fn(0xFFFFFFFFu, data.data(), 1000);
    EXPECT_EQ(path.fn(running, data.data() + 1000, 5000), ZlibValue(data.data(), 6000));
  }
  if (!CrcHasClmul()) GTEST_SKIP() << "no carry-less multiplication on this processor";
}

void Sha1Nettle(const unsigned char* p, size_t n, unsigned char out[20]) {
  sha1_ctx ctx;
  sha1_init(&ctx);
  sha1_update(&ctx, n, p);
  sha1_digest(&ctx, SHA1_DIGEST_SIZE, out);
}

TEST(THash_SHA, PublishedDigests) {
  struct Case {
    std::string data;
    const char* want;
  };
  const Case kCases[] = {
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.data.substr(0, 20));
    THash_SHA sha;
    EXPECT_EQ(Hex(sha.GetHash(c.data.data(), static_cast<long>(c.data.size())), 20), c.want);
    EXPECT_EQ(Hex(sha.GetHash(nullptr, 0), 20), c.want);
    EXPECT_EQ(Hex(sha.chain, 20), c.want);
  }
  THash_SHA sha;
  EXPECT_EQ(sha.GetHashSize(), 20);
}

// Lengths around the padding boundaries (55, 56, 63, 64 and their next blocks), fed whole and
// in random pieces, reusing one object after Final.
TEST(THash_SHA, MatchesNettleOnRandomInputsWholeAndInPieces) {
  std::vector<unsigned char> data = RandomBytes(1200, 4);
  const char* p = reinterpret_cast<const char*>(data.data());
  std::mt19937 gen(5);
  THash_SHA sha;
  for (size_t n = 0; n <= 1200; n += (n < 200 ? 1 : 97)) {
    SCOPED_TRACE(n);
    unsigned char want[20];
    Sha1Nettle(data.data(), n, want);
    ASSERT_EQ(Hex(sha.GetHash(p, static_cast<long>(n)), 20), Hex(want, 20));

    sha.Init();
    for (size_t at = 0; at < n;) {
      size_t piece = std::min<size_t>(gen() % 130, n - at);
      sha.Update(p + at, static_cast<long>(piece));
      at += piece;
    }
    sha.Final();
    ASSERT_EQ(Hex(sha.chain, 20), Hex(want, 20));
  }
}

TEST(THash_SHA, BurnClearsEverything) {
  THash_SHA sha;
  sha.Update("secret key text", 15);
  sha.Burn();
  EXPECT_EQ(sha.fInitialized, 0);
  EXPECT_EQ(sha.lenLo, 0u);
  EXPECT_EQ(sha.index, 0u);
  for (unsigned int w : sha.chain) EXPECT_EQ(w, 0u);
  for (unsigned char b : sha.buffer) EXPECT_EQ(b, 0);
  // Update after Burn starts a fresh hash.
  sha.Update("abc", 3);
  sha.Final();
  EXPECT_EQ(Hex(sha.chain, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(THash_SHADeathTest, OutOfOrderUseStopsTheProcess) {
  EXPECT_DEATH(
      {
        THash_SHA sha;
        sha.Burn();
        sha.Final();
      },
      "ciplib.*void THash_SHA::Final\\(\\).*Assertion .fInitialized' failed");
  EXPECT_DEATH(
      {
        THash_SHA sha;
        sha.GetHash("abc", 3);
        sha.Final();
      },
      "Assertion .fInitialized' failed");
  EXPECT_DEATH(
      {
        THash_SHA sha;
        sha.GetHash(nullptr, 0);
      },
      "ciplib.*THash_SHA::GetHash\\(const char ?\\*, long( int)?\\).*Assertion .!fInitialized' "
      "failed");
}

TEST(REVERSE32, SwapsTheFourBytes) { EXPECT_EQ(REVERSE32(0x12345678u), 0x78563412u); }

}  // namespace
