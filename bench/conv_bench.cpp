// Single-thread throughput of the convolution kernels, in GMAC/s (multiply-
// adds of the dense convolution, padded taps included), per instruction set.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "engine/ops/conv2d.h"
#include "engine/ops/input_conv2d.h"
#include "engine/ops/packed_weights.h"
#include "engine/ops/pair_conv.h"

namespace {

using lumeq::Dense;
using lumeq::Shape;
using lumeq::TensorType;

template <class T>
std::shared_ptr<Dense> random_tensor(TensorType type, const Shape& shape, int lo, int hi,
                                     double zero_fraction, unsigned seed) {
  std::shared_ptr<Dense> t = Dense::create(type, shape, Dense::Layout::RowMajor);
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> value(lo, hi);
  std::bernoulli_distribution zero(zero_fraction);
  T* p = reinterpret_cast<T*>(t->buffer()->data());
  for (uint64_t i = 0; i < t->size(); ++i) {
    int v = 0;
    if (!zero(rng)) {
      do v = value(rng); while (v == 0);
    }
    p[i] = static_cast<T>(v);
  }
  return t;
}

using lumeq::ops::pair_conv::Isa;

// The last argument of every benchmark caps the instruction set: 1 AVX2,
// 2 AVX-512 VNNI. Returns false (and skips) when the processor lacks it.
bool use_isa(benchmark::State& state, int index) {
  const Isa isa = static_cast<Isa>(state.range(index));
  lumeq::ops::pair_conv::set_isa_limit(isa);
  if (lumeq::ops::pair_conv::active_isa() != isa) {
    state.SkipWithError("instruction set not available");
    return false;
  }
  state.SetLabel(isa == Isa::avx2 ? "avx2" : "avx512-vnni");
  return true;
}

void report(benchmark::State& state, double macs) {
  state.counters["GMAC/s"] =
      benchmark::Counter(macs * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

// 56x56x64 -> 64, 3x3, stride 1, same padding; the argument is the percentage
// of zero inputs.
void BM_Conv2dV2_56x56x64to64(benchmark::State& state) {
  if (!use_isa(state, 1)) return;
  const double zeros = state.range(0) / 100.0;
  auto input = random_tensor<int32_t>(TensorType::int32, Shape{56, 56, 64}, -8, 7, zeros, 1);
  auto weights = random_tensor<int8_t>(TensorType::int8, Shape{3, 3, 64, 64}, -128, 127, 0, 2);
  for (auto _ : state) {
    benchmark::DoNotOptimize(lumeq::ops::conv2d_v2(*input, 1, 1, 1, 1, 56, 56, *weights, 20));
  }
  report(state, 56.0 * 56 * 64 * 64 * 9);
}
BENCHMARK(BM_Conv2dV2_56x56x64to64)
    ->ArgsProduct({{0, 50, 90, 99}, {1, 2}})
    ->Unit(benchmark::kMillisecond);

// Depthwise 3x3 on 112x112x32, stride 1, same padding, int32 input (the
// DepthwiseConv2D layer) and uint8 input (the first-generation layers).
void BM_DepthwiseConv2d_112x112x32(benchmark::State& state) {
  if (!use_isa(state, 1)) return;
  const bool bytes = state.range(0) == 8;
  const Shape shape{112, 112, 32};
  auto input = bytes ? random_tensor<uint8_t>(TensorType::uint8, shape, 0, 15, 0, 3)
                     : random_tensor<int32_t>(TensorType::int32, shape, -8, 7, 0, 3);
  auto weights = random_tensor<int8_t>(TensorType::int8, Shape{3, 3, 32}, -128, 127, 0, 4);
  for (auto _ : state) {
    benchmark::DoNotOptimize(lumeq::ops::depthwise_conv2d(*input, 1, 1, 1, 1, 112, 112, *weights));
  }
  report(state, 112.0 * 112 * 32 * 9);
}
BENCHMARK(BM_DepthwiseConv2d_112x112x32)
    ->ArgsProduct({{32, 8}, {1, 2}})
    ->Unit(benchmark::kMillisecond);

// Depthwise 3x3, same padding, on int32 inputs holding 4-bit activations
// (1 to 15, as a ReLU to 4 bits leaves them), weights packed once as a layer
// keeps them. Arguments: image size, channels, stride, instruction set.
void BM_DepthwiseConv2d_Int32Activations(benchmark::State& state) {
  if (!use_isa(state, 3)) return;
  const auto size = static_cast<uint32_t>(state.range(0));
  const auto channels = static_cast<uint32_t>(state.range(1));
  const auto stride = static_cast<int>(state.range(2));
  const uint32_t out = (size - 1) / stride + 1;
  auto input = random_tensor<int32_t>(TensorType::int32, Shape{size, size, channels}, 1, 15, 0, 7);
  auto weights = random_tensor<int8_t>(TensorType::int8, Shape{3, 3, channels}, -128, 127, 0, 8);
  lumeq::ops::PackedWeights packs;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        lumeq::ops::depthwise_conv2d(*input, stride, stride, 1, 1, out, out, *weights, &packs));
  }
  report(state, double(out) * out * channels * 9);
}
BENCHMARK(BM_DepthwiseConv2d_Int32Activations)
    ->ArgsProduct({{112}, {32}, {1}, {1, 2}})
    ->ArgsProduct({{12}, {256}, {1}, {1, 2}})
    ->ArgsProduct({{48}, {32}, {2}, {1, 2}})
    ->Unit(benchmark::kMicrosecond);

// 224x224x3 -> 32, 3x3, stride 2, output 112x112 (padding 1 after the image).
void BM_InputConv2d_224x224x3to32(benchmark::State& state) {
  if (!use_isa(state, 0)) return;
  auto input = random_tensor<uint8_t>(TensorType::uint8, Shape{224, 224, 3}, 0, 255, 0, 5);
  auto weights = random_tensor<int8_t>(TensorType::int8, Shape{3, 3, 3, 32}, -128, 127, 0, 6);
  auto filters = lumeq::ops::linearize_filters(*weights);
  auto padding = Dense::create(TensorType::uint8, Shape{3}, Dense::Layout::RowMajor);
  for (auto _ : state) {
    benchmark::DoNotOptimize(lumeq::ops::input_conv2d(*input, *padding, 2, 2, 0, 1, 0, 1, 112, 112,
                                                      3, 3, *filters));
  }
  report(state, 112.0 * 112 * 32 * 27);
}
BENCHMARK(BM_InputConv2d_224x224x3to32)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace
