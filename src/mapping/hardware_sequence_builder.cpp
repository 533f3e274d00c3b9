/*
 * Assembles a hardware sequence in two stages. add_layers turns each placed group into a
 * HardwarePass, which maps its layers, and holds back a trailing merge-type layer to open the next
 * pass. build_sequence then walks the passes in order with one SequenceSerializer. It writes the
 * SCC program, each layer's descriptors, the unused-NP descriptors between passes and the EPG
 * tracks, checking the descriptor budget after each step. An over-budget check clears the builder,
 * dropping its passes. On success the builder hands its layers, passes and program to a new
 * HardwareSequence and clears itself.
 */
#include "mapping/hardware_sequence_builder.h"

#include <algorithm>
#include <stdexcept>

#include "device/device.h"
#include "layers/has_geometry.h"
#include "mapping/hardware_sequence.h"
#include "mapping/hw_basic_type.h"
#include "mapping/layer_mapping.h"
#include "mapping/text_format.h"
#include "model/layer.h"
#include "model/version.h"
#include "program/io_variable_formatting.h"
#include "program/sequence_serializer.h"
#include "schemas/program_generated.h"

namespace lumeq {
namespace {

bool accepts(const Layer& layer, hw::BasicType type) { return layer.is_mappable_on(type); }

bool contains(const LayerList& layers, const std::shared_ptr<Layer>& layer) {
  return std::find(layers.begin(), layers.end(), layer) != layers.end();
}

LayerType type_of(const Layer& layer) { return layer.params()->layer_type(); }

// The skip-DMA descriptors a layer adds to a multi-pass program.
size_t skipdma_descriptors(const Layer& layer) {
  // A store info adds 4 descriptors, a dual-output store info 4 more and a load info 1: a layer
  // with all three counts 4 + 4 + 1 = 9.
  const LayerMapping& mapping = layer_mapping(layer);
  return (mapping.skipdma_store_info ? 4 : 0) + (mapping.skipdma_store_dual_output_info ? 4 : 0) +
         (mapping.skipdma_load_info ? 1 : 0);
}

// Collects the idents of every component of every layer in layer order, keeping duplicates. Each
// layer must already hold a mapping.
std::vector<hw::Ident> component_idents(const LayerList& layers) {
  std::vector<hw::Ident> idents;
  for (const auto& layer : layers) {
    for (const hw::Component& component : *layer_mapping(*layer).components) {
      idents.push_back(component.ident);
    }
  }
  return idents;
}

// The input of a sequence starting with a Dense1D layer is flattened.
Shape sequence_input_shape(const Layer& first) {
  // Example: a Dense1D first layer with input {4, 4, 8} gives {1, 1, 128}; any other layer keeps
  // the shape of its first input.
  const Shape input = first.input_dimensions().at(0);
  if (type_of(first) != LayerType::Dense1D) {
    return input;
  }
  return Shape{1, 1, input[0] * input[1] * input[2]};
}

// The first two values of an input convolution's geometry: its effective
// input width and height.
std::pair<uint32_t, uint32_t> dense_input_window(const Layer& first) {
  // Throws instead of returning zeros, because build_sequence passes this window to finalize for
  // an HRC input.
  const auto* conv = dynamic_cast<const HasConvParams*>(&first);
  if (!conv) {
    throw std::runtime_error("The input convolution " + first.get_name() + " has no convolution geometry.");
  }
  const ConvolutionalCalculatedParams& params = conv->conv_calculated_params();
  return {params.input_width, params.input_height};
}

}  // namespace

HardwareSequenceBuilder::HardwareSequenceBuilder(std::shared_ptr<Device> device, const HardwareConstraints& constraints,
                                                 const IoRecorder& io_recorder, const LayerRecorder& layer_recorder,
                                                 GraphFacts& graph, FnpPaddingQuery fnp_padding)
    : device_(std::move(device)),
      constraints_(constraints),
      io_recorder_(io_recorder),
      layer_recorder_(layer_recorder),
      graph_(graph),
      fnp_padding_(std::move(fnp_padding)) {}

// dynamic_pointer_cast yields null for a pass that is not a HardwarePass; at() throws for an index
// past the end.
std::shared_ptr<HardwarePass> HardwareSequenceBuilder::hardware_pass(size_t index) const {
  return std::dynamic_pointer_cast<HardwarePass>(passes_.at(index));
}

std::shared_ptr<HardwarePass> HardwareSequenceBuilder::last_pass() const {
  return passes_.empty() ? nullptr : hardware_pass(passes_.size() - 1);
}

void HardwareSequenceBuilder::clear() {
  layers_.clear();
  passes_.clear();
  program_.clear();
}

void HardwareSequenceBuilder::add_layers(LayerList group, const LayerList& run_layers,
                                         std::vector<std::vector<hw::Component>> components) {
  // Checked before the held merge is prepended, so group[k] and components[k] stay paired after
  // both vectors grow by one at the front.
  if (group.size() != components.size()) {
    throw std::invalid_argument("A hardware pass needs one component list per layer.");
  }
  // A merge layer held back from the previous group becomes this group's first layer, and its
  // components take index 0.
  if (held_merge_) {
    group.insert(group.begin(), held_merge_->layer);
    components.insert(components.begin(), std::move(held_merge_->components));
    held_merge_.reset();
  }
  // Example: {A, B, M}, with M accepting Merge, adds the pass {A, B} and holds M; a following
  // group {C} becomes the pass {M, C}. A group {M} alone adds no pass.
  if (!group.empty() && accepts(*group.back(), hw::BasicType::Merge)) {
    // A merge-type layer never ends a pass: it opens the next one.
    held_merge_ = HeldMerge{group.back(), std::move(components.back())};
    group.pop_back();
    components.pop_back();
  }
  if (group.empty()) {
    return;
  }
  layers_.insert(layers_.end(), group.begin(), group.end());
  // last_pass() is read before push_back, so the new pass links to the one before it. The DMA
  // event endpoint comes from the device's mesh.
  passes_.push_back(
      std::make_shared<HardwarePass>(group, run_layers, components, device_->mesh().dma_event, last_pass(), graph_));
}

MappingStatus HardwareSequenceBuilder::check_num_descriptors(const std::shared_ptr<Layer>& layer, size_t num_passes,
                                                             size_t descriptors_per_pass) {
  // Example: 3 passes of 90 descriptors need 270, over the 254 budget, so the check fails; 2
  // passes of 127 need exactly 254 and succeed.
  const size_t needed = num_passes * descriptors_per_pass;
  if (needed <= kMaxDescriptors) {
    return MappingStatus::success();
  }
  // `layer` may live in a pass that clear() destroys: name it first.
  MappingStatus refusal = MappingStatus::layer_error(
      *layer, text::format("Model is too big. The maximum number of descriptors is more than allowed. {} are needed "
                           "but {} are available.",
                           needed, kMaxDescriptors));
  clear();
  return refusal;
}

// The two loops must run in this order. The first sets single buffering on every NP part; the
// second switches back to double buffering the NPs shared across a pass boundary.
void HardwareSequenceBuilder::set_input_buffering() const {
  for (const auto& pass : passes_) {
    for (const auto& layer : pass->layers) {
      for (hw::Component& component : *layer_mapping(*layer).components) {
        if (component.np_part) {
          component.np_part->single_buffer = true;
        }
      }
    }
  }
  for (size_t i = 0; i + 1 < passes_.size(); ++i) {
    const std::shared_ptr<Layer> last = last_mappable_layer(passes_[i]->layers, graph_);
    const std::shared_ptr<Layer> next = first_mappable_layer(passes_[i + 1]->layers, graph_);
    // A pass with no mappable layer on either side of the boundary shares no NP with its
    // neighbour.
    if (!last || !next) {
      continue;
    }
    auto& next_components = *layer_mapping(*next).components;
    for (hw::Component& component : *layer_mapping(*last).components) {
      if (!component.np_part) {
        continue;
      }
      // Components match by ident. An NP holding both the last layer of pass i and the first of
      // pass i+1 gets double buffering on both components.
      const auto same = std::find_if(next_components.begin(), next_components.end(),
                                     [&](const hw::Component& c) { return c.ident == component.ident; });
      if (same != next_components.end()) {
        component.np_part->single_buffer = false;
        if (same->np_part) {
          same->np_part->single_buffer = false;
        }
      }
    }
  }
}

bool HardwareSequenceBuilder::pads_for_next(const Layer& layer, const std::shared_ptr<Layer>& next_in_pass) const {
  // Padding toward the next layer applies only on v2, and only when that layer is in the same
  // pass. It always applies before a TNP_B. From a CNP into an FNP it applies when this layer
  // outputs 4 bits or the padding query returns 2.
  if (layer.ip_version() != IpVersion::v2 || !next_in_pass) {
    return false;
  }
  if (accepts(*next_in_pass, hw::BasicType::TNP_B)) {
    return true;
  }
  if (!accepts(layer, hw::BasicType::CNP) || !accepts(*next_in_pass, hw::BasicType::FNP)) {
    return false;
  }
  return layer.output_bits() == 4 || (fnp_padding_ && fnp_padding_(*next_in_pass, false) == 2);
}

std::tuple<std::shared_ptr<Sequence>, MappingStatus> HardwareSequenceBuilder::build_sequence() {
  using Result = std::tuple<std::shared_ptr<Sequence>, MappingStatus>;
  const size_t n = passes_.size();
  const std::shared_ptr<Layer> first = first_mappable_layer(layers_, graph_);
  // A sequence with no mappable layer fails before anything is serialized, with an empty layer
  // name.
  if (!first) {
    return Result{nullptr, MappingStatus::failure("", "No layer of the sequence runs on the hardware.")};
  }
  // The true last layer, mappable or not, sets the output type, bits and shape, while the last
  // mappable layer decides hrc_only.
  const std::shared_ptr<Layer>& last = layers_.back();
  // A single pass keeps its NP parts' buffering exactly as mapped.
  if (n != 1) {
    set_input_buffering();
  }

  SequenceSerializer serializer(layer_recorder_, io_recorder_);
  serializer.serialize_version(device_->version());

  const fb::IoType input_type = io_recorder_.get_input_type(*first);
  const fb::IoType output_type = io_recorder_.get_output_type(*last, input_type);
  const LayerType last_type = type_of(*last);
  const bool last_is_dequantizer = last_type == LayerType::Dequantizer;
  // A trailing Dequantizer reports the bits of its input, not its output, as the program's output
  // bits.
  const uint8_t output_bits = last_is_dequantizer ? last->input_bits() : last->output_bits();
  const bool input_on_hrc = accepts(*first, hw::BasicType::HRC);
  const bool hrc_only = accepts(*last_mappable_layer(layers_, graph_), hw::BasicType::HRC);
  const Shape input_shape = sequence_input_shape(*first);
  const Shape output_shape = last->output_dimensions();
  // Only an HRC input convolution supplies a window; otherwise width and height go to finalize as
  // zero.
  const auto window = input_on_hrc ? dense_input_window(*first) : std::pair<uint32_t, uint32_t>{0, 0};
  const bool activation = last->has_activation();
  const std::shared_ptr<Layer> sequence_first = first_mappable_layer(passes_.front()->layers, graph_);

  size_t largest_count = 0;
  for (size_t i = 0; i < n; ++i) {
    const LayerList& pass_layers = passes_[i]->layers;
    const bool last_pass = i + 1 == n;
    const std::shared_ptr<Layer> next_pass_first =
        last_pass ? nullptr : first_mappable_layer(passes_[i + 1]->layers, graph_);
    const std::shared_ptr<Layer> pass_first = first_mappable_layer(pass_layers, graph_);
    const std::shared_ptr<Layer> pass_last = last_mappable_layer(pass_layers, graph_);
    size_t count = 0;
    // The SCC program is written once, before the first pass's layers, and its descriptors count
    // toward pass 0.
    if (i == 0) {
      // With a Dequantizer last, only its input bits decide. Otherwise there must also be no
      // activation: 8 output bits without activation are small, 8 with activation are not.
      const bool small_output = last_is_dequantizer ? last->input_bits() <= 8
                                                    : !activation && last->output_bits() <= 8;
      count = serializer.serialize_scc_program(input_on_hrc, input_type == fb::IoType_Dense, hrc_only,
                                               output_type == fb::IoType_Dense, small_output, input_shape,
                                               output_shape);
      MappingStatus status = check_num_descriptors(first, 1, count);
      if (status.failed) {
        return Result{nullptr, status};
      }
    }
    for (const auto& layer : pass_layers) {
      const bool first_of_later_pass = layer == pass_first && i > 0;
      const bool last_of_earlier_pass = layer == pass_last && !last_pass;
      // The next mappable layer counts only when it lies in this pass; across a pass boundary it
      // becomes null, so pads_for_next returns false.
      std::shared_ptr<Layer> next_in_pass = next_mappable_layer(layer, graph_);
      if (next_in_pass && !contains(pass_layers, next_in_pass)) {
        next_in_pass = nullptr;
      }
      size_t c = 0;
      // Learning layers take their own serializer path and add no skip-DMA descriptors.
      if (layer->can_learn()) {
        c = serializer.serialize_learning_layer_program(*layer, first_of_later_pass);
      } else {
        c = serializer.serialize_layer_program(*layer, *sequence_first, next_pass_first, first_of_later_pass,
                                               last_of_earlier_pass, {}, false, pads_for_next(*layer, next_in_pass));
        if (accepts(*layer, hw::BasicType::TNP_R)) {
          // The recorder wrote the whole recurrent chain from this layer.
          break;
        }
        // Skip-DMA descriptors are counted only in multi-pass programs.
        if (n > 1) {
          c += skipdma_descriptors(*layer);
        }
      }
      count += c;
      // The running count is budgeted as if every pass up to this one were as large. On the second
      // pass (i = 1), 130 descriptors so far give 2 x 130 = 260, over 254.
      MappingStatus status = check_num_descriptors(layer, i + 1, count);
      if (status.failed) {
        return Result{nullptr, status};
      }
    }
    // Between passes, the NPs of this pass get descriptors of their own from
    // serialize_unused_nps_program, which is also given the next pass's first mappable layer.
    if (!last_pass) {
      count += serializer.serialize_unused_nps_program(next_pass_first, sequence_first,
                                                       component_idents(pass_layers));
      MappingStatus status = check_num_descriptors(pass_last, i + 1, count);
      if (status.failed) {
        return Result{nullptr, status};
      }
    }
    // Every pass is budgeted at the size of the largest one, which is why the final check
    // multiplies that size by the pass count.
    largest_count = std::max(largest_count, count);
    serializer.finalize_pass();
  }

  // One descriptor is added to the largest count. Example: 3 passes with a largest count of 83
  // need 3 x 84 = 252, within 254.
  const size_t descriptors_per_pass = largest_count + 1;
  MappingStatus status =
      check_num_descriptors(last_mappable_layer(passes_.back()->layers, graph_), n, descriptors_per_pass);
  if (status.failed) {
    return Result{nullptr, status};
  }

  // The entry columns are widened over all passes. Only the first pass may be limited to its input
  // layer, through hrc_only. Ranges 0x0302 and 0x0501 give low 1 and high 5. The tracks are
  // skipped entirely when the output is HRC events.
  if (output_type != fb::IoType_HrcEvents) {
    uint16_t range = epg_entry_point_one_pass(*passes_.front(), hrc_only, graph_);
    uint8_t low = static_cast<uint8_t>(range & 0xFF);
    uint8_t high = static_cast<uint8_t>(range >> 8);
    for (size_t i = 1; i < n; ++i) {
      range = epg_entry_point_one_pass(*passes_[i], false, graph_);
      low = std::min(low, static_cast<uint8_t>(range & 0xFF));
      high = std::max(high, static_cast<uint8_t>(range >> 8));
    }
    serializer.serialize_epg_tracks(*first, low, high, 1, hrc_only, n > 1, input_type == fb::IoType_Dense);
  }

  const Layer& front = *layers_.front();
  serializer.record_dummy_desc_hdr(n > 1);
  // Once the check above passes, descriptors_per_pass is at most 254, so it fits the 8-bit
  // argument.
  serializer.finalize(version(), input_shape, output_shape, input_type, output_type, output_bits, activation,
                      window.second, window.first, io::format_output_shift(*last), io::format_output_scales(*last),
                      static_cast<uint8_t>(descriptors_per_pass), &program_, passes_, io::input_bits(front),
                      io::input_sign(front), io::input_channels_first(front), io::format_input_scales(front),
                      io::format_input_zero_points(front), last_type == LayerType::WispPostProcessing);

  // The sequence copies layers_, passes_ and program_, so clear() only empties the builder. The
  // passes live on through the sequence's shared pointers, and their layers keep their mappings.
  auto sequence = std::make_shared<HardwareSequence>(device_, constraints_, layers_, passes_, program_);
  clear();
  return Result{sequence, MappingStatus::success()};
}

uint16_t epg_entry_point_one_pass(const Sequence::Pass& pass, bool input_layer_only, GraphFacts& graph) {
  const std::shared_ptr<Layer> first = first_mappable_layer(pass.layers, graph);
  if (!first) {
    return 0;
  }
  std::shared_ptr<Layer> entry = first;
  if (accepts(*first, hw::BasicType::HRC)) {
    if (input_layer_only) {
      return 0;
    }
    // An HRC input convolution is stepped past: the columns come from the components of its first
    // outbound layer.
    entry = first->outbound_layers().at(0);
  }
  const ComponentList& components = *layer_mapping(*entry).components;
  if (components.size() == 1 && components.front().type == hw::Type::HRC) {
    return 0x0101;
  }
  if (components.empty()) {
    return 0;
  }
  // Example: components in columns 2, 4 and 3 give low 2 and high 4, returned as 0x0402.
  uint8_t low = 0xFF;
  uint8_t high = 0;
  for (const hw::Component& component : components) {
    low = std::min(low, component.ident.col);
    high = std::max(high, component.ident.col);
  }
  return static_cast<uint16_t>(low | high << 8);
}

}  // namespace lumeq
