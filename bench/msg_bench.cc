// Output frames of 8 KiB chunks, the broker's and the brain's hot path: encode (chunk -> frame
// bytes) and decode (frame bytes -> chunk bytes), each through the generic envelope and record
// path and through the direct one. Throughput is counted in bytes of chunk data.
#include <benchmark/benchmark.h>

#include <random>

#include "kiv-daemon/ipc/codec.h"
#include "kiv-daemon/ipc/msg.h"

namespace {

using namespace kiv::daemon;

constexpr size_t kChunk = 8192;

// The fixed seed gives the same bytes on every call, so the encode and decode benchmarks all work
// on equal data. Each byte is the low eight bits of one generator step.
std::vector<uint8_t> chunk() {
  std::mt19937_64 rng(1);
  std::vector<uint8_t> data(kChunk);
  for (auto& b : data)
    b = static_cast<uint8_t>(rng());
  return data;
}

// The chunk is built before the loop, so generating it is not timed.
void BM_OutputEncodeGeneric(benchmark::State& state) {
  const auto data = chunk();
  uint64_t seq = 0;
  for (auto _ : state) {
    // seq rises with each iteration, so successive frames are not identical.
    auto frame = encode_frame(output_envelope(7, seq++, data));
    // Nothing else uses the frame; without this the compiler could drop the work being measured.
    benchmark::DoNotOptimize(frame);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
}
BENCHMARK(BM_OutputEncodeGeneric);

void BM_OutputEncodeDirect(benchmark::State& state) {
  const auto data = chunk();
  uint64_t seq = 0;
  for (auto _ : state) {
    auto frame = output_frame(7, seq++, data);
    benchmark::DoNotOptimize(frame);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
}
BENCHMARK(BM_OutputEncodeDirect);

// Both decode benchmarks read a frame from here, so they compare the two paths on the same bytes.
// The result is dereferenced directly, so encoding must succeed.
std::string frame_bytes() {
  return *output_frame(7, 123456, chunk());
}

void BM_OutputDecodeGeneric(benchmark::State& state) {
  const std::string frame = frame_bytes();
  for (auto _ : state) {
    // Three steps follow: the text becomes an envelope, its payload becomes an event, and the
    // event's base64 text becomes bytes. The first four bytes are skipped because the body starts
    // after them.
    auto env = kiv::rec::decode_text<Envelope>(std::string_view(frame).substr(4));
    auto ev = kiv::rec::decode<OutputEvent>(env->payload);
    auto bytes = decode_b64(ev->data_b64);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
}
BENCHMARK(BM_OutputDecodeGeneric);

void BM_OutputDecodeDirect(benchmark::State& state) {
  const std::string frame = frame_bytes();
  for (auto _ : state) {
    auto out = read_output_body(std::string_view(frame).substr(4));
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
}
BENCHMARK(BM_OutputDecodeDirect);

void BM_Base64Encode(benchmark::State& state) {
  const auto data = chunk();
  for (auto _ : state) {
    auto text = encode_b64(data);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
}
BENCHMARK(BM_Base64Encode);

void BM_Base64Decode(benchmark::State& state) {
  const std::string text = encode_b64(chunk());
  for (auto _ : state) {
    auto bytes = decode_b64(text);
    benchmark::DoNotOptimize(bytes);
  }
  // Counts the 8192 decoded bytes, not the roughly 10900 base64 characters read, so the figure
  // compares directly with encoding.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
}
BENCHMARK(BM_Base64Decode);

}  // namespace

BENCHMARK_MAIN();
