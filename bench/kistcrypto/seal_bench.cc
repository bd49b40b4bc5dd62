// Sealing 4 MiB chunks through EncryptChunk against OpenSSL's AES-256-GCM
// called directly on the same buffers with a prepared key, in one run. The
// sealed path should keep at least 0.95 of the direct throughput: all it
// adds per chunk is a fresh context with its key schedule and the checks.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "base/random.h"
#include "kistcrypto/internal.h"

namespace zelvo::kistcrypto {
namespace {

constexpr size_t kChunk = static_cast<size_t>(ChunkSize);
const std::string kFileID = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";

struct Buffers {
  Key key{};
  std::vector<uint8_t> plain = std::vector<uint8_t>(kChunk);
  std::vector<uint8_t> out = std::vector<uint8_t>(kChunk + TagSize);
  Buffers() {
    // A zero key or zero input would measure something other than real use.
    if (Err e = Join({RandomBytes(key), RandomBytes(plain)})) {
      std::fprintf(stderr, "seal_bench: %s\n", e.Text().c_str());
      std::exit(1);
    }
  }
};

Buffers& buffers() {
  static Buffers b;
  return b;
}

// The baseline: one context keyed once, then per chunk only the nonce,
// the additional data, the data and the tag.
bool directSeal(EVP_CIPHER_CTX* ctx, Buffers& b, int64_t index) {
  auto nonce = chunkNonce(index);
  auto aad = chunkAAD(kFileID, index, false);
  int n = 0;
  return EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
         EVP_EncryptUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1 &&
         EVP_EncryptUpdate(ctx, b.out.data(), &n, b.plain.data(), static_cast<int>(kChunk)) == 1 &&
         EVP_EncryptFinal_ex(ctx, b.out.data() + kChunk, &n) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, b.out.data() + kChunk) == 1;
}

EVP_CIPHER_CTX* preparedContext(const Key& key) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nullptr);
  return ctx;
}

// Both paths must produce the same bytes, or the comparison means nothing.
bool sameOutput() {
  auto& b = buffers();
  EVP_CIPHER_CTX* ctx = preparedContext(b.key);
  bool ok = directSeal(ctx, b, 5);
  EVP_CIPHER_CTX_free(ctx);
  auto sealed = EncryptChunk(b.key, kFileID, 5, false, b.plain);
  return ok && sealed && std::equal(sealed->begin(), sealed->end(), b.out.begin(),
                                    [](char x, uint8_t y) { return static_cast<uint8_t>(x) == y; });
}

void BM_DirectGCM(benchmark::State& state) {
  auto& b = buffers();
  EVP_CIPHER_CTX* ctx = preparedContext(b.key);
  int64_t index = 0;
  for (auto _ : state) {
    if (!directSeal(ctx, b, index++)) state.SkipWithError("OpenSSL refused");
    benchmark::DoNotOptimize(b.out.data());
    benchmark::ClobberMemory();
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kChunk));
}
BENCHMARK(BM_DirectGCM);

// The upload pipeline's path: sealing into a reused slot.
void BM_EncryptChunkInto(benchmark::State& state) {
  auto& b = buffers();
  int64_t index = 0;
  for (auto _ : state) {
    auto n = EncryptChunk(b.key, kFileID, index, false, b.plain, b.out);
    if (!n) state.SkipWithError(n.error().Text().c_str());
    benchmark::DoNotOptimize(b.out.data());
    benchmark::ClobberMemory();
    ++index;
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kChunk));
}
BENCHMARK(BM_EncryptChunkInto);

// The allocating form: one new buffer of plaintext + 16 bytes per chunk.
void BM_EncryptChunk(benchmark::State& state) {
  auto& b = buffers();
  int64_t index = 0;
  for (auto _ : state) {
    auto sealed = EncryptChunk(b.key, kFileID, index, false, b.plain);
    if (!sealed) state.SkipWithError(sealed.error().Text().c_str());
    benchmark::DoNotOptimize(sealed->data());
    ++index;
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kChunk));
}
BENCHMARK(BM_EncryptChunk);

// Prints the usual table and keeps each benchmark's bytes per second, one
// value per repetition.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end()) rates_[r.run_name.function_name].push_back(it->second.value);
    }
  }
  double Median(const std::string& name) {
    auto v = rates_[name];
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  }

 private:
  std::map<std::string, std::vector<double>> rates_;
};

}  // namespace
}  // namespace zelvo::kistcrypto

int main(int argc, char** argv) {
  using zelvo::kistcrypto::RatioReporter;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!zelvo::kistcrypto::sameOutput()) {
    std::fprintf(stderr, "EncryptChunk and the direct call disagree\n");
    return 1;
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  double direct = reporter.Median("BM_DirectGCM");
  if (direct <= 0) return 0;  // filtered out: nothing to compare against
  std::printf("\nmedian throughput (MiB/s), ratio to direct AES-256-GCM:\n");
  std::printf("  %-22s %10.1f\n", "direct GCM", direct / (1 << 20));
  for (const char* name : {"BM_EncryptChunkInto", "BM_EncryptChunk"}) {
    double r = reporter.Median(name);
    if (r > 0) {
      std::printf("  %-22s %10.1f  ratio %.3f (target 0.95 %s)\n", name + 3, r / (1 << 20), r / direct,
                  r / direct >= 0.95 ? "met" : "NOT met");
    }
  }
  return 0;
}
