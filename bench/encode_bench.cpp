// EncodeData over 1 MiB against an 8-bit cipher feedback Twofish built on nettle with the same
// key derivation, measured in the same run; prints the time ratio (ours / nettle, lower is
// better, at most 1 is the target). Exit status 1 when the target is missed (0 in a smoke run,
// JEV_BENCH_SMOKE=1: bench/smoke.h), 2 when it cannot be measured.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "crypto/twofish.h"
#include "protocol/jev_const.h"
#include "protocol/nettle_oracle.h"
#include "ratio_reporter.h"
#include "smoke.h"

namespace {

constexpr int kSize = 1 << 20;
const char kKeyText[] = "0123456789abcdef";

String Payload() {
  String data;
  data.SetLength(kSize);
  for (int i = 0; i < kSize; ++i) data.Data()[i] = static_cast<char>(i * 131 + 7);
  return data;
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
BENCHMARK(BM_EncodeData)->Unit(benchmark::kMillisecond)->MinTime(bench::SmokeMinTime(0.5));

void BM_NettleCfb8(benchmark::State& state) {
  String payload = Payload();
  std::string data(payload.Data(), kSize);
  for (auto _ : state) {
    std::string cipher = NettleCfb8(data, kKeyText, true);
    benchmark::DoNotOptimize(cipher.data());
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}
BENCHMARK(BM_NettleCfb8)->Unit(benchmark::kMillisecond)->MinTime(bench::SmokeMinTime(0.5));

}  // namespace

int main(int argc, char** argv) {
  Twofish_initialise();
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double ours = reporter.Time("BM_EncodeData");
  double reference = reporter.Time("BM_NettleCfb8");
  benchmark::Shutdown();
  if (ours <= 0 || reference <= 0) {
    std::fprintf(stderr, "a benchmark did not run\n");
    return 2;
  }
  std::printf(
      "EncodeData 1 MiB: %.3f ms, nettle CFB-8 Twofish: %.3f ms, ratio %.3f (target <= 1)\n", ours,
      reference, ours / reference);
  return bench::TargetStatus(ours / reference > 1 ? 1 : 0);
}
