#include "crypto/sha256.h"

#include <gtest/gtest.h>
#include <nettle/sha2.h>

#include <random>
#include <string>
#include <vector>

namespace {

std::string HexOf(const std::string& text) { return Sha256Hex(Sha256Of(text.data(), text.size())); }

TEST(Sha256, KnownAnswers) {
  struct Case {
    std::string text;
    const char* want;
  };
  const Case kCases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    EXPECT_EQ(HexOf(c.text), c.want);
  }
}

// Every length around the padding boundaries, fed in random pieces, against an independent
// implementation.
TEST(Sha256, AgreesWithReferenceForEveryLengthAndSplit) {
  std::mt19937 random(7);
  for (size_t length = 0; length < 300; ++length) {
    std::vector<uint8_t> data(length);
    for (uint8_t& b : data) b = static_cast<uint8_t>(random());

    sha256_ctx reference;
    sha256_init(&reference);
    sha256_update(&reference, data.size(), data.data());
    uint8_t want[SHA256_DIGEST_SIZE];
    sha256_digest(&reference, sizeof(want), want);

    Sha256 hash;
    for (size_t at = 0; at < length;) {
      size_t piece = std::min<size_t>(length - at, random() % 70);
      hash.Update(data.data() + at, piece);
      at += piece;
    }
    Sha256Digest got = hash.Final();
    ASSERT_EQ(std::vector<uint8_t>(got.begin(), got.end()),
              std::vector<uint8_t>(want, want + sizeof(want)))
        << "length " << length;
  }
}

TEST(Sha256, FinalStartsTheNextHashAfresh) {
  Sha256 hash;
  hash.Update("xyz", 3);
  hash.Final();
  hash.Update("abc", 3);
  EXPECT_EQ(Sha256Hex(hash.Final()), HexOf("abc"));
}

}  // namespace
