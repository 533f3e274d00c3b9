#include "mapping/hardware_backend.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <tuple>

#include "device/device.h"
#include "mapping/graph_utils.h"
#include "mapping/hardware_sequence.h"
#include "mapping/hardware_sequence_builder.h"
#include "mapping/hw_basic_type.h"
#include "mapping/layer_mapping.h"
#include "mapping/map_constraints.h"
#include "mapping/mesh_mapper.h"
#include "mapping/skip_connect_mapping_builder.h"
#include "mapping/text_format.h"
#include "model/layer.h"

namespace lumeq {
namespace {

// A sequence holds at most 255 passes.
constexpr size_t kMaxPassesBeforeNew = 254;

bool accepts(const Layer& layer, hw::BasicType type) { return layer.is_mappable_on(type); }

// The passes of the sequence under construction.
class MappableLayers {
 public:
  struct MappableLayer {
    std::shared_ptr<Layer> layer;
    std::vector<hw::Component> components;
  };
  using Pass = std::vector<MappableLayer>;

  std::vector<Pass> passes;

  std::vector<LayerList> build_mappable_layers() const {
    std::vector<LayerList> result;
    for (const Pass& pass : passes) {
      LayerList layers;
      for (const MappableLayer& entry : pass) {
        layers.push_back(entry.layer);
      }
      result.push_back(std::move(layers));
    }
    return result;
  }

  std::vector<std::vector<std::vector<hw::Component>>> build_mappable_components() const {
    std::vector<std::vector<std::vector<hw::Component>>> result;
    for (const Pass& pass : passes) {
      result.push_back(components_of(pass));
    }
    return result;
  }

  static std::vector<std::vector<hw::Component>> components_of(const Pass& pass) {
    std::vector<std::vector<hw::Component>> components;
    for (const MappableLayer& entry : pass) {
      components.push_back(entry.components);
    }
    return components;
  }

  // The number of layers placed.
  size_t size() const {
    size_t count = 0;
    for (const Pass& pass : passes) {
      count += pass.size();
    }
    return count;
  }

