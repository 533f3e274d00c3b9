// The post-processing of a convolution or matmul accumulator in one pass:
// the steps a layer's chain takes after its main kernel, applied to each
// element in registers instead of one memory pass (and one tensor) per step.
// For element x of channel c, in order, each step optional:
//   bias:    x = saturate(x + bias[c]) to [sum_lo, sum_hi]   (ops::add),
//            x first saturated to [acc_lo, acc_hi] (the kernel's own width)
//   relu:    x = max(min(x, clip[c]), 0)                     (ops::relu_activation)
//   rescale: x = lanes.shifted(c, lanes.scaled(c, x, blo, bhi)) (ops::scale_out)
// `bias` is the bias already shifted into place (ops::lshift of the bias by
// its per-channel shift), `clip` the ReLU's per-channel top. Every table
// holds at least `channels` values; the caller checks.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/ops/rescale_lanes.h"
#include "model/dense.h"

namespace lumeq {
namespace ops {

struct Epilogue {
  uint32_t channels = 0;
  const int32_t* bias = nullptr;  // null: no bias step
  int32_t sum_lo = INT32_MIN, sum_hi = INT32_MAX;
  int32_t acc_lo = INT32_MIN, acc_hi = INT32_MAX;  // with the bias step only
  const int32_t* clip = nullptr;  // null: no ReLU step
  // null: no rescale step. Lanes whose scales were set for [blo, bhi], as
  // scale_out sets them.
  const detail::ChannelLanes* lanes = nullptr;
  int32_t blo = INT32_MIN, bhi = INT32_MAX;  // the rescale's product range
};

// The loop tables of an epilogue (its per-channel tables repeated to fill
// whole vectors), made once for a layer and applied to every accumulator
// after: making them costs as much as the pass itself on small layers. The
// plan holds copies, so the epilogue's tables need not outlive it.
class EpiloguePlan {
 public:
  explicit EpiloguePlan(const Epilogue& epilogue);
  EpiloguePlan(EpiloguePlan&&) noexcept;
  ~EpiloguePlan();
  // As apply_epilogue with the plan's epilogue.
  void apply(const Dense& accumulator, Dense& result) const;
  // The same for the n accumulators at `in`, which stand for the elements
  // [first, first + n) of a whole accumulator: written to those elements of
  // `result`. first and n are multiples of the channel count.
  void apply(const int32_t* in, uint64_t n, Dense& result, uint64_t first) const;

  // Where every step folds into y = (clamp(x, lo[c], hi[c]) + add[c]) >>
  // shift[c] (a rescale, if any, of unit scales and right shifts only, and
  // every bound within 32 bits): its tables by channel, each padded with
  // zeros to a multiple of 16 values. Null where the steps do not fold.
  struct FoldTables {
    std::vector<int32_t> lo, hi, add, shift;
  };
  const FoldTables* fold_tables() const;

 private:
  struct Tables;
  std::unique_ptr<const Tables> tables_;
};

// `accumulator` post-processed by `plan` into a new RowMajor tensor of
// `type` and the accumulator's shape.
std::shared_ptr<Dense> post_processed(const Dense& accumulator, const EpiloguePlan& plan, TensorType type);

// Writes the post-processed `accumulator` (int32, channels last) into
// `result`, of the accumulator's element count: uint8, int8 or int16 (values
// within the rescale's output range) or int32.
void apply_epilogue(const Dense& accumulator, const Epilogue& epilogue, Dense& result);

}  // namespace ops
}  // namespace lumeq
