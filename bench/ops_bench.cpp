// Throughput of the CPU integer kernels on shapes the engine runs daily.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "engine/ops/matmul.h"
#include "engine/ops/merge.h"
#include "engine/ops/pooling.h"
#include "engine/ops/shift.h"

namespace {

using lumeq::Dense;
using lumeq::Shape;
using lumeq::TensorType;

// Returns a row-major tensor of `type` and `shape` filled with integers drawn uniformly from [lo,
// hi] inclusive and cast to T; T must match `type`, since data<T>() views the buffer as T.
template <typename T>
std::shared_ptr<Dense> random_tensor(TensorType type, Shape shape, int64_t lo, int64_t hi) {
  auto t = Dense::create(type, shape, Dense::Layout::RowMajor);
  T* v = t->data<T>();
  // The fixed seed gives every run the same values, so timings compare across runs.
  std::mt19937 gen(7);
  std::uniform_int_distribution<int64_t> dist(lo, hi);
  for (uint64_t i = 0; i < t->size(); ++i) v[i] = static_cast<T>(dist(gen));
  return t;
}

// Dense1D: one sample (1, Y, K) times int8 weights (K, M).
void BM_MatmulInt8(benchmark::State& state) {
  // The three range values come from each Args list: {1, 1024, 256} gives y = 1, k = 1024, m =
  // 256.
  const uint32_t y = uint32_t(state.range(0)), k = uint32_t(state.range(1)), m = uint32_t(state.range(2));
  const auto a = random_tensor<int32_t>(TensorType::int32, {1, y, k}, -128, 127);
  const auto b = random_tensor<int8_t>(TensorType::int8, {k, m}, -128, 127);
  // DoNotOptimize keeps the result alive, so the call cannot be dropped as dead code.
  for (auto _ : state) benchmark::DoNotOptimize(lumeq::ops::matmul(*a, *b, 32, false));
  // int64_t{y} widens the product before multiplying: 64 * 256 * 256 = 4194304 per iteration, and
  // larger shapes would overflow 32 bits.
  state.SetItemsProcessed(state.iterations() * int64_t{y} * k * m);  // multiply-accumulates
}
BENCHMARK(BM_MatmulInt8)->Args({1, 1024, 256})->Args({64, 256, 256});

void BM_MatmulTransposedInt32(benchmark::State& state) {
  const uint32_t y = uint32_t(state.range(0)), k = uint32_t(state.range(1)), m = uint32_t(state.range(2));
  const auto a = random_tensor<int32_t>(TensorType::int32, {1, y, k}, -1000, 1000);
  // Unlike BM_MatmulInt8, b is laid out (1, M, K) and the last matmul argument is true; the item
  // count is the same y * k * m.
  const auto b = random_tensor<int32_t>(TensorType::int32, {1, m, k}, -1000, 1000);
  for (auto _ : state) benchmark::DoNotOptimize(lumeq::ops::matmul(*a, *b, 32, true));
  state.SetItemsProcessed(state.iterations() * int64_t{y} * k * m);
}
BENCHMARK(BM_MatmulTransposedInt32)->Args({64, 256, 256});

void BM_MaxPooling2x2(benchmark::State& state) {
  // Held as a shared pointer to const because max_pooling is passed the pointer itself, where the
  // other kernels here take references.
  const std::shared_ptr<const Dense> in = random_tensor<int32_t>(TensorType::int32, {64, 64, 32}, -5000, 5000);
  for (auto _ : state) {
    // Differs from the padded benchmark only in the window arguments (2, 2) and the four zeros
    // that are ones there.
    benchmark::DoNotOptimize(lumeq::ops::max_pooling(in, 2, 2, false, 32, 32, 2, 2, 0, 0, 0, 0, 20));
  }
  // Items are input elements, 64 * 64 * 32 = 131072 per iteration, whatever the output size.
  state.SetItemsProcessed(state.iterations() * int64_t(in->size()));
}
BENCHMARK(BM_MaxPooling2x2);

void BM_MaxPooling3x3Stride2Padded(benchmark::State& state) {
  const std::shared_ptr<const Dense> in = random_tensor<int32_t>(TensorType::int32, {64, 64, 32}, -5000, 5000);
  for (auto _ : state) {
    benchmark::DoNotOptimize(lumeq::ops::max_pooling(in, 3, 3, false, 32, 32, 2, 2, 1, 1, 1, 1, 20));
  }
  state.SetItemsProcessed(state.iterations() * int64_t(in->size()));
}
BENCHMARK(BM_MaxPooling3x3Stride2Padded);

void BM_GlobalSumPooling(benchmark::State& state) {
  const std::shared_ptr<const Dense> in = random_tensor<int32_t>(TensorType::int32, {32, 32, 64}, -5000, 5000);
  for (auto _ : state) benchmark::DoNotOptimize(lumeq::ops::global_average_pooling(in, 20));
  // 32 * 32 * 64 = 65536 input elements per iteration.
  state.SetItemsProcessed(state.iterations() * int64_t(in->size()));
}
BENCHMARK(BM_GlobalSumPooling);

void BM_Lshift(benchmark::State& state) {
  const auto in = random_tensor<int32_t>(TensorType::int32, {64, 64, 32}, -100000, 100000);
  // One value for each of the 32 entries of the input's last dimension, each in [0, 8].
  const auto shifts = random_tensor<uint8_t>(TensorType::uint8, {32}, 0, 8);
  for (auto _ : state) benchmark::DoNotOptimize(lumeq::ops::lshift(*in, *shifts, 20));
  state.SetItemsProcessed(state.iterations() * int64_t(in->size()));
}
BENCHMARK(BM_Lshift);

void BM_ShiftOutInt8(benchmark::State& state) {
  const auto in = random_tensor<int32_t>(TensorType::int32, {64, 64, 32}, -100000, 100000);
  // The range [-8, 2] covers both negative and positive values.
  const auto shifts = random_tensor<int8_t>(TensorType::int8, {32}, -8, 2);
  for (auto _ : state) benchmark::DoNotOptimize(lumeq::ops::shift_out(*in, *shifts, 8));
  state.SetItemsProcessed(state.iterations() * int64_t(in->size()));
}
BENCHMARK(BM_ShiftOutInt8);

void BM_ScaleOutInt8(benchmark::State& state) {
  const auto in = random_tensor<int32_t>(TensorType::int32, {64, 64, 32}, -100000, 100000);
  // Scales start at 1, so no zero scale is drawn.
  const auto scales = random_tensor<uint8_t>(TensorType::uint8, {32}, 1, 255);
  const auto shifts = random_tensor<int8_t>(TensorType::int8, {32}, -12, 0);
  for (auto _ : state) benchmark::DoNotOptimize(lumeq::ops::scale_out(*in, *scales, *shifts, 8, 32));
  state.SetItemsProcessed(state.iterations() * int64_t(in->size()));
}
BENCHMARK(BM_ScaleOutInt8);

void BM_MergeAdd(benchmark::State& state) {
  const auto a = random_tensor<int8_t>(TensorType::int8, {64, 64, 32}, -128, 127);
  const auto b = random_tensor<int8_t>(TensorType::int8, {64, 64, 32}, -128, 127);
  // The same tensor is passed for both inputs' shifts.
  const auto sa = random_tensor<uint8_t>(TensorType::uint8, {32}, 0, 4);
  const auto so = random_tensor<int8_t>(TensorType::int8, {32}, -4, 0);
  for (auto _ : state) benchmark::DoNotOptimize(lumeq::ops::add(*a, *b, *sa, *sa, *so, 8, 16));
  // Counts only a's 131072 elements, though both inputs are read.
  state.SetItemsProcessed(state.iterations() * int64_t(a->size()));
}
BENCHMARK(BM_MergeAdd);

}  // namespace
