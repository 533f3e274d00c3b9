/*
 * Builds the register image of each CNP component of a Convolutional or SeparableConvolutional
 * layer. Each public builder passes layer_registers a setup callback. layer_registers reads the
 * layer's geometry, pooling and bit widths once. Then, for each component not listed in `nps`, it
 * starts from the default image and writes the common configuration and pooling words. The
 * callback then writes its kind-specific fields, and mesh routing, next-pass reconfiguration and
 * the input-spike flag follow. The callback runs once per component, so a standard convolution
 * formats that NP's weights just to size its channel-weight field. The images come back keyed by
 * component ident.
 */
#include "v1/cnp_registers.h"

#include <algorithm>
#include <functional>
#include <stdexcept>

#include "layers/convolutional.h"
#include "layers/has_geometry.h"
#include "model/layer_enums.h"
#include "v1/cnp_memory_fit.h"
#include "v1/cnp_weights_formatting.h"
#include "v1/learning_registers.h"
#include "v1/mesh_registers.h"
#include "v1/np_registers.h"

namespace lumeq {
namespace v1 {
namespace {

// The pooling the images describe: no pooling is a window and stride of 1.
struct PoolSetup {
  // These defaults are exactly what pool_setup returns when the layer has no pooling.
  uint32_t window = 1;
  uint8_t stride = 1;
  PaddingParams padding;
  bool global = false;
};

// Casts the signed pads of the calculated params to unsigned fields, so a negative pad would wrap
// to a large value.
PaddingParams padding_of(int32_t top, int32_t bottom, int32_t left, int32_t right) {
  PaddingParams padding;
  padding.top = static_cast<uint32_t>(top);
  padding.bottom = static_cast<uint32_t>(bottom);
  padding.left = static_cast<uint32_t>(left);
  padding.right = static_cast<uint32_t>(right);
  return padding;
}

// Reads pool_type and pooling_width from the params. Any kind other than no pooling also needs the
// layer to be a HasPoolParams, and the dynamic_cast throws std::bad_cast otherwise. Only stride_x
// is read, so the vertical pool stride never reaches the images.
PoolSetup pool_setup(const Layer& layer) {
  const LayerParams& params = *layer.params();
  const PoolType type = pooling_kind(params.get("pool_type"));
  int width = params.get("pooling_width");
  if (type == PoolType::NoPooling) {
    return PoolSetup{};
  }
  // Average pooling with width -1 gets a window of 1, so the 3-bit REG27_POOL_SIZE field receives
  // 1 rather than a cast of -1.
  if (type == PoolType::Average && width == -1) {
    width = 1;
  }
  const PoolingCalculatedParams& pool = dynamic_cast<const HasPoolParams&>(layer).pool_calculated_params();
  PoolSetup setup;
  // The window is later narrowed to uint8 for word 27, and the stride is truncated to 8 bits here.
  setup.window = static_cast<uint32_t>(width);
  setup.stride = static_cast<uint8_t>(pool.stride_x);
  setup.padding = padding_of(pool.pad_top, pool.pad_bottom, pool.pad_left, pool.pad_right);
  setup.global = pool.is_global;
  return setup;
}

// A component without its NpPart aborts the whole layer with std::invalid_argument, and the images
// built so far are discarded.
const hw::NpPart& np_part(const hw::Component& component) {
  if (!component.np_part) {
    throw std::invalid_argument("A CNP component needs its part of the input.");
  }
  return *component.np_part;
}

// Writes the fields of one layer kind into an NP's image.
using KindFields = std::function<void(std::vector<uint32_t>*)>;
// Prepares the kind's fields for one component (a standard convolution
// formats the NP's weights here).
using KindSetup = std::function<KindFields(const hw::Component&)>;

// The layer-wide values are read before the loop. The kind setup is called once per kept
// component, so its work is repeated for each NP. Within the loop, the kind fields are written
// after the common words and before routing, reconfiguration and the spike flag.
NpRegisterImages layer_registers(const Layer& layer, const LayerRouting& routing, const Layer* next,
                                 const LayerRouting* next_routing, bool ib_spikes, bool mesh_flag,
                                 const std::vector<hw::Ident>& nps, const KindSetup& kind) {
  // Both lists are computed once and shared by every NP's mesh words.
  const std::vector<hw::Component> sources = routing.source_components();
  const std::vector<hw::Component> destinations = routing.destination_components();
  const uint8_t input_bits = layer.input_bits();
  // Only the first input's shape is used.
  const Shape input_shape = layer.input_dimensions().front();
  const LayerParams& params = *layer.params();
  // Throws std::bad_cast when the layer lacks HasConvParams.
  const ConvolutionalCalculatedParams& conv = dynamic_cast<const HasConvParams&>(layer).conv_calculated_params();
  const PaddingParams padding = padding_of(conv.pad_top, conv.pad_bottom, conv.pad_left, conv.pad_right);
  const PoolSetup pool = pool_setup(layer);
  // Only kernel_width and stride_x are read, because the register fields hold one kernel size and
  // one stride for both axes.
  const int kernel = params.get("kernel_width");
  const int stride = params.get("stride_x");
  const bool activation = params.get("activation") != 0;
  const int act_bits = params.get("act_bits");

  NpRegisterImages images;
  for (const hw::Component& component : routing.components) {
    // For skipped components kind() is never called, so no setup work is done for them here.
    if (std::find(nps.begin(), nps.end(), component.ident) != nps.end()) {
      continue;
    }
    const hw::NpPart& part = np_part(component);
    const KindFields kind_fields = kind(component);
    // Fields not written below keep the values of the default image.
    std::vector<uint32_t> regs = default_np_regs();
    format_cnp_common_config_registers(&regs, input_shape, routing.layer_index, input_bits, kernel, stride, padding,
                                       activation, act_bits, part.spatial_partition, part.input_partition,
                                       pool.window, pool.stride, pool.padding, part.filters, part.start_neuron,
                                       static_cast<uint32_t>(routing.components.size()), part.single_buffer);
    format_cnp_common_pooling_registers(&regs, input_shape, part.spatial_partition,
                                        static_cast<uint8_t>(pool.window), pool.stride, pool.global, pool.padding);
    kind_fields(&regs);
    format_mesh_registers_set_output_to_NPs(&regs, sources, routing.components, destinations, routing.routing,
                                            routing.sources_p2p, routing.destinations_p2p, mesh_flag);
    // `next` and `next_routing` are null when there is no next pass.
    reconfigure_for_next(&regs, component.ident, next, next_routing);
    if (ib_spikes) {
      set_ib_spikes(&regs);
    }
    // The map is keyed by ident, so a repeated ident keeps only its last image.
    images[component.ident] = std::move(regs);
  }
  return images;
}

}  // namespace

// Writes the mode, bit widths, component count and layer index first. It then derives the NP's
// share of the layer through NpSplit, from the input shape, the NP's partition and window, and the
// conv and pool parameters. The derived sizes, offsets and origins fill words 4, 8-11, 24-26, 28
// and 29.
void format_cnp_common_config_registers(std::vector<uint32_t>* regs, const Shape& input_shape, uint8_t layer_index,
                                        uint8_t input_bits, int kernel, int stride, const PaddingParams& padding,
                                        bool activation, int act_bits, const NpSpace& partition,
                                        const NpSpace& window, uint32_t pool_window, uint8_t pool_stride,
                                        const PaddingParams& pool_padding, uint32_t filters, uint32_t start_neuron,
                                        uint32_t component_count, bool single_buffer) {
  set_np_field(regs, 1, REG1_RESERVED_4, 0);
  set_np_field(regs, 1, REG1_RESERVED_7, 0);
  set_np_field(regs, 1, REG1_RESERVED_20, 0);
  // CNP_MODE is a 2-bit field, and 3 sets both bits.
  set_np_field(regs, 1, REG1_CNP_MODE, 3);
  set_np_field(regs, 1, REG1_SINGLE_BUFFER, single_buffer ? 1 : 0);

  // Bit widths are stored halved: 4 bits give 2, and an odd width loses its low bit, so 1 gives 0.
  set_np_field(regs, 3, REG3_INPUT_BITS, input_bits / 2u);
  set_np_field(regs, 3, REG3_ACT_BITS, static_cast<uint32_t>(act_bits / 2));
  set_np_field(regs, 3, REG3_ACTIVATION, activation ? 1 : 0);
  set_np_field(regs, 3, REG3_COMPONENTS, component_count);
  set_np_field(regs, 3, REG3_LAYER_INDEX, layer_index);

  const NpSplit split(input_shape, partition, window, kernel, stride, padding, pool_window, pool_stride,
                      pool_padding);

  // The container size depends on the window width and input bits. It feeds both the input SRAM
  // size and word 28.
  const uint32_t container = get_cnp_channel_container_size(split.input_width, input_bits);
  set_np_field(regs, 4, REG4_INPUT_SRAM_SIZE, get_cnp_input_sram_size(container, split.channels, split.input_height));
  set_np_field(regs, 4, REG4_CNP_INPUT, 1);

  set_np_field(regs, 8, REG8_HEIGHT, split.height);
  // The window offsets go into 4-bit signed fields.
  set_np_signed_field(regs, 8, REG8_WINDOW_DY, split.offset_y);
  set_np_field(regs, 8, REG8_WIDTH, split.width);
  set_np_signed_field(regs, 8, REG8_WINDOW_DX, split.offset_x);

  set_np_field(regs, 9, REG9_WINDOW_Y, split.input_y);
  // Only whether each phase is non-zero is kept, one bit per axis.
  set_np_field(regs, 9, REG9_Y_PHASE, split.phase_y > 0 ? 1 : 0);
  set_np_field(regs, 9, REG9_WINDOW_X, split.input_x);
  set_np_field(regs, 9, REG9_X_PHASE, split.phase_x > 0 ? 1 : 0);

  set_np_field(regs, 10, REG10_I_SIZE_CUT, split.input_height);
  set_np_field(regs, 10, REG10_J_SIZE_CUT, split.input_width);
  set_np_field(regs, 11, REG11_ICONT_SIZE, split.icont_size());

  // A stride of 2 sets this bit, and any other stride, including 1, clears it.
  set_np_field(regs, REG_CNP1, CNP1_CONV_STRD, stride == 2 ? 1 : 0);
  // The kernel width itself is stored in a 3-bit field, which holds the widths 1, 3, 5 and 7.
  set_np_field(regs, REG_CNP1, CNP1_KERNEL_TYPE, static_cast<uint32_t>(kernel));

  set_np_field(regs, REG_CNP4, CNP4_OB_I_ORIG, split.out_y);
  set_np_field(regs, REG_CNP4, CNP4_OB_J_ORIG, split.out_x);
  set_np_field(regs, 25, REG25_OB_I_SIZE, split.out_height);
  set_np_field(regs, 25, REG25_OB_J_SIZE, split.out_width);

  set_np_field(regs, 26, REG26_START_NEURON, start_neuron);
  set_np_field(regs, 26, REG26_FILTERS, filters);

  set_np_field(regs, 28, REG28_CONTAINER, container);
  // Gives container times channels divided by 4, rounded up: container 3 and 5 channels give (15 +
  // 3) / 4 = 4.
  set_np_field(regs, 28, REG28_ROW_WORDS, (container * split.channels + 3) / 4);

  set_np_field(regs, 29, REG29_RESERVED_0, 0);
  set_np_field(regs, 36, REG36_LEARN_EN, 0);
  // Filters are counted in groups of 8, rounded up: 20 filters give 3 groups, and 0 filters give
  // 0.
  set_np_field(regs, 29, REG29_FILTER_GROUPS, (filters + 7) / 8);
}

// A pool padding flag is set only for an NP whose partition touches that edge of the input, and
// only if the layer pads that side. Right means x + width equals input_shape[0], left means x is
// 0, and bottom and top are the same tests on shape[1]. With width 32 split into two NPs of 16 and
// a right pad of 1, only the NP at x 16 sets PAD_RIGHT. Interior NPs never pad.
void format_cnp_common_pooling_registers(std::vector<uint32_t>* regs, const Shape& input_shape,
                                         const NpSpace& partition, uint8_t pool_window, uint8_t pool_stride,
                                         bool global, const PaddingParams& pool_padding) {
  const uint32_t width = partition.shape[0];
  const uint32_t height = partition.shape[1];
  set_np_field(regs, 27, REG27_POOL_SIZE, pool_window);
  set_np_field(regs, 27, REG27_POOL_STRIDE, pool_stride);
  set_np_field(regs, 27, REG27_GLOBAL_POOL, global ? 1 : 0);
  set_np_field(regs, 27, REG27_POOL_PAD_RIGHT, partition.x + width == input_shape[0] && pool_padding.right > 0);
  set_np_field(regs, 27, REG27_POOL_PAD_LEFT, partition.x == 0 && pool_padding.left > 0);
  set_np_field(regs, 27, REG27_POOL_PAD_BOTTOM, partition.y + height == input_shape[1] && pool_padding.bottom > 0);
  set_np_field(regs, 27, REG27_POOL_PAD_TOP, partition.y == 0 && pool_padding.top > 0);
}

// The dynamic_cast only checks the class. The setup formats the component's own filters, from
// start_neuron to start_neuron + filters, in the 4-bit or the 1/2-bit format. Only the block's
// size is kept, as the channel-weight field of word 11.
NpRegisterImages conv_layer_registers(const Layer& layer, const LayerRouting& routing, const Layer* next,
                                      const LayerRouting* next_routing, bool ib_spikes, bool mesh_flag,
                                      const std::vector<hw::Ident>& nps) {
  (void)dynamic_cast<const Convolutional&>(layer);
  const LayerParams& params = *layer.params();
  const int kernel = params.get("kernel_width");
  const int weights_bits = params.get("weights_bits");
  const std::shared_ptr<const Dense> weights = layer.variables().get("weights");
  // The input channel count comes from the second weight dimension and divides the block size.
  const uint32_t channels = weights->dimensions()[1];

  auto kind = [&](const hw::Component& component) -> KindFields {
    const uint32_t s = component.start_neuron();
    const uint32_t n = component.filters();
    // A width of 2 sets the two_bit flag, and every width other than 4 or 2 takes the 1-bit
    // layout.
    const std::vector<uint32_t> block = weights_bits == 4 ? format_4bits_std_cnp_weights(*weights, s, n)
                                                          : format_std_cnp_weights(weights, weights_bits == 2, s, n);
    // Words per input channel divided by 4: a block of 512 words over 8 channels gives 512 / 8 / 4
    // = 16.
    const auto channel_words = static_cast<uint32_t>(block.size() / channels / 4);
    // Captured by copy, so n, channel_words, kernel and weights_bits stay valid after the setup
    // returns.
    return [=](std::vector<uint32_t>* regs) {
      set_np_field(regs, 11, REG11_CHANNEL_WEIGHTS, channel_words);
      set_np_field(regs, 3, REG3_WEIGHT_MODE, weights_bits == 4 ? 2 : 0);
      const bool one_by_one = kernel == 1;
      // A 1x1 kernel counts its filters in word 20. Larger kernels use word 21: the multibit field
      // for 2 bits or more, the 1-bit field for 1 bit. At most one of the three counts is
      // non-zero.
      set_np_field(regs, REG_CNP1, CNP1_FILTERS_1X1, one_by_one ? n : 0);
      set_np_field(regs, 21, REG21_FILTERS_MULTIBIT, !one_by_one && weights_bits >= 2 ? n : 0);
      set_np_field(regs, 21, REG21_FILTERS_1BIT, !one_by_one && weights_bits == 1 ? n : 0);
      set_np_field(regs, 22, REG22_RESERVED_0, 0);
    };
  };
  return layer_registers(layer, routing, next, next_routing, ib_spikes, mesh_flag, nps, kind);
}

// dw_words is computed once for the whole layer, from the kernel width, the third dimension of the
// first input and the bit width. Every NP gets the same depthwise size.
NpRegisterImages sep_conv_layer_registers(const Layer& layer, const LayerRouting& routing, const Layer* next,
                                          const LayerRouting* next_routing, bool ib_spikes, bool mesh_flag,
                                          const std::vector<hw::Ident>& nps) {
  (void)dynamic_cast<const SeparableConvolutional&>(layer);
  const LayerParams& params = *layer.params();
  const int weights_bits = params.get("weights_bits");
  const uint32_t dw_words = get_dw_weights_sram_size(params.get("kernel_width"),
                                                     layer.input_dimensions().front()[2], weights_bits);

  auto kind = [&](const hw::Component& component) -> KindFields {
    const uint32_t n = component.filters();
    return [=](std::vector<uint32_t>* regs) {
      set_np_field(regs, 3, REG3_SEPARABLE, 1);
      set_np_field(regs, 3, REG3_DW_WEIGHT_BITS, static_cast<uint32_t>(weights_bits / 2));
      set_np_field(regs, 3, REG3_PW_WEIGHT_BITS, static_cast<uint32_t>(weights_bits / 2));
      // The pointwise rows per input channel depend on this NP's own filter count.
      set_np_field(regs, REG_CNP1, CNP1_PW_ROWS, get_nb_words_per_pw_channel(n, weights_bits));
      // dw_words is twice the row count, rounded up to 16, so half of it is the row count rounded
      // up to 8.
      set_np_field(regs, 22, REG22_DW_WORDS, dw_words / 2);
    };
  };
  return layer_registers(layer, routing, next, next_routing, ib_spikes, mesh_flag, nps, kind);
}

}  // namespace v1
}  // namespace lumeq
