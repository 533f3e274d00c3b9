/*
 * Reads the skip-DMA store and load components of a layer's hardware mapping, fetches or installs
 * that mapping on a layer, and serves the program serializer's reads of it. Stores are told apart
 * by position: the main store comes first, and the dual-output store is last when the layer's
 * second output goes through a store channel.
 */
#include "mapping/layer_mapping.h"

#include <stdexcept>

#include "model/layer_impl.h"

namespace lumeq {

int32_t LayerMapping::get_skipdma_store_index() const {
  if (skipdma_stores.size() == 1) {
    return is_dual_output() ? -1 : 0;
  }
  return skipdma_stores.size() == 2 ? 0 : -1;
}

const hw::Component* LayerMapping::skipdma_store() const {
  const int32_t index = get_skipdma_store_index();
  return index < 0 ? nullptr : &skipdma_stores[index];
}

hw::Component* LayerMapping::skipdma_store() {
  // The non-const overload reuses the const lookup, so both overloads always pick the same index.
  return const_cast<hw::Component*>(static_cast<const LayerMapping&>(*this).skipdma_store());
}

// Tracing both lookups: one store on a dual-output layer gives main -1 and dual output 0, two
// stores give main 0 and dual output 1, and two stores on another layer give main 0 and dual
// output -1. No single store is ever returned by both accessors.
int32_t LayerMapping::get_skipdma_store_dual_output_index() const {
  if (is_dual_output() && !skipdma_stores.empty()) {
    return static_cast<int32_t>(skipdma_stores.size()) - 1;
  }
  return -1;
}

const hw::Component* LayerMapping::skipdma_store_dual_output() const {
  const int32_t index = get_skipdma_store_dual_output_index();
  return index < 0 ? nullptr : &skipdma_stores[index];
}

hw::Component* LayerMapping::skipdma_store_dual_output() {
  return const_cast<hw::Component*>(static_cast<const LayerMapping&>(*this).skipdma_store_dual_output());
}

const hw::Component* LayerMapping::skipdma_load() const {
  return skipdma_loads.empty() ? nullptr : &skipdma_loads.front();
}

LayerMapping* find_layer_mapping(const Layer& layer) {
  // The mapping object is owned by the layer but never const itself.
  return const_cast<LayerMapping*>(dynamic_cast<const LayerMapping*>(layer.mapping().get()));
}

LayerMapping& layer_mapping(const Layer& layer) {
  LayerMapping* mapping = find_layer_mapping(layer);
  if (!mapping) {
    throw std::runtime_error("Layer '" + layer.get_name() + "' has no hardware mapping.");
  }
  return *mapping;
}

void set_layer_mapping(Layer& layer, std::shared_ptr<Layer::Mapping> mapping) {
  // The reference dynamic_cast throws std::bad_cast when the layer is not a LayerImpl.
  dynamic_cast<LayerImpl&>(layer).set_mapping(std::move(mapping));
}

namespace {

program::SkipDmaChannel store_channel(const hw::Component& component, const SkipDmaStoreChannelInfo& info) {
  return {component.ident, {info.depth, info.output_redirected, info.channel}};
}

}  // namespace

program::LayerSkipDmaChannels LayerMappingReads::skipdma_channels(const Layer& layer) {
  const LayerMapping& mapping = layer_mapping(layer);
  program::LayerSkipDmaChannels channels;
  // A channel is filled only when both its info and its component exist; otherwise it keeps its
  // default value.
  if (mapping.skipdma_store_info && mapping.skipdma_store()) {
    channels.store = store_channel(*mapping.skipdma_store(), *mapping.skipdma_store_info);
  }
  // This stays empty unless the layer is a dual-output merge whose second output goes through a
  // store channel.
  if (mapping.skipdma_store_dual_output_info && mapping.skipdma_store_dual_output()) {
    channels.dual_output_store =
        store_channel(*mapping.skipdma_store_dual_output(), *mapping.skipdma_store_dual_output_info);
  }
  if (mapping.skipdma_load_info && mapping.skipdma_load()) {
    const SkipDmaLoadChannelInfo& info = *mapping.skipdma_load_info;
    // The load channel carries the layer number, depth and channel only; channel_offset is not
    // serialized here.
    channels.load = program::SkipDmaChannel{mapping.skipdma_load()->ident, {info.layer_index, info.depth, info.channel}};
  }
  return channels;
}

hw::Ident LayerMappingReads::first_component(const Layer& layer) { return layer_mapping(layer).components->at(0).ident; }

// This is the number next_layer_index gave the layer when it was mapped, unless
// set_virtual_layer_index has overwritten it since.
uint8_t LayerMappingReads::virtual_layer_index(const Layer& layer) { return layer_mapping(layer).layer_index; }

void LayerMappingReads::set_virtual_layer_index(Layer& layer, uint8_t index) {
  layer_mapping(layer).layer_index = index;
}

// This stays 0 unless link_to_previous_pass sets it to the previous pass's last layer_index plus
// one.
uint8_t LayerMappingReads::pass_link_index(const Layer& layer) { return layer_mapping(layer).input_layer_index; }

}  // namespace lumeq
