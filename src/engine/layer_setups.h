// Which operations each layer type starts its chain with: one table from
// LayerType to the set-up of that type.
#pragma once

#include <vector>

#include "engine/sw_node.h"

namespace lumeq {
namespace sw {

// Appends the operations of its layer type to `ops`.
using TypeSetup = void (*)(const Layer& layer, std::vector<Operation>* ops);

struct TypeSetupEntry {
  LayerType type;
  const char* type_name;
  // Null while the type cannot run in software yet.
  TypeSetup setup;
};

// The table row of `type`; null for a type without a row (it has no
// operations of its own).
const TypeSetupEntry* find_type_setup(LayerType type);

// Table adapters: a set-up that needs no layer, and one that takes the
// layer as its concrete class (std::bad_cast for a layer of another class).
template <void (*Setup)(std::vector<Operation>*)>
void without_layer(const Layer&, std::vector<Operation>* ops) {
  Setup(ops);
}

template <typename LayerClass, void (*Setup)(const LayerClass&, std::vector<Operation>*)>
void with_layer_as(const Layer& layer, std::vector<Operation>* ops) {
  Setup(dynamic_cast<const LayerClass&>(layer), ops);
}

}  // namespace sw
}  // namespace lumeq
