/*
 * Builds the register image of a v2 NP for CNP and TNP-B layers. default_np_regs creates the
 * 64-word image with its fixed default words. format_cnp_tnp_common_config_registers then writes
 * modes, bit-width codes and split geometry, and on request hands off to
 * format_merge_layer_registers, which adds the dual-output route through
 * format_dual_output_registers. format_cnp_pooling_registers adds pooling fields. Every writer
 * after default_np_regs goes through write_fields, so each one checks the image size and panics on
 * a value wider than its field.
 */
#include "v2/np_registers.h"

#include <algorithm>
#include <stdexcept>

#include "v2/mesh_columns.h"

namespace lumeq {
namespace v2 {

namespace {

// Fields written here besides the named ones, called after their word.
constexpr RegDetail W1_BIT4{4, 1};
constexpr RegDetail W1_BIT7{7, 1};
constexpr RegDetail W1_LUT{20, 1};
constexpr RegDetail W1_SINGLE_BUFFER{22, 1};
constexpr RegDetail W1_NEXT_LAYER_FORMAT{29, 1};
constexpr RegDetail W1_DUAL_OUTPUT{31, 1};
constexpr RegDetail W2_MAX_POOL_INPUT{8, 1};
constexpr RegDetail W3_INPUT_CODE{0, 2};
constexpr RegDetail W3_WEIGHTS_4BIT{3, 1};
constexpr RegDetail W3_WEIGHT_CODE{4, 2};
constexpr RegDetail W3_WEIGHTS_8BIT{7, 1};
constexpr RegDetail W3_OUTPUT_CODE{12, 2};
constexpr RegDetail W3_CLIP{14, 1};
constexpr RegDetail W3_LAYER_INDEX{24, 8};
constexpr RegDetail W4_MODE{29, 3};  // bits 29 and 30 clear, bit 31 set
constexpr RegDetail W9_I_PHASE{12, 1};
constexpr RegDetail W9_J_ORIG_CUT{16, 12};
constexpr RegDetail W9_J_PHASE{28, 1};
constexpr RegDetail W10_I_SIZE_CUT{0, 11};
constexpr RegDetail W10_J_SIZE_CUT{16, 11};
constexpr RegDetail W11_ICONT_SIZE{0, 8};
constexpr RegDetail W20_STRIDE_2{8, 1};
constexpr RegDetail W20_TRANSPOSED{9, 1};
constexpr RegDetail W20_BIT10{10, 1};
constexpr RegDetail W20_BITS_16_26{16, 11};
constexpr RegDetail W20_KERNEL_SIZE{28, 3};
constexpr RegDetail W24_I_OUT_ORIG{0, 12};
constexpr RegDetail W24_J_OUT_ORIG{16, 12};
constexpr RegDetail W25_I_OUT_SIZE{0, 10};
constexpr RegDetail W25_J_OUT_SIZE{16, 8};
constexpr RegDetail W26_START_NEURON{0, 11};
constexpr RegDetail W26_FILTERS{16, 10};
constexpr RegDetail W27_POOL_SIZE{0, 3};
constexpr RegDetail W27_POOL_STRIDE{4, 3};
constexpr RegDetail W27_POOL_FLAG{8, 1};
constexpr RegDetail W27_BIT9{9, 1};
constexpr RegDetail W27_PAD_X_AFTER{12, 1};
constexpr RegDetail W27_PAD_X_BEFORE{13, 1};
constexpr RegDetail W27_PAD_Y_AFTER{14, 1};
constexpr RegDetail W27_PAD_Y_BEFORE{15, 1};
constexpr RegDetail W47_DUAL_FIRST_COLUMN{16, 8};
constexpr RegDetail W47_DUAL_LAST_COLUMN{24, 8};
constexpr RegDetail W48_DESTINATION{0, 16};
constexpr RegDetail W48_SINGLE_NP{16, 1};
constexpr RegDetail W48_ID{20, 4};
constexpr RegDetail W48_LAYER_INDEX{24, 8};
constexpr RegDetail W52_BITS_0_1{0, 2};
constexpr RegDetail W52_IS_ADD{2, 1};
constexpr RegDetail W52_BIT3{3, 1};
constexpr RegDetail W52_BIT4{4, 1};
constexpr RegDetail W52_NOT_FIRST{7, 1};
constexpr RegDetail W52_MERGE_INDEX{16, 8};
constexpr RegDetail W53_LOAD{0, 16};  // bit 0 set, column in bits 8..15
constexpr RegDetail W53_BIT19{19, 1};
constexpr RegDetail W53_LOAD_ID{20, 4};
constexpr RegDetail W53_ENABLE{31, 1};

// The column span in word 47 covers both the layer's own components and the second-output
// components, while the word 48 destination names only the second outputs. A single NP is given by
// its row_column and several NPs by their packed column range, and the single-NP bit tells which
// form is used. The one-hot id always comes from the first second-output component, even when
// there are several.
void format_dual_output_registers(NpRegisters* regs, const std::vector<hw::Component>& components,
                                  const MergeView& merge, const std::vector<hw::Component>& second_outputs) {
  // This check has to run before front() is called on second_outputs below.
  if (second_outputs.empty()) {
    throw std::invalid_argument("A dual-output layer needs the components of its second output.");
  }
  // A copy, so the caller's component list is not extended.
  std::vector<hw::Component> all = components;
  all.insert(all.end(), second_outputs.begin(), second_outputs.end());
  const ColumnRange span = column_range(all);
  const bool single = second_outputs.size() == 1;
  const uint32_t destination =
      single ? row_column(second_outputs.front().ident) : column_range(second_outputs).packed();
  write_fields(regs, {{1, W1_DUAL_OUTPUT, 1},
                      {47, W47_DUAL_FIRST_COLUMN, span.first},
                      {47, W47_DUAL_LAST_COLUMN, span.last},
                      {48, W48_LAYER_INDEX, merge.dual_output_index},
                      {48, W48_DESTINATION, destination},
                      {48, W48_SINGLE_NP, single},
                      {48, W48_ID, one_hot_id(second_outputs.front().ident.id)}});
}

}  // namespace

// Starts from an all-zero image of kNpRegisterWords words and stores the fixed defaults. Only word
// 3's layer index and word 56 depend on the arguments. Word 56 takes one constant for NP ids 0 and
// 1 and another for ids 2 and up, and merge_add then sets bit 3. For example, id 2 with merge_add
// gives 0x01800108.
NpRegisters default_np_regs(const hw::Component& component, uint32_t layer_index, bool unused, bool merge_add) {
  NpRegisters regs(kNpRegisterWords, 0);
  regs[2] = 0x00000008;
  regs[5] = 0x00130100;
  set_field(&regs[3], W3_LAYER_INDEX, unused ? kUnusedNpLayerIndex : layer_index);
  regs[6] = 0x08040000;
  regs[12] = 0x52000000;
  regs[37] = 0xFF000000;
  regs[1] = 0x00000020;
  regs[57] = 0x00000040;
  regs[13] = 0x00000010;
  regs[56] = component.ident.id > 1 ? 0x01800100 : 0x00800000;
  if (merge_add) {
    regs[56] |= 0x8;
  }
  return regs;
}

void format_cnp_tnp_common_config_registers(NpRegisters* regs, const NpSplitInterface& split, int kernel_size,
                                            int kernel_stride, ActivationType activation, uint32_t start_neuron,
                                            uint32_t filters, uint8_t weight_bits,
                                            const std::vector<hw::Component>& components, bool single_buffer,
                                            bool transposed, uint8_t input_bits, uint8_t output_bits,
                                            const MergeView* merge, const hw::Component* skipdma_load,
                                            const std::vector<hw::Component>& second_output_components,
                                            bool next_layer_format, bool merge_registers) {
  const bool relu = activation == ActivationType::ReLU;
  const bool weights_8bit = weight_bits == 8;
  // The clamp only makes the cast to uint32 fit. REG4_NP_NUM is 8 bits wide, so more than 255
  // components still panics in write_fields.
  const uint32_t component_count = static_cast<uint32_t>(std::min<size_t>(components.size(), UINT32_MAX));
  // Inputs wider than 7 bits and outputs of 8 or more bits use code 3, and narrower ones use code
  // 2. For example, input_bits 8 and output_bits 4 give input code 3 and output code 2. Clip is
  // set for outputs of at most 8 bits without ReLU, and ReLU sets the activation enable instead.
  // Only weight widths of exactly 4 or 8 set a flag; any other width sets neither flag and gets
  // weight code 2.
  write_fields(regs, {{1, W1_BIT4, 0},
                      {1, W1_BIT7, 0},
                      {1, W1_LUT, activation == ActivationType::LUT},
                      {1, W1_SINGLE_BUFFER, single_buffer},
                      {1, W1_NEXT_LAYER_FORMAT, next_layer_format},
                      {3, W3_INPUT_CODE, input_bits > 7 ? 3u : 2u},
                      {3, W3_WEIGHTS_4BIT, weight_bits == 4},
                      {3, W3_WEIGHTS_8BIT, weights_8bit},
                      {3, W3_WEIGHT_CODE, weights_8bit ? 3u : 2u},
                      {3, W3_OUTPUT_CODE, output_bits >= 8 ? 3u : 2u},
                      {3, W3_CLIP, output_bits <= 8 && !relu},
                      {3, REG4_EN_ACT, relu},
                      {3, REG4_NP_NUM, component_count},
                      {4, W4_MODE, 4}});
  // The offsets are signed and pass through signed_bits, so -1 becomes 0b111 in the 3-bit offset
  // fields. An offset outside the 3-bit signed range panics rather than wrapping.
  write_fields(regs, {{8, REG8_II_SIZE, split.height},
                      {8, REG8_II_OFFSET, signed_bits(split.offset_y, REG8_II_OFFSET.width)},
                      {8, REG8_JJ_SIZE, split.width},
                      {8, REG8_JJ_OFFSET, signed_bits(split.offset_x, REG8_JJ_OFFSET.width)}});
  // The phase bits only record whether a phase is non-zero, and stride 2 is the only stride that
  // sets a flag. kernel_size is written into 3 bits, so a kernel of 8 or more, or a negative one
  // cast to uint32, panics with the overflow message.
  write_fields(regs, {{9, REG9_I_ORIG_CUT, split.input_y},
                      {9, W9_I_PHASE, split.phase_y > 0},
                      {9, W9_J_ORIG_CUT, split.input_x},
                      {9, W9_J_PHASE, split.phase_x > 0},
                      {10, W10_I_SIZE_CUT, split.input_height},
                      {10, W10_J_SIZE_CUT, split.input_width},
                      {11, W11_ICONT_SIZE, split.icont_size()},
                      {20, W20_STRIDE_2, kernel_stride == 2},
                      {20, W20_TRANSPOSED, transposed},
                      {20, W20_BIT10, 0},
                      {20, W20_BITS_16_26, 0},
                      {20, W20_KERNEL_SIZE, static_cast<uint32_t>(kernel_size)},
                      {24, W24_I_OUT_ORIG, split.out_y},
                      {24, W24_J_OUT_ORIG, split.out_x},
                      {25, W25_I_OUT_SIZE, split.out_height},
                      {25, W25_J_OUT_SIZE, split.out_width},
                      {26, W26_START_NEURON, start_neuron},
                      {26, W26_FILTERS, filters}});
  // The merge words 52 and 53 are written last, and only when asked for; callers that must leave
  // them untouched pass merge_registers false.
  if (merge_registers) {
    format_merge_layer_registers(regs, components, merge, skipdma_load, second_output_components);
  }
}

void format_merge_layer_registers(NpRegisters* regs, const std::vector<hw::Component>& components,
                                  const MergeView* merge, const hw::Component* skipdma_load,
                                  const std::vector<hw::Component>& second_output_components) {
  // With no merge record, only the not-first bit is written, and no skip-DMA load is required.
  if (!merge) {
    write_fields(regs, {{52, W52_NOT_FIRST, 1}});
    return;
  }
  write_fields(regs, {{52, W52_NOT_FIRST, merge->not_first}});
  // Word 52's not-first bit is already written when this throws, so a caught exception leaves the
  // image partly updated.
  if (!skipdma_load) {
    throw std::runtime_error("Skip DMA load should not be null.");
  }
  // The load field holds bit 0 and the skip-DMA source column shifted left by 8, so column 5 gives
  // 0x0501. A column above 255 no longer fits the 16-bit field and panics.
  write_fields(regs, {{52, W52_IS_ADD, merge->is_add},
                      {52, W52_BITS_0_1, 3},
                      {52, W52_BIT4, 1},
                      {52, W52_BIT3, 0},
                      {52, W52_MERGE_INDEX, merge->merge_index},
                      {53, W53_LOAD, 1u | (uint32_t{skipdma_load->ident.col} << 8)},
                      {53, W53_BIT19, 0},
                      {53, W53_LOAD_ID, one_hot_id(skipdma_load->ident.id)},
                      {53, W53_ENABLE, 1}});
  // The dual-output route is written only here, so a layer without a merge record never gets words
  // 47 and 48.
  if (merge->dual_output) {
    format_dual_output_registers(regs, components, *merge, second_output_components);
  }
}

void format_cnp_pooling_registers(NpRegisters* regs, const Shape& input, const NpSpace& partition, uint8_t pool_size,
                                  uint8_t pool_stride, bool pool_flag, const PaddingParams& pads, bool max_pool) {
  // The ends are summed in 64 bits so that origin plus extent cannot wrap before they are compared
  // with the input size.
  const uint64_t x_end = uint64_t{partition.x} + partition.shape[0];
  const uint64_t y_end = uint64_t{partition.y} + partition.shape[1];
  // An edge pad flag is set only when the partition touches that input edge and the layer pads
  // that side. For example, input width 16 split as x 0..8 and 8..16 with left and right pads
  // gives the first NP only PAD_X_BEFORE and the second only PAD_X_AFTER.
  write_fields(regs, {{27, W27_POOL_SIZE, pool_size},
                      {27, W27_POOL_STRIDE, pool_stride},
                      {27, W27_POOL_FLAG, pool_flag},
                      {27, W27_PAD_X_BEFORE, partition.x == 0 && pads.left > 0},
                      {27, W27_PAD_X_AFTER, x_end == input[0] && pads.right > 0},
                      {27, W27_PAD_Y_BEFORE, partition.y == 0 && pads.top > 0},
                      {27, W27_PAD_Y_AFTER, y_end == input[1] && pads.bottom > 0},
                      {27, W27_BIT9, 0}});
  // Word 2 bit 8 is only ever set here, never cleared, so without max pooling it keeps the 0 from
  // default_np_regs.
  if (max_pool) {
    write_fields(regs, {{2, W2_MAX_POOL_INPUT, 1}});
  }
}

// Clamping turns a pad of -1 into 0, so the matching edge flag in format_cnp_pooling_registers
// stays clear.
PaddingParams pooling_pads(const PoolingCalculatedParams& params) {
  const auto positive = [](int32_t pad) { return static_cast<uint32_t>(std::max(pad, 0)); };
  PaddingParams pads;
  pads.top = positive(params.pad_top);
  pads.bottom = positive(params.pad_bottom);
  pads.left = positive(params.pad_left);
  pads.right = positive(params.pad_right);
  return pads;
}

// The params are reset to their default-constructed value before the strides and output size are
// set, so nothing from an earlier geometry survives.
uint32_t get_no_pooling_params(PoolingCalculatedParams* params, uint32_t width, uint32_t height) {
  *params = PoolingCalculatedParams();
  params->stride_x = 1;
  params->stride_y = 1;
  params->output_width = width;
  params->output_height = height;
  return 1;
}

}  // namespace v2
}  // namespace lumeq
