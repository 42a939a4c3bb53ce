#include "nettle_oracle.h"

#include <nettle/cfb.h>
#include <nettle/md5.h>
#include <nettle/sha1.h>
#include <nettle/twofish.h>

#include <cstdint>

namespace {

void TwofishBlocks(const void* ctx, size_t length, uint8_t* dst, const uint8_t* src) {
  twofish_encrypt(static_cast<const twofish_ctx*>(ctx), length, dst, src);
}

const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

}  // namespace

std::string NettleCfb8(const std::string& data, const std::string& keyText, bool encrypt) {
  uint8_t key[24] = {};
  sha1_ctx sha;
  sha1_init(&sha);
  sha1_update(&sha, keyText.size(), Bytes(keyText));
  sha1_digest(&sha, SHA1_DIGEST_SIZE, key);

  twofish_ctx ctx;
  twofish_set_key(&ctx, sizeof(key), key);
  uint8_t iv[TWOFISH_BLOCK_SIZE];
  for (int i = 0; i < TWOFISH_BLOCK_SIZE; ++i) iv[i] = static_cast<uint8_t>(i);
  twofish_encrypt(&ctx, TWOFISH_BLOCK_SIZE, iv, iv);

  std::string out(data.size(), '\0');
  auto* dst = reinterpret_cast<uint8_t*>(out.data());
  if (encrypt) {
    cfb8_encrypt(&ctx, TwofishBlocks, TWOFISH_BLOCK_SIZE, iv, data.size(), dst, Bytes(data));
  } else {
    cfb8_decrypt(&ctx, TwofishBlocks, TWOFISH_BLOCK_SIZE, iv, data.size(), dst, Bytes(data));
  }
  return out;
}

std::string NettleMd5(const std::string& data) {
  md5_ctx ctx;
  md5_init(&ctx);
  md5_update(&ctx, data.size(), Bytes(data));
  uint8_t digest[MD5_DIGEST_SIZE];
  md5_digest(&ctx, MD5_DIGEST_SIZE, digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof(digest));
}
