// EncodeData over 1 MiB against an 8-bit cipher feedback Twofish built on nettle with the same
// key derivation, measured in the same run; prints the time ratio (ours / nettle, lower is
// better, at most 1 is the target).
#include <benchmark/benchmark.h>
#include <nettle/cfb.h>
#include <nettle/sha1.h>
#include <nettle/twofish.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "crypto/twofish.h"
#include "protocol/jev_const.h"

namespace {

constexpr int kSize = 1 << 20;
const char kKeyText[] = "0123456789abcdef";

String Payload() {
  String data;
  data.SetLength(kSize);
  for (int i = 0; i < kSize; ++i) data.Data()[i] = static_cast<char>(i * 131 + 7);
  return data;
}

void TwofishBlocks(const void* ctx, size_t length, uint8_t* dst, const uint8_t* src) {
  twofish_encrypt(static_cast<const twofish_ctx*>(ctx), length, dst, src);
}

void NettleEncode(const String& data, std::vector<uint8_t>& out) {
  uint8_t key[24] = {};
  sha1_ctx sha;
  sha1_init(&sha);
  sha1_update(&sha, sizeof(kKeyText) - 1, reinterpret_cast<const uint8_t*>(kKeyText));
  sha1_digest(&sha, SHA1_DIGEST_SIZE, key);
  twofish_ctx ctx;
  twofish_set_key(&ctx, sizeof(key), key);
  uint8_t iv[TWOFISH_BLOCK_SIZE];
  for (int i = 0; i < TWOFISH_BLOCK_SIZE; ++i) iv[i] = static_cast<uint8_t>(i);
  twofish_encrypt(&ctx, TWOFISH_BLOCK_SIZE, iv, iv);
  cfb8_encrypt(&ctx, TwofishBlocks, TWOFISH_BLOCK_SIZE, iv, static_cast<size_t>(data.Length()),
               out.data(), reinterpret_cast<const uint8_t*>(data.Data()));
}

void BM_EncodeData(benchmark::State& state) {
  String data = Payload();
  String key = kKeyText;
  for (auto _ : state) {
    String cipher = EncodeData(data, key, 0);
    benchmark::DoNotOptimize(cipher.Data());
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}
BENCHMARK(BM_EncodeData)->Unit(benchmark::kMillisecond);

void BM_NettleCfb8(benchmark::State& state) {
  String data = Payload();
  std::vector<uint8_t> out(kSize);
  for (auto _ : state) {
    NettleEncode(data, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}
BENCHMARK(BM_NettleCfb8)->Unit(benchmark::kMillisecond);

// Console output as usual, plus the time per iteration of each benchmark for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration)
        times[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  Twofish_initialise();
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double ours = reporter.times["BM_EncodeData"];
  double reference = reporter.times["BM_NettleCfb8"];
  if (ours > 0 && reference > 0) {
    std::printf(
        "EncodeData 1 MiB: %.3f ms, nettle CFB-8 Twofish: %.3f ms, ratio %.3f (target <= 1)\n",
        ours, reference, ours / reference);
  }
  benchmark::Shutdown();
  return 0;
}
