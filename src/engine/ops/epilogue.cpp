#include "engine/ops/epilogue.h"

#include <optional>
#include <vector>

#include "engine/ops/int_math.h"

namespace lumeq {
namespace ops {
namespace {

using detail::LaneView;

// The steps are template flags so that each combination compiles to one
// branch-free loop the compiler vectorises across channels. The loop holds
// a dozen per-channel tables: 512-bit lanes halve its passes where the
// processor has them.
//
// The forms of the rescale step: in full, or cheaper where every channel's
// scale is 1 (the product is x clamped to [blo, bhi]) or no channel shifts
// left (the shift is the rounded right shift alone).
enum class Rescale { none, full, unit_scale, right_only, unit_scale_right_only };

// What the element loop reads: per-place tables over one period (the
// channels, or whole copies of them), the bias step as a clamp before the
// addition: clamp(x + b, lo, hi) is clamp(x, lo - b, hi - b) + b, the bounds
// limited to the int32 range, with no sum that can overflow.
struct Loop {
  size_t period;
  const int32_t* low;
  const int32_t* high;
  const int32_t* bias;
  const int32_t* clip;
  int32_t blo, bhi;
};

template <bool Bias, bool Relu, Rescale R, typename Out>
LUMEQ_WIDE_VECTOR_CLONES void post_process(const int32_t* in, uint64_t n, const Loop e, const LaneView lanes,
                                           Out* out) {
  constexpr bool unit = R == Rescale::unit_scale || R == Rescale::unit_scale_right_only;
  constexpr bool right_only = R == Rescale::right_only || R == Rescale::unit_scale_right_only;
  const size_t period = e.period;
  for (uint64_t base = 0; base < n; base += period) {
    const int32_t* __restrict x = in + base;
    Out* __restrict y = out + base;
    const size_t count = n - base < period ? static_cast<size_t>(n - base) : period;
    for (size_t c = 0; c < count; ++c) {
      int32_t v = x[c];
      if (Bias) {
        v = v < e.low[c] ? e.low[c] : (v > e.high[c] ? e.high[c] : v);
        v += e.bias[c];
      }
      if (Relu) {
        v = v < e.clip[c] ? v : e.clip[c];
        v = v > 0 ? v : 0;
      }
      if (R != Rescale::none) {
        const int32_t p = unit ? (v < e.blo ? e.blo : (v > e.bhi ? e.bhi : v)) : lanes.scaled(c, v, e.blo, e.bhi);
        v = right_only ? lanes.shifted_right(c, p) : lanes.shifted(c, p);
      }
      y[c] = static_cast<Out>(v);
    }
  }
}

template <bool Bias, bool Relu, Rescale R>
void to_result(const int32_t* in, uint64_t n, const Loop& e, const LaneView& lanes, Dense& result) {
  switch (result.type()) {
    case TensorType::uint8:
      return post_process<Bias, Relu, R>(in, n, e, lanes, detail::elements<uint8_t>(result));
    case TensorType::int8:
      return post_process<Bias, Relu, R>(in, n, e, lanes, detail::elements<int8_t>(result));
    case TensorType::int16:
      return post_process<Bias, Relu, R>(in, n, e, lanes, detail::elements<int16_t>(result));
    default:
      return post_process<Bias, Relu, R>(in, n, e, lanes, detail::elements<int32_t>(result));
  }
}

template <bool Bias, bool Relu>
void with_rescale(const int32_t* in, uint64_t n, const Loop& e, const detail::ChannelLanes* rescale,
                  Dense& result) {
  const LaneView lanes = rescale ? rescale->view() : LaneView{};
  if (!rescale) {
    return to_result<Bias, Relu, Rescale::none>(in, n, e, lanes, result);
  }
  const bool unit = rescale->unit_scales();
  const bool right_only = rescale->right_shifts_only();
  if (unit && right_only) {
    to_result<Bias, Relu, Rescale::unit_scale_right_only>(in, n, e, lanes, result);
  } else if (unit) {
    to_result<Bias, Relu, Rescale::unit_scale>(in, n, e, lanes, result);
  } else if (right_only) {
    to_result<Bias, Relu, Rescale::right_only>(in, n, e, lanes, result);
  } else {
    to_result<Bias, Relu, Rescale::full>(in, n, e, lanes, result);
  }
}

template <bool Bias>
void with_relu(const int32_t* in, uint64_t n, const Loop& e, const detail::ChannelLanes* rescale, Dense& result) {
  if (e.clip) {
    with_rescale<Bias, true>(in, n, e, rescale, result);
  } else {
    with_rescale<Bias, false>(in, n, e, rescale, result);
  }
}

// A loop period of whole 64-byte vectors: the channel count or the least of
// its multiples that fills them, when that stays short.
constexpr size_t kVectorElements = 64;
constexpr size_t kLongestPeriod = 1024;
constexpr uint64_t kTiledPeriods = 8;

size_t loop_period(size_t channels) {
  size_t period = channels;
  while (period % kVectorElements != 0 && period + channels <= kLongestPeriod) {
    period += channels;
  }
  return period % kVectorElements == 0 ? period : channels;
}

// The loop's tables over `period` places, a multiple of the channel count:
// place i takes channel i mod C. The rescale lanes are the epilogue's own
// unless they are repeated or `own` asks for a copy.
struct LoopTables {
  std::vector<int32_t> low, high, bias, clip;
  std::optional<detail::ChannelLanes> tiled_lanes;
  const detail::ChannelLanes* lanes = nullptr;
  Loop loop{};

  LoopTables(const Epilogue& e, size_t period, bool own) {
    const auto tile = [&](const int32_t* from, std::vector<int32_t>* to) {
      to->resize(period);
      for (size_t i = 0; i < period; ++i) (*to)[i] = from[i % e.channels];
      return to->data();
    };
    loop.period = period;
    loop.blo = e.blo;
    loop.bhi = e.bhi;
    if (e.bias) {
      loop.bias = tile(e.bias, &bias);
      low.resize(period);
      high.resize(period);
      for (size_t i = 0; i < period; ++i) {
        low[i] = static_cast<int32_t>(detail::clamp(int64_t{e.sum_lo} - bias[i], INT32_MIN, INT32_MAX));
        high[i] = static_cast<int32_t>(detail::clamp(int64_t{e.sum_hi} - bias[i], INT32_MIN, INT32_MAX));
      }
      loop.low = low.data();
      loop.high = high.data();
    }
    if (e.clip) loop.clip = tile(e.clip, &clip);
    lanes = e.lanes;
    if (e.lanes && (own || period != e.channels)) {
      tiled_lanes.emplace(period == e.channels ? *e.lanes : e.lanes->tiled(period / e.channels));
      lanes = &*tiled_lanes;
    }
  }
};

void run_loop(const Dense& accumulator, const Epilogue& epilogue, const LoopTables& tables, Dense& result) {
  const int32_t* in = detail::elements<int32_t>(accumulator);
  const uint64_t n = accumulator.size();
  if (epilogue.bias) {
    with_relu<true>(in, n, tables.loop, tables.lanes, result);
  } else {
    with_relu<false>(in, n, tables.loop, tables.lanes, result);
  }
}

}  // namespace

// The epilogue with its table pointers cleared (the plan reads its own
// copies only) and the loop tables at the vector-filling period.
struct EpiloguePlan::Tables {
  Epilogue epilogue;
  LoopTables loop;

  explicit Tables(const Epilogue& e) : epilogue(e), loop(e, loop_period(e.channels), true) {
    epilogue.bias = loop.loop.bias;
    epilogue.clip = loop.loop.clip;
    epilogue.lanes = loop.lanes;
  }
};

EpiloguePlan::EpiloguePlan(const Epilogue& epilogue)
    : tables_(epilogue.channels == 0 ? nullptr : std::make_unique<const Tables>(epilogue)) {}
EpiloguePlan::EpiloguePlan(EpiloguePlan&&) noexcept = default;
EpiloguePlan::~EpiloguePlan() = default;

void EpiloguePlan::apply(const Dense& accumulator, Dense& result) const {
  if (tables_) {
    run_loop(accumulator, tables_->epilogue, tables_->loop, result);
  }
}

void apply_epilogue(const Dense& accumulator, const Epilogue& epilogue, Dense& result) {
  if (epilogue.channels == 0) {
    return;
  }
  // Repeating the tables for one call pays off over many periods only.
  size_t period = loop_period(epilogue.channels);
  if (accumulator.size() < kTiledPeriods * period) {
    period = epilogue.channels;
  }
  run_loop(accumulator, epilogue, LoopTables(epilogue, period, false), result);
}

}  // namespace ops
}  // namespace lumeq
