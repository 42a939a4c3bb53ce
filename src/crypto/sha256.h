// SHA-256 (FIPS 180-4), for the digests of the shell scripts an administrator allows.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr size_t kSha256Size = 32;
using Sha256Digest = std::array<uint8_t, kSha256Size>;

// A hash in progress: any number of Update calls, then Final once. A Final'd object starts
// over with the next Update.
class Sha256 {
 public:
  Sha256() { Reset(); }

  // Back to the initial state, nothing hashed.
  void Reset();
  // Appends n bytes of data (null with n == 0 adds nothing).
  void Update(const void* data, size_t n);
  // Pads, and the digest of everything appended since the last Reset; then Reset().
  Sha256Digest Final();

 private:
  void Compress(const uint8_t* block);

  uint32_t state_[8];
  uint64_t length_;  // bytes appended
  uint8_t buffer_[64];
  size_t used_;  // bytes waiting in buffer_
};

// The digest of n bytes of data in one call.
Sha256Digest Sha256Of(const void* data, size_t n);

// The digest as 64 lower-case hexadecimal digits.
std::string Sha256Hex(const Sha256Digest& digest);
