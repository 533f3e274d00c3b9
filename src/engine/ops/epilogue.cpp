#include "engine/ops/epilogue.h"

#include <algorithm>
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

// body(x, y, count) for each stretch of at most `period` elements of `in`
// and `out`: the tables restart at every one.
template <typename Out, class Body>
__attribute__((always_inline)) inline void by_period(const int32_t* in, uint64_t n, size_t period, Out* out,
                                                     Body body) {
  for (uint64_t base = 0; base < n; base += period) {
    body(in + base, out + base, n - base < period ? static_cast<size_t>(n - base) : period);
  }
}

// write(out) with the elements of `result` from `first` on, as its element
// type.
template <class Write>
void to_elements(Dense& result, uint64_t first, Write write) {
  switch (result.type()) {
    case TensorType::uint8: return write(detail::elements<uint8_t>(result) + first);
    case TensorType::int8: return write(detail::elements<int8_t>(result) + first);
    case TensorType::int16: return write(detail::elements<int16_t>(result) + first);
    default: return write(detail::elements<int32_t>(result) + first);
  }
}

template <bool Bias, bool Relu, Rescale R, typename Out>
LUMEQ_WIDE_VECTOR_CLONES void post_process(const int32_t* in, uint64_t n, const Loop e, const LaneView lanes,
                                           Out* out) {
  constexpr bool unit = R == Rescale::unit_scale || R == Rescale::unit_scale_right_only;
  constexpr bool right_only = R == Rescale::right_only || R == Rescale::unit_scale_right_only;
  by_period(in, n, e.period, out, [&](const int32_t* __restrict x, Out* __restrict y, size_t count) {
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
  });
}

template <bool Bias, bool Relu, Rescale R>
void to_result(const int32_t* in, uint64_t n, const Loop& e, const LaneView& lanes, Dense& result, uint64_t first) {
  to_elements(result, first, [&](auto* out) { post_process<Bias, Relu, R>(in, n, e, lanes, out); });
}

template <bool Bias, bool Relu>
void with_rescale(const int32_t* in, uint64_t n, const Loop& e, const detail::ChannelLanes* rescale,
                  Dense& result, uint64_t first) {
  const LaneView lanes = rescale ? rescale->view() : LaneView{};
  if (!rescale) {
    return to_result<Bias, Relu, Rescale::none>(in, n, e, lanes, result, first);
  }
  const bool unit = rescale->unit_scales();
  const bool right_only = rescale->right_shifts_only();
  if (unit && right_only) {
    to_result<Bias, Relu, Rescale::unit_scale_right_only>(in, n, e, lanes, result, first);
  } else if (unit) {
    to_result<Bias, Relu, Rescale::unit_scale>(in, n, e, lanes, result, first);
  } else if (right_only) {
    to_result<Bias, Relu, Rescale::right_only>(in, n, e, lanes, result, first);
  } else {
    to_result<Bias, Relu, Rescale::full>(in, n, e, lanes, result, first);
  }
}

template <bool Bias>
void with_relu(const int32_t* in, uint64_t n, const Loop& e, const detail::ChannelLanes* rescale, Dense& result,
               uint64_t first) {
  if (e.clip) {
    with_rescale<Bias, true>(in, n, e, rescale, result, first);
  } else {
    with_rescale<Bias, false>(in, n, e, rescale, result, first);
  }
}

// Where the rescale, if any, has unit scales and shifts right only, every
// step is a clamp, an addition or a non-decreasing rounded shift, and the
// chain folds into one clamp, one addition and one shift per element:
//   y = (clamp(x, lo[c], hi[c]) + add[c]) >> shift[c]
// A clamp after a non-decreasing step f moves before it as the clamp to the
// range of inputs f maps into its bounds, and two clamps in a row are one:
// clamp(clamp(v, A, B), S, T) = clamp(v, clamp(A, S, T), clamp(B, S, T)).
// The shift's rounding is the addition's other term: rounding right by s is
// floor((p + round * 2^(s-1)) / 2^s), the form shifted_right computes
// without the sum.
struct Folded {
  size_t period;
  const int32_t* lo;
  const int32_t* hi;
  const int32_t* add;
  const int32_t* shift;
};