  void remove_layers_from_list(const LayerList& layers) {
    for (Pass& pass : passes) {
      pass.erase(std::remove_if(pass.begin(), pass.end(),
                                [&](const MappableLayer& entry) {
                                  return std::find(layers.begin(), layers.end(), entry.layer) != layers.end();
                                }),
                 pass.end());
    }
    passes.erase(std::remove_if(passes.begin(), passes.end(), [](const Pass& pass) { return pass.empty(); }),
                 passes.end());
  }
};

// The run is cut after its longest leading part that passes the checker's
// rules for consecutive layers; the layers after it go to `unsupported`, and
// the result holds the failures of the longer parts, shortest first. The
// parts are tried from the longest down, so a run that passes costs one
// check rather than one per layer (the hybrid backend asks again for every
// layer it gives to the CPU).
MappingStatusGroup collect_unsupported_layers_for_sequence(LayerList::const_iterator end,
                                                           const IpVersionSpecificHardwareBackend& backend,
                                                           const std::shared_ptr<Device>& device,
                                                           const LayerList& layers, LayerList* unsupported) {
  const HwVersion version = device->version();
  std::vector<MappingStatus> failures;
  auto k = end;
  while (k != layers.begin()) {
    const MappingStatus status = backend.checker->check_layer_sequence(layers.begin(), k, version);
    if (!status.failed) {
      break;
    }
    failures.push_back(status);
    --k;
  }
  unsupported->assign(k, end);
  MappingStatusGroup result = MappingStatusGroup::success();
  for (auto failure = failures.rbegin(); failure != failures.rend(); ++failure) {
    result.add(*failure);
  }
  return result;
}

// A hardware sequence takes its input in at one layer; every later layer is
// fed by the layers before it. An input read by two layers (a shortcut taken
// from the model input, or a split just before the sequence whose readers
// follow it) can therefore not be routed: the other reader would wait for a
// skip connection that nothing stores, and a sequence ending after one
// reader would hand the next one that reader's output in place of the
// input. A host-side layer gives the model input; the run's first layer
// reads its sequence's input, whatever gives it. A recurrent chain reads the
// input through its own recorder.
MappingStatus check_single_input_reader(const Layer& layer, bool starts_run) {
  if (accepts(layer, hw::BasicType::TNP_R)) {
    return MappingStatus::success();
  }
  for (const auto& inbound : layer.inbound_layers()) {
    const bool model_input = accepts(*inbound, hw::BasicType::None);
    if (!model_input && !starts_run) {
      continue;
    }
    for (const auto& reader : inbound->outbound_layers()) {
      if (reader.get() == &layer) {
        continue;
      }
      return MappingStatus::layer_error(
          layer, model_input ? text::format("The input of the model also feeds layer '{}', but it enters a hardware "
                                            "sequence at one layer only.",
                                            reader->get_name())
                             : text::format("The output of layer '{}' also feeds layer '{}', but it enters a hardware "
                                            "sequence at one layer only.",
                                            inbound->get_name(), reader->get_name()));
    }
  }
  return MappingStatus::success();
}

void remove_from(LayerList* layers, const std::shared_ptr<Layer>& layer) {
  const auto found = std::find(layers->begin(), layers->end(), layer);
  if (found != layers->end()) {
    layers->erase(found);
  }
}

// The memory every component of the sequence's layers needs.
void size_memories(const HardwareSequence& sequence, const MemorySizer& sizer) {
  const auto& passes = sequence.passes();
  const bool several_passes = passes.size() > 1;
  const std::shared_ptr<Layer> first = passes.front()->layers.front();
  for (const auto& pass : passes) {
    for (const auto& layer : pass->layers) {
      LayerMapping& mapping = layer_mapping(*layer);
      for (hw::Component& component : *mapping.components) {
        component.mem_info = sizer.get_memory_info(layer, component, first, false, several_passes);
      }
      if (hw::Component* store = mapping.skipdma_store_dual_output()) {
        store->mem_info = sizer.get_memory_info(layer, *store, first, true, several_passes);
      }
      if (hw::Component* store = mapping.skipdma_store()) {
        store->mem_info = sizer.get_memory_info(layer, *store, first, false, several_passes);
      }
    }
  }
}

// Hands the placed passes to `builder` and builds their sequence. Skip
// connections are numbered within the sequence's own layers: the layers left
// for later sequences would only push the 8-bit numbers up.
std::tuple<std::shared_ptr<Sequence>, MappingStatus> build_passes(HardwareSequenceBuilder* builder,
                                                                  const MappableLayers& passes) {
  const auto pass_layers = passes.build_mappable_layers();
  const auto pass_components = passes.build_mappable_components();
  LayerList sequence_layers;
  for (const LayerList& group : pass_layers) {
    sequence_layers.insert(sequence_layers.end(), group.begin(), group.end());
  }
  for (size_t i = 0; i < pass_layers.size(); ++i) {
    builder->add_layers(pass_layers[i], sequence_layers, pass_components[i]);
  }
  return builder->build_sequence();
}

MappingStatusGroup map_sequence(const HardwareConstraints& hardware_constraints,
                                const std::shared_ptr<MapConstraints>& constraints,
                                const IpVersionSpecificHardwareBackend& backend, LayerList* layers,
                                std::vector<std::shared_ptr<Sequence>>* sequences, bool multi_pass,
                                GraphFacts& graph) {
  MappingStatusGroup result = MappingStatusGroup::success();
  MappingStatus stop = MappingStatus::success();
  const std::shared_ptr<Device> device = constraints->device();
  const HwVersion version = device->version();
  MeshMapper mapper(*backend.checker, *constraints, graph);
  mapper.reset();
  MappableLayers passes;
  std::vector<hw::Ident> fnp2_idents;
  bool placed = false;
  const bool loop_itself = multi_pass && constraints->hwpr_loopitself();

  // Phase A: place layers from the front until one does not fit.
  size_t end = layers->size();
  for (size_t k = 0; k < layers->size(); ++k) {
    const std::shared_ptr<Layer>& layer = (*layers)[k];
    const LayerList inbounds = layer->inbound_layers();
    const Layer* previous = k == 0 || inbounds.empty() ? nullptr : inbounds.front().get();
    stop = backend.checker->check_layer_compatibility(*layer, previous, version);
    if (!stop.failed) {
      stop = check_single_input_reader(*layer, k == 0);
    }
    if (stop.failed) {
      end = k;
      break;
    }
    std::vector<hw::Component> components;
    bool new_pass = false;
    if (accepts(*layer, hw::BasicType::HRC)) {
      if (!device->mesh().hrc) {
        stop = MappingStatus::layer_error(
            *layer, "Layer should be mapped on HRC but the device does not have this hardware component.");
        result.add(stop);
        return result;
      }
      components.emplace_back(hw::Type::HRC, hw::Ident{});
    } else if (!accepts(*layer, hw::BasicType::None) && !accepts(*layer, hw::BasicType::Merge)) {
      const std::vector<hw::Ident> exclusion =
          passes.passes.empty() ? std::vector<hw::Ident>{}
                                : get_exclusion_list(fnp2_idents, layer,
                                                     MappableLayers::components_of(passes.passes.back()), multi_pass,
                                                     constraints->hwpr_loopitself());
      const bool allow_new_pass = multi_pass && passes.passes.size() <= kMaxPassesBeforeNew;
      std::tie(components, stop) = mapper.np_request(layer, exclusion, loop_itself, &new_pass, allow_new_pass);
      if (!stop.failed) {
        stop = backend.checker->check_layer_mappings(*layer, components, new_pass);
      }
      if (stop.failed) {
        end = k;
        break;
      }
      for (const hw::Component& component : components) {
        if (component.type == hw::Type::FNP2) {
          fnp2_idents.push_back(component.ident);
        }
      }
    }
    if ((placed && new_pass) || passes.passes.empty()) {
      passes.passes.emplace_back();
    }
    passes.passes.back().push_back({layer, std::move(components)});
    placed = true;
    if (accepts(*layer, hw::BasicType::TNP_R)) {
      // The recurrent chain takes every following layer into its pass.
      for (size_t rest = k + 1; rest < layers->size(); ++rest) {
        passes.passes.back().push_back({(*layers)[rest], {}});
      }
      stop = MappingStatus::success();
      break;
    }
  }

  // Phase B: drop the trailing layers that break the rules for consecutive
  // layers, then build the sequence.
  LayerList unsupported;
  result += collect_unsupported_layers_for_sequence(layers->cbegin() + static_cast<std::ptrdiff_t>(end), backend,
                                                    device, *layers, &unsupported);
  if (!unsupported.empty()) {
    passes.remove_layers_from_list(unsupported);
  }
  // A sequence whose skip numbers pass 255 keeps its longest leading part
  // whose numbers fit, as the layers before any other refusal are kept; the
  // refusal reports the first layer that did not fit. Fewer layers lower
  // every number, so the last layer goes until the rest fits.
  std::optional<HardwareSequenceBuilder> builder;
  std::shared_ptr<Layer> first;
  std::tuple<std::shared_ptr<Sequence>, MappingStatus> built;
  bool numbers_refused = false;
  for (;;) {
    first = passes.passes.empty() ? nullptr : first_mappable_layer(passes.build_mappable_layers().front(), graph);
    if (!first) {
      break;
    }
    builder.emplace(device, hardware_constraints, *backend.io_recorder, *backend.layer_recorder,
                    graph, backend.fnp_supported_padding);
    try {
      built = build_passes(&*builder, passes);
      break;
    } catch (const SkipNumberOverflow& overflow) {
      builder.reset();
      if (!numbers_refused) {
        result.add(overflow.status());
        numbers_refused = true;
      }
      const size_t last = passes.size() - 1;
      LayerList cut;
      collect_unsupported_layers_for_sequence(layers->cbegin() + static_cast<std::ptrdiff_t>(last), backend, device,
                                              *layers, &cut);
      cut.push_back((*layers)[last]);
      passes.remove_layers_from_list(cut);
    }
  }
  if (first) {
    const MappingStatus& status = std::get<1>(built);
    if (status.failed) {
      result.add(status);
      return result;
    }
    const auto sequence = std::static_pointer_cast<HardwareSequence>(std::get<0>(built));

    // Phase C: the mapped layers leave the list; the components are sized.
    if (accepts(*first, hw::BasicType::TNP_R)) {
      layers->clear();
    } else {
      // A merge-type layer the builder holds back stays for the next call.
      for (const auto& layer : sequence->layers()) {
        remove_from(layers, layer);
      }
    }
    size_memories(*sequence, *backend.memory_sizer);
    sequences->push_back(sequence);
  }
  if (stop.failed) {
    result.add(stop);
  }
  return result;
}

}  // namespace

HardwareBackend::HardwareBackend() : HardwareBackend(ip_implementations) {}

HardwareBackend::HardwareBackend(ImplementationsFor implementations) : implementations_(std::move(implementations)) {}

MappingStatusGroup HardwareBackend::map(std::vector<std::shared_ptr<Layer>>* layers,
                                        std::vector<std::shared_ptr<Sequence>>* sequences,
                                        std::shared_ptr<MapConstraints> constraints) {
  GraphFacts graph;
  return map_part(layers, sequences, std::move(constraints), graph);
}

MappingStatusGroup HardwareBackend::map_part(std::vector<std::shared_ptr<Layer>>* layers,
                                             std::vector<std::shared_ptr<Sequence>>* sequences,
                                             std::shared_ptr<MapConstraints> constraints, GraphFacts& graph) {
  if (!constraints) {
    throw std::runtime_error("Map constraints must be specified.");
  }
  const std::shared_ptr<Device> device = constraints->device();
  const HwVersion version = device->version();
  const IpVersionSpecificHardwareBackend backend(*device, implementations_(ip_generation(version)));
  const bool multi_pass = version.product_id > 0xA0;
  return map_sequence(backend.constraints, constraints, backend, layers, sequences, multi_pass, graph);
}

std::vector<hw::Ident> get_exclusion_list(const std::vector<hw::Ident>& fnp2_idents,
                                          const std::shared_ptr<Layer>& layer,
                                          const std::vector<std::vector<hw::Component>>& last_pass, bool multi_pass,
                                          bool hwpr_loopitself) {
  std::vector<hw::Ident> excluded;
  if (accepts(*layer, hw::BasicType::FNP)) {
    excluded = fnp2_idents;
  }
  if (!multi_pass) {
    return excluded;
  }
  const auto last_with_components = std::find_if(last_pass.rbegin(), last_pass.rend(),
                                                 [](const std::vector<hw::Component>& c) { return !c.empty(); });
  if (last_with_components == last_pass.rend() || hwpr_loopitself) {
    return excluded;
  }
  for (const hw::Component& component : *last_with_components) {
    if (component.type != hw::Type::SKIP_DMA_STORE && component.type != hw::Type::SKIP_DMA_LOAD) {
      excluded.push_back(component.ident);
    }
  }
  return excluded;
}

}  // namespace lumeq
