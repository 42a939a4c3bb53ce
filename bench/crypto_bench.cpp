// The crypto primitives against reference libraries measured in the same run: CRC-32 over
// 64 MiB against zlib (throughput ratio, at least 2 is the target), key preparation (SHA-1 of
// a key text, then the Twofish key expansion) against nettle (time ratio, at most 0.3 is the
// target), and one Twofish block encryption against nettle (time per block). Exit status 1
// when a target is missed (0 in a smoke run, JEV_BENCH_SMOKE=1: bench/smoke.h).
#include <benchmark/benchmark.h>
#include <nettle/sha1.h>
#include <nettle/twofish.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "crypto/ciplib.h"
#include "crypto/twofish.h"
#include "ratio_reporter.h"
#include "smoke.h"

namespace {

constexpr size_t kCrcSize = size_t{64} << 20;
// A key text of the length the agent hashes for each message.
const char kKeyText[] = "k3y-t3xt-0f-a-s3ss10n-0123456789";

const std::vector<unsigned char>& CrcBuffer() {
  static const std::vector<unsigned char> buffer = [] {
    std::vector<unsigned char> v(kCrcSize);
    uint32_t x = 12345;
    for (unsigned char& b : v) {
      x = x * 1103515245u + 12345u;
      b = static_cast<unsigned char>(x >> 24);
    }
    return v;
  }();
  return buffer;
}

void BM_Crc32Jev(benchmark::State& state) {
  const std::vector<unsigned char>& data = CrcBuffer();
  for (auto _ : state) {
    TCRC32 crc;
    crc.UpdateCRC(reinterpret_cast<const char*>(data.data()), static_cast<int>(data.size()));
    benchmark::DoNotOptimize(crc.GetCRC());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(kCrcSize));
}

void BM_Crc32JevSliced(benchmark::State& state) {
  const std::vector<unsigned char>& data = CrcBuffer();
  for (auto _ : state) {
    benchmark::DoNotOptimize(CrcUpdateSliced(0xFFFFFFFFu, data.data(), data.size()));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(kCrcSize));
}

void BM_Crc32Zlib(benchmark::State& state) {
  const std::vector<unsigned char>& data = CrcBuffer();
  for (auto _ : state) {
    benchmark::DoNotOptimize(crc32(0, data.data(), static_cast<uInt>(data.size())));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(kCrcSize));
}

void BM_KeyPrepJev(benchmark::State& state) {
  Twofish_key key;
  for (auto _ : state) {
    THash_SHA sha;
    unsigned char digest[20];
    std::memcpy(digest, sha.GetHash(kKeyText, sizeof(kKeyText) - 1), sizeof digest);
    Twofish_prepare_key(digest, sizeof digest, &key);
    benchmark::DoNotOptimize(key);
  }
}

void BM_KeyPrepNettle(benchmark::State& state) {
  twofish_ctx key;
  for (auto _ : state) {
    sha1_ctx sha;
    sha1_init(&sha);
    sha1_update(&sha, sizeof(kKeyText) - 1, reinterpret_cast<const uint8_t*>(kKeyText));
    uint8_t digest[SHA1_DIGEST_SIZE];
    sha1_digest(&sha, SHA1_DIGEST_SIZE, digest);
    twofish_set_key(&key, sizeof digest, digest);
    benchmark::DoNotOptimize(key);
  }
}

// Chained blocks, as in the feedback mode: each block depends on the previous one.
void BM_BlockJev(benchmark::State& state) {
  Twofish_key key;
  unsigned char keyBytes[20] = {1, 2, 3};
  Twofish_prepare_key(keyBytes, sizeof keyBytes, &key);
  unsigned char block[16] = {};
  for (auto _ : state) {
    Twofish_encrypt(&key, block, block);
    benchmark::DoNotOptimize(block);
  }
}

void BM_BlockNettle(benchmark::State& state) {
  twofish_ctx key;
  uint8_t keyBytes[20] = {1, 2, 3};
  twofish_set_key(&key, sizeof keyBytes, keyBytes);
  uint8_t block[16] = {};
  for (auto _ : state) {
    twofish_encrypt(&key, sizeof block, block, block);
    benchmark::DoNotOptimize(block);
  }
}

BENCHMARK(BM_Crc32Jev)->Unit(benchmark::kMillisecond)->MinTime(bench::SmokeMinTime(1.0));
BENCHMARK(BM_Crc32JevSliced)->Unit(benchmark::kMillisecond)->MinTime(bench::SmokeMinTime(1.0));
BENCHMARK(BM_Crc32Zlib)->Unit(benchmark::kMillisecond)->MinTime(bench::SmokeMinTime(1.0));
BENCHMARK(BM_KeyPrepJev)->MinTime(bench::SmokeMinTime(0.5));
BENCHMARK(BM_KeyPrepNettle)->MinTime(bench::SmokeMinTime(0.5));
BENCHMARK(BM_BlockJev)->MinTime(bench::SmokeMinTime(0.5));
BENCHMARK(BM_BlockNettle)->MinTime(bench::SmokeMinTime(0.5));

}  // namespace

int main(int argc, char** argv) {
  Twofish_initialise();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  auto& t = reporter.times;
  auto have = [&](const char* a, const char* b) { return t.count(a) != 0 && t.count(b) != 0; };
  int missed = 0;
  std::printf("\n");
  if (t.empty()) {
    std::fprintf(stderr, "no benchmark ran\n");
    return 2;
  }
  if (have("BM_Crc32Jev", "BM_Crc32Zlib")) {
    if (CrcHasClmul() && t["BM_Crc32Zlib"] / t["BM_Crc32Jev"] < 2) ++missed;
    std::printf("CRC-32 over 64 MiB, throughput jev / zlib:        %.2f (target >= 2)%s\n",
                t["BM_Crc32Zlib"] / t["BM_Crc32Jev"],
                CrcHasClmul() ? "" : " [no carry-less multiplication: portable path]");
  }
  if (have("BM_Crc32JevSliced", "BM_Crc32Zlib")) {
    std::printf("CRC-32 portable path, throughput jev / zlib:      %.2f\n",
                t["BM_Crc32Zlib"] / t["BM_Crc32JevSliced"]);
  }
  if (have("BM_KeyPrepJev", "BM_KeyPrepNettle")) {
    if (t["BM_KeyPrepJev"] / t["BM_KeyPrepNettle"] > 0.3) ++missed;
    std::printf(
        "Key preparation, time jev / nettle:               %.3f (target <= 0.3)"
        " [%.0f ns vs %.0f ns]\n",
        t["BM_KeyPrepJev"] / t["BM_KeyPrepNettle"], t["BM_KeyPrepJev"], t["BM_KeyPrepNettle"]);
  }
  if (have("BM_BlockJev", "BM_BlockNettle")) {
    std::printf("Twofish_encrypt one block, ns jev vs nettle:      %.1f vs %.1f (ratio %.2f)\n",
                t["BM_BlockJev"], t["BM_BlockNettle"], t["BM_BlockJev"] / t["BM_BlockNettle"]);
  }
  return bench::TargetStatus(missed);
}
