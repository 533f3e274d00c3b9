#include "engine/ops/epilogue.h"

#include "engine/ops/int_math.h"

namespace lumeq {
namespace ops {
namespace {

using detail::LaneView;

// The steps are template flags so that each combination compiles to one
// branch-free loop the compiler vectorises across channels. The loop holds
// a dozen per-channel tables: 512-bit lanes halve its passes where the
// processor has them.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define LUMEQ_EPILOGUE_CLONES __attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
#else
#define LUMEQ_EPILOGUE_CLONES
#endif

template <bool Bias, bool Relu, bool Rescale, typename Out>
LUMEQ_EPILOGUE_CLONES void post_process(const int32_t* in, uint64_t n, const Epilogue e, const LaneView lanes,
                                      Out* out) {
  const size_t channels = e.channels;
  for (uint64_t base = 0; base < n; base += channels) {
    const int32_t* __restrict x = in + base;
    Out* __restrict y = out + base;
    for (size_t c = 0; c < channels; ++c) {
      int32_t v = x[c];
      if (Bias) {
        v = detail::saturating_add32(v, e.bias[c]);
        v = v < e.sum_lo ? e.sum_lo : (v > e.sum_hi ? e.sum_hi : v);
      }
      if (Relu) {
        v = v < e.clip[c] ? v : e.clip[c];
        v = v > 0 ? v : 0;
      }
      if (Rescale) {
        v = lanes.shifted(c, lanes.scaled(c, v, e.blo, e.bhi));
      }
      y[c] = static_cast<Out>(v);
    }
  }
}

template <bool Bias, bool Relu, bool Rescale>
void to_result(const int32_t* in, uint64_t n, const Epilogue& e, const LaneView& lanes, Dense& result) {
  switch (result.type()) {
    case TensorType::uint8:
      return post_process<Bias, Relu, Rescale>(in, n, e, lanes, detail::elements<uint8_t>(result));
    case TensorType::int8:
      return post_process<Bias, Relu, Rescale>(in, n, e, lanes, detail::elements<int8_t>(result));
    case TensorType::int16:
      return post_process<Bias, Relu, Rescale>(in, n, e, lanes, detail::elements<int16_t>(result));
    default:
      return post_process<Bias, Relu, Rescale>(in, n, e, lanes, detail::elements<int32_t>(result));
  }
}

template <bool Bias, bool Relu>
void with_rescale(const int32_t* in, uint64_t n, const Epilogue& e, const LaneView& lanes, Dense& result) {
  if (e.lanes) {
    to_result<Bias, Relu, true>(in, n, e, lanes, result);
  } else {
    to_result<Bias, Relu, false>(in, n, e, lanes, result);
  }
}

template <bool Bias>
void with_relu(const int32_t* in, uint64_t n, const Epilogue& e, const LaneView& lanes, Dense& result) {
  if (e.clip) {
    with_rescale<Bias, true>(in, n, e, lanes, result);
  } else {
    with_rescale<Bias, false>(in, n, e, lanes, result);
  }
}

}  // namespace

void apply_epilogue(const Dense& accumulator, const Epilogue& epilogue, Dense& result) {
  const int32_t* in = detail::elements<int32_t>(accumulator);
  const uint64_t n = accumulator.size();
  const LaneView lanes = epilogue.lanes ? epilogue.lanes->view() : LaneView{};
  if (epilogue.channels == 0) {
    return;
  }
  if (epilogue.bias) {
    with_relu<true>(in, n, epilogue, lanes, result);
  } else {
    with_relu<false>(in, n, epilogue, lanes, result);
  }
}

}  // namespace ops
}  // namespace lumeq
