// Encoding and decoding the values that cross the phone-links channel.
#include <benchmark/benchmark.h>

#include "quillmarsh/engine/standard_codec.h"

namespace {

// Entries differ by index: for i = 3 the id is "3", the uri ends in 73 and receivedAt is
// 1797316295126, a value too large for 32 bits.
quillmarsh::EncodableValue pendingLinks(int count) {
  quillmarsh::EncodableList links;
  for (int i = 0; i < count; ++i) {
    links.push_back(quillmarsh::EncodableMap{{"id", std::to_string(i)},
                                             {"uri", "tel:+49301234567" + std::to_string(i)},
                                             {"receivedAt", std::int64_t(1797316295123 + i)}});
  }
  return links;
}

// The list is built before the loop, so only encoding is timed.
void BM_EncodePendingLinks(benchmark::State& state) {
  const auto value = pendingLinks(int(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(quillmarsh::StandardMessageCodec::encode(value));
  }
}
BENCHMARK(BM_EncodePendingLinks)->Arg(1)->Arg(64);

// Encodes once up front; the loop decodes those same bytes each time.
void BM_DecodePendingLinks(benchmark::State& state) {
  const auto bytes = quillmarsh::StandardMessageCodec::encode(pendingLinks(int(state.range(0))));
  for (auto _ : state) {
    benchmark::DoNotOptimize(quillmarsh::StandardMessageCodec::decode(bytes));
  }
}
// One link against 64 separates fixed cost from cost per entry.
BENCHMARK(BM_DecodePendingLinks)->Arg(1)->Arg(64);

}  // namespace
