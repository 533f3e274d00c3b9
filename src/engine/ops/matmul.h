// Batched integer matrix product and the post-processing of the small
// edition's recurrent chains.
#pragma once

#include <memory>

#include "engine/ops/epilogue.h"
#include "model/dense.h"

namespace lumeq {
namespace ops {

// result[x][y][m] = sum over k of a[x][y][k] * b(x, k, m), the sum formed in
// 64 bits (wrapping) and saturated to `bits` once. `a` is int32 (X, Y, K);
// `b` is int32, int8 or int4 (one signed byte per value) and is (X, K, M),
// or (K, M) with X = 1, or with `transpose_b` (X, M, K). Result (X, Y, M).
// Other element types raise std::runtime_error "The matmul op requires 'a'
// to be int32 and 'b' to be int32, int8 or int4." before anything else; the
// engine's byte activations go through byte_inputs::matmul.
std::shared_ptr<Dense> matmul(const Dense& a, const Dense& b, int bits, bool transpose_b);

// Byte weights of a (K, M) `b` laid out by output column, kept by an
// operation between calls: used only while the weights are unchanged byte for
// byte (compared on every call, or once per UnchangedWeights run). One object
// may serve several threads.
class MatmulColumns {
 public:
  MatmulColumns();
  ~MatmulColumns();
  MatmulColumns(const MatmulColumns&) = delete;
  MatmulColumns& operator=(const MatmulColumns&) = delete;

  struct Cache;
  Cache& cache() { return *cache_; }

 private:
  std::unique_ptr<Cache> cache_;
};

// As matmul, with the same results; a (K, M) byte `b` with rows over M is
// read through `columns` (null: as matmul), one dot product per output.
// With `plan`, each row of M saturated sums is post-processed by it while
// still in the cache, into a result of TensorType `type`; the plan is made
// for M channels.
std::shared_ptr<Dense> matmul(const Dense& a, const Dense& b, int bits, bool transpose_b, MatmulColumns* columns,
                              const EpiloguePlan* plan = nullptr, TensorType type = TensorType::int32);

// Per batch and channel, the mean over time of |b - a| (each difference and
// running sum saturated to `bits`). `a`, `b` int16 (B, T, C), `threshold`
// uint16 per channel. Result (B, 1, C): int32 means when `return_mean`, else
// bit flags threshold[c] < mean.
std::shared_ptr<Dense> wisp_post_processing(const Dense& a, const Dense& b, const Dense& threshold,
                                            int bits, bool return_mean);

}  // namespace ops
}  // namespace lumeq
