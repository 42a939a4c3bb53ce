#include "cipher_env.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "crypto/twofish.h"

namespace {

class CipherEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { Twofish_initialise(); }
};

const ::testing::Environment* const kCipherEnvironment =
    ::testing::AddGlobalTestEnvironment(new CipherEnvironment);  // gtest takes ownership

}  // namespace

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0x0F];
  }
  return out;
}

std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}
