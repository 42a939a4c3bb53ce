#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "cipher_env.h"
#include "protocol/jev_const.h"
#include "support/temp_dir.h"

namespace {

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 37 + 11) & 0xFF);
  return s;
}

TEST(EncodeData, MatchesIndependentCfb8) {
  const std::string kKeys[] = {"", "secret", std::string("k\0ey", 4), std::string(1000, 'x')};
  const size_t kLengths[] = {1, 15, 16, 17, 33, 1000};
  for (const std::string& key : kKeys) {
    for (size_t n : kLengths) {
      SCOPED_TRACE(testing::Message() << "key size " << key.size() << ", data size " << n);
      std::string plain = Pattern(n);
      std::string want = NettleCfb8(plain, key, true);
      EXPECT_EQ(Hex(ToStd(EncodeData(FromStd(plain), FromStd(key), 0))), Hex(want));
      EXPECT_EQ(Hex(ToStd(DecodeData(FromStd(want), FromStd(key)))), Hex(plain));
    }
  }
}

// Decoding runs four positions at a time with a serial tail, and its first sixteen positions
// read a staging buffer: every length around those boundaries against the independent cipher.
TEST(DecodeData, EveryShortLengthMatchesIndependentCfb8) {
  const std::string key = "session key";
  for (size_t n = 0; n <= 70; ++n) {
    SCOPED_TRACE(n);
    std::string plain = Pattern(n);
    std::string cipher = n == 0 ? std::string() : NettleCfb8(plain, key, true);
    EXPECT_EQ(Hex(ToStd(DecodeData(FromStd(cipher), FromStd(key)))), Hex(plain));
    EXPECT_EQ(Hex(ToStd(EncodeData(FromStd(plain), FromStd(key), 0))), Hex(cipher));
  }
}

TEST(EncodeData, RoundTripsEveryByteValue) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  all += all;
  String key = "session";
  String cipher = EncodeData(FromStd(all), key, 0);
  ASSERT_EQ(cipher.Length(), static_cast<int>(all.size()));
  EXPECT_NE(ToStd(cipher), all);
  EXPECT_EQ(ToStd(DecodeData(cipher, key)), all);
  EXPECT_NE(ToStd(DecodeData(cipher, "other")), all);
}

TEST(EncodeData, ChangedByteGarblesItAndTheSixteenAfter) {
  std::string plain = Pattern(64);
  String key = "k";
  std::string cipher = ToStd(EncodeData(FromStd(plain), key, 0));
  for (size_t at : {size_t{0}, size_t{20}, size_t{50}}) {
    SCOPED_TRACE(at);
    std::string bad = cipher;
    bad[at] = static_cast<char>(bad[at] ^ 0x5A);
    std::string got = ToStd(DecodeData(FromStd(bad), key));
    ASSERT_EQ(got.size(), plain.size());
    for (size_t i = 0; i < plain.size(); ++i) {
      bool garbled = i >= at && i <= at + 16;
      EXPECT_EQ(got[i] != plain[i], garbled) << "byte " << i;
    }
  }
}

TEST(EncodeData, LengthPrefixOfEachWidthAndEmptyData) {
  String data = "0123456789";
  String cipher = EncodeData(data, "k", 0);
  const char* kPrefixes[] = {"", "0a", "0a00", "0a0000", "0a000000"};
  for (int width = 0; width <= 4; ++width) {
    SCOPED_TRACE(width);
    EXPECT_EQ(Hex(ToStd(EncodeData(data, "k", width))), kPrefixes[width] + Hex(ToStd(cipher)));
    EXPECT_EQ(EncodeData(String(), "k", width).Length(), 0);
  }
  EXPECT_EQ(DecodeData(String(), "k").Length(), 0);
}

TEST(EncodeLength, LowBytesLeastSignificantFirst) {
  String s = FromStd(std::string(0x12C, 'a'));
  const char* kWant[] = {"", "2c", "2c01", "2c0100", "2c010000"};
  for (int width = 0; width <= 4; ++width) {
    EXPECT_EQ(Hex(ToStd(EncodeLength(s, width))), kWant[width]) << width;
  }
}

TEST(DecodeLength, WidthsAndSignedness) {
  struct Case {
    const char* bytes;
    int width;
    int want;
  };
  const Case kCases[] = {{"ffffffff", 4, -1},     {"ffffffff", 2, 65535},
                         {"ffffffff", 1, 255},    {"ffffffff", 0, 0},
                         {"2c010000", 4, 300},    {"00000080", 4, INT32_MIN},
                         {"34120000", 2, 0x1234}, {"563412", 3, 0x123456}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.bytes);
    std::string bytes = Unhex(c.bytes);
    EXPECT_EQ(DecodeLength(bytes.data(), c.width), c.want);
  }
}

TEST(LengthDeathTest, WidthAboveFourIsAProgrammingError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  char bytes[8] = {};
  EXPECT_DEATH(EncodeLength("abc", 5), "digits<=sizeof\\(len\\)");
  EXPECT_DEATH(DecodeLength(bytes, 5), "digits<=sizeof\\(int\\)");
}

TEST(EncodePswd, RawMd5DigestOrEmpty) {
  EXPECT_EQ(EncodePswd(String()).Length(), 0);
  for (std::string pw : {std::string("secret"), std::string("p\0w", 3), std::string(200, 'q')}) {
    EXPECT_EQ(Hex(ToStd(EncodePswd(FromStd(pw)))), Hex(NettleMd5(pw)));
  }
}

}  // namespace
