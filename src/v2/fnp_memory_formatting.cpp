#include "v2/fnp_memory_formatting.h"

#include <optional>
#include <stdexcept>

#include "v2/np_variables.h"
#include "v2/tensor_elements.h"
#include "v2/weight_words.h"

namespace lumeq {
namespace v2 {
namespace {

// Words of a neuron record before its weights.
constexpr uint32_t kNeuronVariableWords = 2;

constexpr RegDetail W0_BIAS{0, 8};
constexpr RegDetail W0_BIAS_SHIFT{8, 8};
constexpr RegDetail W1_OUTPUT_SCALE{0, 8};
constexpr RegDetail W1_OUTPUT_SHIFT{8, 8};

uint64_t round_up(uint64_t value, uint64_t multiple) { return ceil_div64(value, multiple) * multiple; }

// Where the FNP input puts each element: `positions` slots in all; with
// padding, element (x, y, c) at slot y * row + c * line + x, the slots past
// the X elements of a line and past the C lines of a row left empty.
struct FnpLayout {
  bool padded = false;
  uint64_t x = 1, y = 1, c = 1;
  uint64_t line = 0;  // slots of one channel line
  uint64_t row = 0;   // slots of one row
  uint64_t positions = 0;
};

FnpLayout layout_of(const Shape& shape, InputPadding padding, uint8_t input_bits) {
  FnpLayout l;
  l.x = shape_dim(shape, 0);
  l.y = shape_dim(shape, 1);
  l.c = shape_dim(shape, 2);
  switch (padding) {
    case InputPadding::NoPadding:
      // Every input element in order, whether or not the shape was
      // flattened.
      l.positions = l.x * l.y * l.c;
      return l;
    case InputPadding::RowPadding:
    case InputPadding::LinePadding: break;
    default: throw std::runtime_error("Unsupported padding.");
  }
  if (input_bits == 0 || 8 % input_bits != 0) {
    throw std::invalid_argument("FNP input elements must be 1, 2, 4 or 8 bits wide.");
  }
  l.padded = true;
  if (padding == InputPadding::RowPadding) {
    // Lines padded to a byte, rows to a 32-bit word.
    l.line = round_up(l.x, 8 / input_bits);
    l.row = round_up(l.c * l.line, 32 / input_bits);
  } else {
    // Lines padded to a 32-bit word (in bytes of the line's elements).
    const uint64_t line_bytes = ceil_div64(input_bits * l.x, 8);
    l.line = l.x + round_up(line_bytes, 4) - line_bytes;
    l.row = l.c * l.line;
  }
  l.positions = l.y * l.row;
  return l;
}

// Calls visit(slot, input element number) for every input element.
template <typename Visit>
void for_each_input(const FnpLayout& l, Visit visit) {
  if (!l.padded) {
    for (uint64_t i = 0; i < l.positions; ++i) visit(i, i);
    return;
  }
  for (uint64_t y = 0; y < l.y; ++y) {
    for (uint64_t c = 0; c < l.c; ++c) {
      for (uint64_t x = 0; x < l.x; ++x) {
        visit(y * l.row + c * l.line + x, (x * l.y + y) * l.c + c);
      }
    }
  }
}

// `width` bits of `value` at bit `bit` of the image, LSB first, continuing
// into the next word when the field crosses a word boundary.
void put_bits(std::vector<uint32_t>* image, uint64_t bit, uint32_t value, uint32_t width) {
  for (uint32_t i = 0; i < width; ++i, ++bit) {
    if ((value >> i) & 1u) {
      image->at(bit / 32) |= 1u << (bit % 32);
    }
  }
}

uint32_t low_bits(int8_t value, uint32_t width) {
  const uint32_t mask = width >= 32 ? 0xFFFFFFFFu : (1u << width) - 1u;
  return static_cast<uint32_t>(static_cast<int32_t>(value)) & mask;
}

uint32_t neurons_of(const Dense& weights) {
  const Shape shape = weights.dimensions();
  if (shape.size() < 2) {
    throw std::invalid_argument("Dense1D weights must be two-dimensional (inputs, neurons).");
  }
  return shape[1];
}

// Writes words 2 .. N - 1 of neuron n's record.
void format_neuron_weights(std::vector<uint32_t>* image, uint32_t neuron, uint32_t neuron_words,
                           const ElementReader<int8_t>& weights, uint8_t weights_bits, const FnpLayout& layout) {
  const uint64_t first_bit = (uint64_t{neuron} * neuron_words + kNeuronVariableWords) * 32;
  for_each_input(layout, [&](uint64_t slot, uint64_t input) {
    const uint32_t field = low_bits(weights.at({static_cast<uint32_t>(input), neuron}), weights_bits);
    if (field != 0) {
      put_bits(image, first_bit + slot * weights_bits, field, weights_bits);
    }
  });
}

}  // namespace

uint32_t get_neuron_word_size(const Shape& input_shape, InputPadding padding, uint8_t input_bits,
                              uint8_t weights_bits) {
  const FnpLayout layout = layout_of(input_shape, padding, input_bits);
  return narrow_size(kNeuronVariableWords + ceil_div64(uint64_t{weights_bits} * layout.positions, 32));
}

uint32_t get_layer_word_size(const Dense& weights, uint8_t weights_bits, const Shape& input_shape,
                             InputPadding padding, uint8_t input_bits) {
  return narrow_size(uint64_t{neurons_of(weights)} *
                     get_neuron_word_size(input_shape, padding, input_bits, weights_bits));
}

std::vector<uint32_t> format_fnp_ram(const Layer& layer, bool flatten, InputPadding padding, uint8_t input_bits,
                                     uint8_t weights_bits) {
  const Variables& vars = layer.variables();
  const Dense& weights_tensor = *vars.get("weights");
  const ElementReader<int8_t> weights(weights_tensor);
  const ElementReader<int8_t> bias(*vars.get("bias"));
  const ElementReader<uint8_t> bias_shift(*vars.get("bias_shift"));
  std::optional<ElementReader<uint8_t>> max_value, max_value_shift;
  if (vars.has("max_value") && vars.has("max_value_shift")) {
    max_value.emplace(*vars.get("max_value"));
    max_value_shift.emplace(*vars.get("max_value_shift"));
  }
  const ElementReader<uint8_t> output_scales(*vars.get("output_scales"));
  const ElementReader<int8_t> output_shift(*vars.get("output_shift"));

  const Shape shape = get_fnp_input_dim(layer, flatten);
  const FnpLayout layout = layout_of(shape, padding, input_bits);
  const uint32_t neuron_words = get_neuron_word_size(shape, padding, input_bits, weights_bits);
  const uint32_t neurons = neurons_of(weights_tensor);
  std::vector<uint32_t> image(narrow_size(uint64_t{neurons} * neuron_words), 0);

  for (uint32_t n = 0; n < neurons; ++n) {
    uint32_t* record = &image[uint64_t{n} * neuron_words];
    set_field(&record[0], W0_BIAS, static_cast<uint8_t>(bias.at_position(n)));
    set_field(&record[0], W0_BIAS_SHIFT, bias_shift.at_position(n));
    if (max_value) {
      set_field(&record[0], fnp::MAX_VALUE, max_value->at_position(n));
      set_field(&record[0], fnp::MAX_VALUE_SHIFT, max_value_shift->at_position(n));
    }
    set_field(&record[1], W1_OUTPUT_SCALE, output_scales.at_position(n));
    set_field(&record[1], W1_OUTPUT_SHIFT, static_cast<uint8_t>(output_shift.at_position(n)));
    format_neuron_weights(&image, n, neuron_words, weights, weights_bits, layout);
  }
  return image;
}

uint32_t get_fnp_sram_size(const Layer& layer) {
  const uint8_t weights_bits = static_cast<uint8_t>(layer.params()->get("weights_bits"));
  const uint32_t words =
      get_layer_word_size(*layer.variables().get("weights"), weights_bits, get_fnp_input_dim(layer, false),
                          get_fnp_supported_padding(layer, false), layer.input_bits());
  return narrow_size(pad_for_xl(words));
}

std::vector<uint32_t> format_input_shift_fnp(const Dense& input_shift, const Shape& input_shape,
                                             InputPadding padding, uint8_t input_bits) {
  const FnpLayout layout = layout_of(input_shape, padding, input_bits);
  if (!layout.padded) {
    return format_input_shift(input_shift, 0, 0);
  }
  const ElementReader<uint8_t> shifts(input_shift);
  std::vector<uint32_t> image(narrow_size(round_up(ceil_div64(layout.positions, 4), 2)), 0);
  for_each_input(layout, [&](uint64_t slot, uint64_t input) { put_byte(&image, slot, shifts.at_position(input)); });
  return image;
}

}  // namespace v2
}  // namespace lumeq
