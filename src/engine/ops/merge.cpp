/*
 * Element-wise sums of integer tensors with a broadcast second operand, and concatenation along
 * the last dimension. Each add form checks its operands and gets b's period from broadcast_period.
 * It then runs one loop that walks a in blocks of that period, restarting b at each block. The
 * shifted forms first align b per channel into an int32 copy through aligned, and apply
 * per-channel shifts held in ChannelLanes. concatenate_last_dim checks every input's type and
 * leading dimensions, then interleaves their channel blocks position by position.
 */
#include "engine/ops/merge.h"

#include <cstring>

#include "engine/ops/convert.h"
#include "engine/ops/int_math.h"
#include "engine/ops/rescale_lanes.h"

namespace lumeq {
namespace ops {
namespace {

// The sums below write every element of their results: those skip the
// allocator's zero fill.

// Checks that `b` broadcasts over `a` and returns its period: the number of
// elements after which it restarts.
uint64_t broadcast_period(const Dense& a, const Dense& b) {
  // Only a's trailing dimensions take part. A 1-D b must hold one value per channel, and a 2-D b
  // must match a's last two dimensions. Any other rank needs just as many values as a. Example: a
  // (2, 3, 4) takes b (4) with period 4, b (3, 4) with period 12, or a 24-value b with period 24.
  const Shape a_shape = a.dimensions();
  const Shape b_shape = b.dimensions();
  const uint32_t channels = a_shape.back();
  switch (b_shape.size()) {
    case 1:
      detail::check_shape("add", "b", b, Shape{channels});
      break;
    case 2:
      if (a_shape.size() < 2) {
        detail::invalid("add", "a 2-D b needs a of at least two dimensions, got " +
                                   a_shape.to_string() + ".");
      }
      detail::check_shape("add", "b", b, Shape{a_shape[a_shape.size() - 2], channels});
      break;
    default:
      if (b.size() != a.size()) {
        detail::invalid("add", "b has shape " + b_shape.to_string() + ", expected as many values as a " +
                                   a_shape.to_string() + ".");
      }
  }
  return b.size();
}

// b (any integer type) shifted left per channel by `b_shift`, saturated to
// `bits`: the lshift of the converted b, in one pass.
std::shared_ptr<Dense> aligned(const Dense& b, const Dense& b_shift, int bits) {
  // The shift amounts are read as uint8 and must cover every channel of b. The result is int32 in
  // b's shape, RowMajor, whatever b's element type.
  const uint32_t channels = b.dimensions().back();
  const uint8_t* amounts = b_shift.data<uint8_t>();
  detail::check_per_channel("add", "b_shift", b_shift, channels);
  detail::check_width("add", "bits", bits);
  detail::ChannelLanes lanes(channels, detail::signed_min(bits), detail::signed_max(bits));
  lanes.set_shifts(amounts, detail::ShiftRule::left);
  std::shared_ptr<Dense> result =
      Dense::shared_for_overwrite(TensorType::int32, b.dimensions(), Dense::Layout::RowMajor);
  visit_integer_elements(b, [&](const auto* in) {
    detail::apply_lanes(in, b.size(), lanes, false, 0, 0, *result);
  });
  return result;
}

// out = saturate(a + b), `b` restarting every `period` elements.
template <typename In>
LUMEQ_VECTOR_CLONES void add_into(const In* a, uint64_t n, const int32_t* b, uint64_t period,
                                  int32_t lo, int32_t hi, int32_t* out) {
  // a is walked in blocks of `period`, each adding b[0..period) at the same offsets, so b is never
  // indexed past its period. Example: period 4 and n 24 run six blocks.
  for (uint64_t base = 0; base < n; base += period) {
    const In* __restrict x = a + base;
    int32_t* __restrict z = out + base;
    for (uint64_t j = 0; j < period; ++j) {
      // The int32 sum saturates first and is then clamped to the bits range. With bits 8, 100 + 50
      // gives 150 and stores 127; INT32_MAX + 1 stays INT32_MAX instead of wrapping.
      const int32_t sum = detail::saturating_add32(static_cast<int32_t>(x[j]), b[j]);
      z[j] = sum < lo ? lo : (sum > hi ? hi : sum);
    }
  }
}

// out = shift_out(saturate((a << a_shift) + b_aligned)) in one pass; `b`
// restarts every `period` elements, a multiple of the channel count.
template <typename In, typename Out>
LUMEQ_VECTOR_CLONES void merge_into(const In* a, uint64_t n, const int32_t* b, uint64_t period,
                                    size_t channels, detail::LaneView a_lanes,
                                    detail::LaneView out_lanes, int32_t blo, int32_t bhi, Out* out) {
  // Each block splits into rows of `channels` values so that c indexes the per-channel lanes. a is
  // shifted by its lane, added to the aligned b with int32 saturation, clamped to the buffer
  // range, then shifted out by the output lane and cast to Out.
  for (uint64_t base = 0; base < n; base += period) {
    for (uint64_t row = 0; row < period; row += channels) {
      const In* __restrict x = a + base + row;
      const int32_t* __restrict y = b + row;
      Out* __restrict z = out + base + row;
      for (size_t c = 0; c < channels; ++c) {
        int32_t sum = detail::saturating_add32(a_lanes.shifted(c, static_cast<int32_t>(x[c])), y[c]);
        sum = sum < blo ? blo : (sum > bhi ? bhi : sum);
        z[c] = static_cast<Out>(out_lanes.shifted(c, sum));
      }
    }
  }
}

// Builds each output position from the inputs' channel blocks in input order, advancing one cursor
// per input. Example: widths 2 and 3 give a0 a1 b0 b1 b2 per position, in a result of 5 channels.
template <typename T>
void copy_channels(const std::vector<std::shared_ptr<const Dense>>& inputs, uint64_t positions,
                   Dense& result) {
  T* out = detail::elements<T>(result);
  std::vector<const T*> cursor;
  std::vector<uint32_t> widths;
  for (const auto& input : inputs) {
    cursor.push_back(detail::elements<T>(*input));
    widths.push_back(input->dimensions()[2]);
  }
  for (uint64_t p = 0; p < positions; ++p) {
    for (size_t i = 0; i < cursor.size(); ++i) {
      std::memcpy(out, cursor[i], widths[i] * sizeof(T));
      out += widths[i];
      cursor[i] += widths[i];
    }
  }
}

// check_type<T> runs on every input, the first included, before the result is allocated.
template <typename T>
void check_all(const std::vector<std::shared_ptr<const Dense>>& inputs) {
  for (const auto& input : inputs) {
    input->check_type<T>();
  }
}

}  // namespace

// Both operands are read through data<int32_t> before broadcast_period and check_width run. The
// result is int32 in a's shape, RowMajor.
std::shared_ptr<Dense> add(const Dense& a, const Dense& b, int bits) {
  std::shared_ptr<Dense> result =
      Dense::shared_for_overwrite(TensorType::int32, a.dimensions(), Dense::Layout::RowMajor);
  const int32_t* x = a.data<int32_t>();
  const int32_t* y = b.data<int32_t>();
  const uint64_t period = broadcast_period(a, b);
  detail::check_width("add", "bits", bits);
  add_into(x, a.size(), y, period, static_cast<int32_t>(detail::signed_min(bits)),
           static_cast<int32_t>(detail::signed_max(bits)), detail::elements<int32_t>(*result));
  return result;
}

std::shared_ptr<Dense> add(const Dense& a, const Dense& b, const Dense& b_shift, int bits) {
  // The checks of the composed form: converting a and b, aligning b, the sum.
  const auto accept = [](const auto*) {};
  // The no-op visits reject a non-integer a or b before b_shift or bits are looked at, in the
  // order the composed conversion reports them.
  visit_integer_elements(a, accept);
  visit_integer_elements(b, accept);
  const std::shared_ptr<Dense> b_aligned = aligned(b, b_shift, bits);
  // The period comes from the aligned copy, which has b's shape, so the broadcast rules are those
  // of the plain add.
  const uint64_t period = broadcast_period(a, *b_aligned);
  std::shared_ptr<Dense> result =
      Dense::shared_for_overwrite(TensorType::int32, a.dimensions(), Dense::Layout::RowMajor);
  const int32_t* y = detail::elements<int32_t>(*b_aligned);
  visit_integer_elements(a, [&](const auto* x) {
    add_into(x, a.size(), y, period, static_cast<int32_t>(detail::signed_min(bits)),
             static_cast<int32_t>(detail::signed_max(bits)), detail::elements<int32_t>(*result));
  });
  return result;
}

// Both operands are brought to buffer_bits: a by its per-channel left shift inside merge_into, b
// through aligned. The sum is clamped to buffer_bits, and output_shift then maps it to
// output_bits.
std::shared_ptr<Dense> add(const Dense& a, const Dense& b, const Dense& a_shift,
                           const Dense& b_shift, const Dense& output_shift, int output_bits,
                           int buffer_bits) {
  // One pass over each operand, no int32 copies; the checks come in the order
  // of the composed form: converting a and b, aligning a, aligning b, the
  // sum, then the shift out.
  const char* kernel = "add";
  const auto accept = [](const auto*) {};
  visit_integer_elements(a, accept);
  visit_integer_elements(b, accept);

  const uint32_t channels = a.dimensions().back();
  const uint8_t* a_amounts = a_shift.data<uint8_t>();
  detail::check_per_channel(kernel, "a_shift", a_shift, channels);
  detail::check_width(kernel, "buffer_bits", buffer_bits);
  const int64_t blo = detail::signed_min(buffer_bits);
  const int64_t bhi = detail::signed_max(buffer_bits);
  detail::ChannelLanes a_lanes(channels, blo, bhi);
  a_lanes.set_shifts(a_amounts, detail::ShiftRule::left);

  const std::shared_ptr<Dense> b_aligned = aligned(b, b_shift, buffer_bits);
  const uint64_t period = broadcast_period(a, *b_aligned);

  // An int8 output_shift uses the signed_rounded rule. Any other type is read through
  // data<uint8_t> as left shifts.
  const bool signed_amounts = output_shift.type() == TensorType::int8;
  const int8_t* signed_out = signed_amounts ? output_shift.data<int8_t>() : nullptr;
  const uint8_t* unsigned_out = signed_amounts ? nullptr : output_shift.data<uint8_t>();
  detail::check_per_channel(kernel, "output_shift", output_shift, channels);
  detail::check_width(kernel, "output_bits", output_bits);
  detail::ChannelLanes out_lanes(channels, detail::signed_min(output_bits),
                                 detail::signed_max(output_bits));
  if (signed_amounts) {
    out_lanes.set_shifts(signed_out, detail::ShiftRule::signed_rounded);
  } else {
    out_lanes.set_shifts(unsigned_out, detail::ShiftRule::left);
  }

  // With output_bits of 8 or fewer the result is int8, since out_lanes is built with the
  // output_bits range; above 8 it is int32.
  const bool narrow = output_bits <= 8;
  std::shared_ptr<Dense> result = Dense::shared_for_overwrite(narrow ? TensorType::int8 : TensorType::int32,
                                                a.dimensions(), Dense::Layout::RowMajor);
  const int32_t* y = detail::elements<int32_t>(*b_aligned);
  const auto lo = static_cast<int32_t>(blo);
  const auto hi = static_cast<int32_t>(bhi);
  visit_integer_elements(a, [&](const auto* x) {
    if (narrow) {
      merge_into(x, a.size(), y, period, channels, a_lanes.view(), out_lanes.view(), lo, hi,
                 detail::elements<int8_t>(*result));
    } else {
      merge_into(x, a.size(), y, period, channels, a_lanes.view(), out_lanes.view(), lo, hi,
                 detail::elements<int32_t>(*result));
    }
  });
  return result;
}

std::shared_ptr<Dense> concatenate_last_dim(const std::vector<std::shared_ptr<const Dense>>& inputs) {
  const char* kernel = "concatenate_last_dim";
  if (inputs.empty()) {
    detail::invalid(kernel, "needs at least one input.");
  }
  for (const auto& input : inputs) {
    if (!input) {
      detail::invalid(kernel, "an input is null.");
    }
  }
  // The first input's type chooses the element check for all inputs; any type outside the listed
  // ones is refused by name.
  const TensorType type = inputs[0]->type();
  switch (type) {
    case TensorType::int32: check_all<int32_t>(inputs); break;
    case TensorType::int16: check_all<int16_t>(inputs); break;
    case TensorType::int8: check_all<int8_t>(inputs); break;
    case TensorType::uint8:
    case TensorType::uint4:
    case TensorType::uint2:
    case TensorType::bit:  // fails the uint8 element check
      check_all<uint8_t>(inputs);
      break;
    default:
      detail::invalid(kernel, std::string("unsupported input type ") + Tensor::type_name(type) + ".");
  }

  // Every input must be rank 3 and share the first input's two leading dimensions; only channel
  // counts may differ. They are summed in 64 bits, so a total above UINT32_MAX is refused rather
  // than wrapped.
  const Shape first = inputs[0]->dimensions();
  uint64_t channels = 0;
  for (const auto& input : inputs) {
    detail::check_rank(kernel, "every input", *input, 3);
    const Shape shape = input->dimensions();
    if (shape[0] != first[0] || shape[1] != first[1]) {
      detail::invalid(kernel, "input of shape " + shape.to_string() +
                                  " does not match the first input " + first.to_string() + ".");
    }
    channels += shape[2];
  }
  if (channels > UINT32_MAX) {
    detail::invalid(kernel, "the result would hold " + std::to_string(channels) + " channels.");
  }
  std::shared_ptr<Dense> result = Dense::shared(
      type, Shape{first[0], first[1], static_cast<uint32_t>(channels)}, Dense::Layout::RowMajor);
  // positions counts the (D0, D1) cells in 64 bits. The copy picks T by element width alone: any
  // width other than 4 or 2 takes the byte copy.
  const uint64_t positions = uint64_t{first[0]} * first[1];
  switch (bytes_per_element(type)) {
    case 4: copy_channels<int32_t>(inputs, positions, *result); break;
    case 2: copy_channels<int16_t>(inputs, positions, *result); break;
    default: copy_channels<uint8_t>(inputs, positions, *result); break;
  }
  return result;
}

}  // namespace ops
}  // namespace lumeq
