#include "crypto/twofish.h"

#include <gtest/gtest.h>
#include <nettle/twofish.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

std::vector<unsigned char> FromHex(const std::string& hex) {
  std::vector<unsigned char> v;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    v.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return v;
}

std::string Hex(const unsigned char* b, size_t n) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += kDigits[b[i] >> 4];
    s += kDigits[b[i] & 15];
  }
  return s;
}

class TwofishTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Twofish_initialise(); }
};

// Entries of the designers' chained tables and their intermediate-values examples.
TEST_F(TwofishTest, PublishedVectors) {
  struct Case {
    const char* key;
    const char* plain;
    const char* cipher;
  };
  const Case kCases[] = {
      {"00000000000000000000000000000000", "00000000000000000000000000000000",
       "9F589F5CF6122C32B6BFEC2F2AE8C35A"},
      {"9F589F5CF6122C32B6BFEC2F2AE8C35A", "D491DB16E7B1C39E86CB086B789F5419",
       "019F9809DE1711858FAAC3A3BA20FBC3"},
      {"0123456789ABCDEFFEDCBA98765432100011223344556677", "00000000000000000000000000000000",
       "CFD1D2E5A9BE9CDF501F13B892BD2248"},
      {"88B2B2706B105E36B446BB6D731A1E88EFA71F788965BD44", "39DA69D6BA4997D585B6DC073CA341B2",
       "182B02D81497EA45F9DAACDC29193A65"},
      {"000000000000000000000000000000000000000000000000", "00000000000000000000000000000000",
       "EFA71F788965BD4453F860178FC19101"},
      {"0123456789ABCDEFFEDCBA987654321000112233445566778899AABBCCDDEEFF",
       "00000000000000000000000000000000", "37527BE0052334B89F0CFCCAE87CFA20"},
      {"D43BB7556EA32E46F2A282B7D45B4E0D57FF739D4DC92C1BD7FC01700CC8216F",
       "90AFE91BB288544F2C32DC239B2635E6", "6CB4561C40BF0A9705931CB6D408E7FA"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.key);
    std::vector<unsigned char> key = FromHex(c.key);
    std::vector<unsigned char> plain = FromHex(c.plain);
    Twofish_key xkey;
    Twofish_prepare_key(key.data(), static_cast<int>(key.size()), &xkey);
    unsigned char out[16];
    Twofish_encrypt(&xkey, plain.data(), out);
    EXPECT_EQ(Hex(out, 16), c.cipher);
    Twofish_decrypt(&xkey, out, out);
    EXPECT_EQ(Hex(out, 16), c.plain);
  }
}

// Random keys of every length from 0 to 32 against the oracle, which pads short keys the same
// way; includes the 20-byte digest keys the protocol uses.
TEST_F(TwofishTest, MatchesNettleForEveryKeyLength) {
  std::mt19937 gen(11);
  for (int len = 0; len <= 32; ++len) {
    SCOPED_TRACE(len);
    for (int trial = 0; trial < 8; ++trial) {
      unsigned char key[32];
      unsigned char block[16];
      for (unsigned char& b : key) b = static_cast<unsigned char>(gen());
      for (unsigned char& b : block) b = static_cast<unsigned char>(gen());
      Twofish_key xkey;
      Twofish_prepare_key(key, len, &xkey);
      twofish_ctx oracle;
      // The oracle takes no empty key; an empty key is the all-zero 16-byte key.
      unsigned char zero[16] = {};
      twofish_set_key(&oracle, len == 0 ? 16 : static_cast<size_t>(len), len == 0 ? zero : key);

      unsigned char got[16];
      unsigned char want[16];
      Twofish_encrypt(&xkey, block, got);
      twofish_encrypt(&oracle, 16, want, block);
      ASSERT_EQ(Hex(got, 16), Hex(want, 16));
      Twofish_decrypt(&xkey, got, got);
      ASSERT_EQ(Hex(got, 16), Hex(block, 16));
    }
  }
}

TEST_F(TwofishTest, ShortKeyEqualsItsZeroPaddedForm) {
  unsigned char key[24] = {};
  for (int i = 0; i < 20; ++i) key[i] = static_cast<unsigned char>(i * 37 + 1);
  Twofish_key k20;
  Twofish_key k24;
  Twofish_prepare_key(key, 20, &k20);
  Twofish_prepare_key(key, 24, &k24);
  EXPECT_EQ(std::memcmp(&k20, &k24, sizeof k20), 0);
}

TEST_F(TwofishTest, InPlaceMatchesSeparateBuffers) {
  unsigned char key[32];
  for (int i = 0; i < 32; ++i) key[i] = static_cast<unsigned char>(255 - i);
  Twofish_key xkey;
  Twofish_prepare_key(key, 32, &xkey);
  unsigned char block[16];
  for (int i = 0; i < 16; ++i) block[i] = static_cast<unsigned char>(i * 11);
  unsigned char separate[16];
  Twofish_encrypt(&xkey, block, separate);
  unsigned char inPlace[16];
  std::memcpy(inPlace, block, 16);
  Twofish_encrypt(&xkey, inPlace, inPlace);
  EXPECT_EQ(Hex(inPlace, 16), Hex(separate, 16));
  Twofish_decrypt(&xkey, inPlace, inPlace);
  EXPECT_EQ(Hex(inPlace, 16), Hex(block, 16));
}