// The bounds are ordered (lo <= hi): a max then a min clamp.
template <typename Out>
LUMEQ_WIDE_VECTOR_CLONES void post_process_folded(const int32_t* in, uint64_t n, const Folded e, Out* out) {
  by_period(in, n, e.period, out, [&](const int32_t* __restrict x, Out* __restrict y, size_t count) {
    for (size_t c = 0; c < count; ++c) {
      int32_t v = x[c] > e.lo[c] ? x[c] : e.lo[c];
      v = v < e.hi[c] ? v : e.hi[c];
      y[c] = static_cast<Out>((v + e.add[c]) >> e.shift[c]);
    }
  });
}

void folded_to_result(const int32_t* in, uint64_t n, const Folded& e, Dense& result, uint64_t first) {
  to_elements(result, first, [&](auto* out) { post_process_folded(in, n, e, out); });
}

// The folded tables of channel c, or false when some bound or sum of the
// folded form leaves the int32 range. Bounds are in v = x + bias space,
// exact in 64 bits.
struct FoldedChannel {
  int32_t lo, hi, add, shift;
};

bool fold_channel(const Epilogue& e, const LaneView* lanes, size_t c, FoldedChannel* out) {
  const int64_t b = e.bias ? e.bias[c] : 0;
  int64_t a_lo = INT32_MIN + b, a_hi = INT32_MAX + b;
  const auto clamp_to = [&](int64_t lo, int64_t hi) {
    a_lo = detail::clamp(a_lo, lo, hi);
    a_hi = detail::clamp(a_hi, lo, hi);
  };
  if (e.bias) {
    clamp_to(e.acc_lo + b, e.acc_hi + b);
    clamp_to(e.sum_lo, e.sum_hi);
  }
  if (e.clip) clamp_to(0, std::max<int64_t>(e.clip[c], 0));
  int shift = 0;
  int64_t round = 0;
  if (lanes) {
    clamp_to(e.blo, e.bhi);
    shift = lanes->right[c];
    round = lanes->round[c] ? int64_t{1} << (shift - 1) : 0;
    // f(p) = floor((p + round) / 2^shift) steps by 0 or 1: it meets lo and
    // hi, first at lo * 2^shift - round, last at (hi + 1) * 2^shift - 1 - round.
    const int64_t unit = int64_t{1} << shift;
    clamp_to(int64_t{lanes->lo} * unit - round, (int64_t{lanes->hi} + 1) * unit - 1 - round);
  }
  const auto fits = [](int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; };
  if (!fits(a_lo + round) || !fits(a_hi + round) || !fits(b + round)) return false;
  // x below INT32_MIN + ... : bounds beyond the int32 range never bind x.
  out->lo = static_cast<int32_t>(detail::clamp(a_lo - b, INT32_MIN, INT32_MAX));
  out->hi = static_cast<int32_t>(detail::clamp(a_hi - b, INT32_MIN, INT32_MAX));
  out->add = static_cast<int32_t>(b + round);
  out->shift = shift;
  return true;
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
// unless they are repeated or `own` asks for a copy. The folded tables are
// made where the chain folds (see Folded).
struct LoopTables {
  std::vector<int32_t> low, high, bias, clip;
  std::optional<detail::ChannelLanes> tiled_lanes;
  const detail::ChannelLanes* lanes = nullptr;
  Loop loop{};
  std::vector<int32_t> folded_lo, folded_hi, folded_add, folded_shift;
  std::optional<Folded> folded;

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
        // The kernel's saturation, then the sum's, as one clamp of x.
        const int64_t lo = int64_t{e.sum_lo} - bias[i], hi = int64_t{e.sum_hi} - bias[i];
        low[i] = static_cast<int32_t>(detail::clamp(detail::clamp(e.acc_lo, lo, hi), INT32_MIN, INT32_MAX));
        high[i] = static_cast<int32_t>(detail::clamp(detail::clamp(e.acc_hi, lo, hi), INT32_MIN, INT32_MAX));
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
    fold(e, period);
  }

 private:
  void fold(const Epilogue& e, size_t period) {
    if (e.lanes && !(e.lanes->unit_scales() && e.lanes->right_shifts_only())) return;
    const LaneView view = e.lanes ? e.lanes->view() : LaneView{};
    std::vector<FoldedChannel> channels(e.channels);
    for (size_t c = 0; c < e.channels; ++c) {
      if (!fold_channel(e, e.lanes ? &view : nullptr, c, &channels[c])) return;
    }
    for (auto* table : {&folded_lo, &folded_hi, &folded_add, &folded_shift}) table->resize(period);
    for (size_t i = 0; i < period; ++i) {
      const FoldedChannel& f = channels[i % e.channels];
      folded_lo[i] = f.lo;
      folded_hi[i] = f.hi;
      folded_add[i] = f.add;
      folded_shift[i] = f.shift;
    }
    folded = Folded{period, folded_lo.data(), folded_hi.data(), folded_add.data(), folded_shift.data()};
  }
};

void run_loop(const int32_t* in, uint64_t n, const Epilogue& epilogue, const LoopTables& tables, Dense& result,
              uint64_t first) {
  if (tables.folded) {
    folded_to_result(in, n, *tables.folded, result, first);
  } else if (epilogue.bias) {
    with_relu<true>(in, n, tables.loop, tables.lanes, result, first);
  } else {
    with_relu<false>(in, n, tables.loop, tables.lanes, result, first);
  }
}

void run_loop(const Dense& accumulator, const Epilogue& epilogue, const LoopTables& tables, Dense& result) {
  run_loop(detail::elements<int32_t>(accumulator), accumulator.size(), epilogue, tables, result, 0);
}

}  // namespace

// The epilogue with its table pointers cleared (the plan reads its own
// copies only) and the loop tables at the vector-filling period.
struct EpiloguePlan::Tables {
  Epilogue epilogue;
  LoopTables loop;
  std::optional<FoldTables> fold;

  explicit Tables(const Epilogue& e) : epilogue(e), loop(e, loop_period(e.channels), true) {
    epilogue.bias = loop.loop.bias;
    epilogue.clip = loop.loop.clip;
    epilogue.lanes = loop.lanes;
    if (loop.folded) {
      // The loop's tables start at channel 0.
      const size_t padded = (e.channels + 15) / 16 * 16;
      const auto by_channel = [&](const std::vector<int32_t>& period) {
        std::vector<int32_t> table(padded, 0);
        std::copy(period.begin(), period.begin() + e.channels, table.begin());
        return table;
      };
      fold = FoldTables{by_channel(loop.folded_lo), by_channel(loop.folded_hi), by_channel(loop.folded_add),
                        by_channel(loop.folded_shift)};
    }
  }
};

const EpiloguePlan::FoldTables* EpiloguePlan::fold_tables() const {
  return tables_ && tables_->fold ? &*tables_->fold : nullptr;
}

EpiloguePlan::EpiloguePlan(const Epilogue& epilogue)
    : tables_(epilogue.channels == 0 ? nullptr : std::make_unique<const Tables>(epilogue)) {}
EpiloguePlan::EpiloguePlan(EpiloguePlan&&) noexcept = default;
EpiloguePlan::~EpiloguePlan() = default;

void EpiloguePlan::apply(const Dense& accumulator, Dense& result) const {
  if (tables_) {
    run_loop(accumulator, tables_->epilogue, tables_->loop, result);
  }
}

void EpiloguePlan::apply(const int32_t* in, uint64_t n, Dense& result, uint64_t first) const {
  if (tables_) {
    run_loop(in, n, tables_->epilogue, tables_->loop, result, first);
  }
}

std::shared_ptr<Dense> post_processed(const Dense& accumulator, const EpiloguePlan& plan, TensorType type) {
  std::shared_ptr<Dense> result = Dense::shared_for_overwrite(type, accumulator.dimensions(), Dense::Layout::RowMajor);
  plan.apply(accumulator, *result);
  return result;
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