// Connection threads expand keys and encrypt at the same time, sharing only the fixed tables;
// a call of Twofish_initialise while they do (every user may call it) must leave the tables
// alone.
TEST_F(TwofishTest, ConcurrentUseGivesTheSameResults) {
  auto run = [](int seed, unsigned char* out) {
    Twofish_initialise();
    unsigned char key[20];
    for (int i = 0; i < 20; ++i) key[i] = static_cast<unsigned char>(seed * 31 + i);
    unsigned char block[16] = {};
    for (int round = 0; round < 200; ++round) {
      if (round % 50 == 0) Twofish_initialise();
      Twofish_key xkey;
      Twofish_prepare_key(key, 20, &xkey);
      Twofish_encrypt(&xkey, block, block);
      key[round % 20] = block[0];
    }
    std::memcpy(out, block, 16);
  };
  constexpr int kThreads = 4;
  unsigned char alone[kThreads][16];
  unsigned char together[kThreads][16];
  for (int t = 0; t < kThreads; ++t) run(t, alone[t]);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(run, t, together[t]);
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(Hex(together[t], 16), Hex(alone[t], 16));
}

// The first-byte shortcuts must agree with byte 0 of the whole-block encryption, for every key
// size and for the four lanes of the interleaved form independently.
TEST_F(TwofishTest, FirstBytesMatchTheWholeBlock) {
  std::mt19937 rng(12345);
  for (int keyLen : {0, 16, 20, 24, 32}) {
    SCOPED_TRACE(keyLen);
    unsigned char key[32];
    for (unsigned char& b : key) b = static_cast<unsigned char>(rng());
    Twofish_key xkey;
    Twofish_prepare_key(key, keyLen, &xkey);
    for (int trial = 0; trial < 200; ++trial) {
      unsigned char blocks[4][16];
      for (auto& block : blocks) {
        for (unsigned char& b : block) b = static_cast<unsigned char>(rng());
      }
      const unsigned char* in[4] = {blocks[0], blocks[1], blocks[2], blocks[3]};
      unsigned char four[4];
      Twofish_encrypt_first_bytes_x4(&xkey, in, four);
      for (int lane = 0; lane < 4; ++lane) {
        unsigned char whole[16];
        Twofish_encrypt(&xkey, blocks[lane], whole);
        ASSERT_EQ(four[lane], whole[0]) << "lane " << lane;
        ASSERT_EQ(Twofish_encrypt_first_byte(&xkey, blocks[lane]), whole[0]);
      }
    }
  }
}

// The feedback encryption, which keeps its register in words and starts each block's first
// rounds early, against its definition: a 16-byte register of whole-block encryptions, every
// register byte value reaching the last position.
TEST_F(TwofishTest, FeedbackEncryptionMatchesTheByteRegister) {
  std::mt19937 rng(777);
  for (int keyLen : {0, 16, 32}) {
    unsigned char key[32];
    for (unsigned char& b : key) b = static_cast<unsigned char>(rng());
    Twofish_key xkey;
    Twofish_prepare_key(key, keyLen, &xkey);
    for (int n : {0, 1, 2, 15, 16, 17, 31, 687, 2000}) {
      SCOPED_TRACE(testing::Message() << "key " << keyLen << ", length " << n);
      std::vector<unsigned char> in(static_cast<size_t>(n));
      for (unsigned char& b : in) b = static_cast<unsigned char>(rng());
      unsigned char start[16];
      for (unsigned char& b : start) b = static_cast<unsigned char>(rng());
      std::vector<unsigned char> want(in.size());
      unsigned char reg[16];
      std::memcpy(reg, start, sizeof reg);
      for (size_t i = 0; i < in.size(); ++i) {
        unsigned char block[16];
        Twofish_encrypt(&xkey, reg, block);
        want[i] = static_cast<unsigned char>(in[i] ^ block[0]);
        std::memmove(reg, reg + 1, 15);
        reg[15] = want[i];
      }
      std::vector<unsigned char> got(in.size() + 1, 0xA5);
      Twofish_cfb8_encrypt(&xkey, start, in.data(), got.data(), n);
      EXPECT_EQ(got[in.size()], 0xA5) << "wrote past the end";
      got.pop_back();
      EXPECT_EQ(got, want);
    }
  }
}

TEST(TwofishDeathTest, FailuresEndTheProcessWithStatus3) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(Twofish_fatal("boom"), ::testing::ExitedWithCode(3),
              "\nTwofish fatal error: boom\nProcess terminated\n");
  unsigned char key[40] = {};
  Twofish_key xkey;
  // The threadsafe style runs each statement in a freshly started process, so this one sees
  // the cipher before initialisation.
  EXPECT_EXIT(Twofish_prepare_key(key, 16, &xkey), ::testing::ExitedWithCode(3),
              "Twofish implementation was not initialised.");
  for (int len : {33, -1}) {
    SCOPED_TRACE(len);
    EXPECT_EXIT(
        {
          Twofish_initialise();
          Twofish_prepare_key(key, len, &xkey);
        },
        ::testing::ExitedWithCode(3), "Twofish_prepare_key: illegal key length");
  }
}

}  // namespace
