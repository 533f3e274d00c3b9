/*
 * Keeps one constant table of per-class traits keyed by LayerType, plus a base layer that looks up
 * its row once at construction and answers the fixed LayerImpl queries from it. Each row gives the
 * default name, the IP version, the single hardware basic type the class maps on, whether it is
 * splittable, whether it is an input layer, and its inbound limit. The base also offers built().
 * It turns a missing geometry record into the not-built error, so subclasses expose geometry only
 * after their build step has created it.
 */
#pragma once

#include <memory>
#include <string>

#include "mapping/hw_basic_type.h"
#include "mapping/hw_version.h"
#include "model/layer_impl.h"
#include "model/layer_params.h"

namespace lumeq {

// The constant traits of one layer class.
struct CatalogueEntry {
  LayerType type;
  const char* default_name;
  IpVersion ip_version;
  hw::BasicType hardware;
  bool splittable;
  bool input_layer;
  // The most inbound layers its build accepts (an input layer takes one
  // Quantizer).
  size_t max_inbounds;
};

// Rows are searched linearly by type, so only the first row for a LayerType is ever used. Here the
// splittable rows are exactly those mapped on CNP or TNP_B. The input layers are InputData,
// InputConvolutional, InputConv2D and Quantizer. Add, Concatenate and WispPostProcessing accept
// two inbounds, and Quantizer accepts none.
constexpr CatalogueEntry kCatalogue[] = {
    {LayerType::InputData, "InputData", IpVersion::none, hw::BasicType::None, false, true, 1},
    {LayerType::InputConvolutional, "InputConv", IpVersion::v1, hw::BasicType::HRC, false, true, 1},
    {LayerType::FullyConnected, "Fully", IpVersion::v1, hw::BasicType::FNP, false, false, 1},
    {LayerType::Convolutional, "Conv", IpVersion::v1, hw::BasicType::CNP, true, false, 1},
    {LayerType::SeparableConvolutional, "SepConv", IpVersion::v1, hw::BasicType::CNP, true, false, 1},
    {LayerType::Add, "Add", IpVersion::v2, hw::BasicType::Merge, false, false, 2},
    {LayerType::Concatenate, "Concatenate", IpVersion::v2, hw::BasicType::Merge, false, false, 2},
    {LayerType::Conv2D, "Conv2D", IpVersion::v2, hw::BasicType::CNP, true, false, 1},
    {LayerType::InputConv2D, "InputConv2D", IpVersion::v2, hw::BasicType::HRC, false, true, 1},
    {LayerType::DepthwiseConv2D, "DepthwiseConv2D", IpVersion::v2, hw::BasicType::CNP, true, false, 1},
    {LayerType::Conv2DTranspose, "Conv2DTranspose", IpVersion::v2, hw::BasicType::CNP, true, false, 1},
    {LayerType::Dequantizer, "Dequantizer", IpVersion::none, hw::BasicType::None, false, false, 1},
    {LayerType::DepthwiseConv2DTranspose, "DepthwiseConv2DTranspose", IpVersion::v2, hw::BasicType::CNP, true,
     false, 1},
    {LayerType::BufferTempConv, "BufferTempConv", IpVersion::v2, hw::BasicType::TNP_B, true, false, 1},
    {LayerType::DepthwiseBufferTempConv, "DepthwiseBufferTempConv", IpVersion::v2, hw::BasicType::TNP_B, true,
     false, 1},
    {LayerType::Dense1D, "Dense1D", IpVersion::v2, hw::BasicType::FNP, false, false, 1},
    {LayerType::StatefulRecurrent, "StatefulRecurrent", IpVersion::wisp, hw::BasicType::TNP_R, false, false, 1},
    {LayerType::Quantizer, "Quantizer", IpVersion::none, hw::BasicType::None, false, true, 0},
    {LayerType::WispPostProcessing, "WispPostProcessing", IpVersion::wisp, hw::BasicType::TNP_R, false, false, 2},
};

// The catalogue row of `type`, or null when the type names no class.
constexpr const CatalogueEntry* find_catalogue_entry(LayerType type) {
  // Being constexpr, the lookup can also be evaluated at compile time.
  for (const CatalogueEntry& entry : kCatalogue) {
    if (entry.type == type) {
      return &entry;
    }
  }
  return nullptr;
}

// Base of every layer class: answers the constant queries from the
// catalogue row of its class.
class CatalogueLayer : public LayerImpl {
 public:
  // The type must have a row in kCatalogue, because the found pointer is dereferenced without a
  // check.
  CatalogueLayer(LayerType type, std::unique_ptr<LayerParams> params, const std::string& name)
      : LayerImpl(std::move(params), name), entry_(*find_catalogue_entry(type)) {}

  std::string get_default_name() const override { return entry_.default_name; }
  IpVersion ip_version() const override { return entry_.ip_version; }
  // A layer maps only on the one basic type named in its row.
  bool is_mappable_on(hw::BasicType type) const override { return type == entry_.hardware; }
  bool is_splittable() const override { return entry_.splittable; }
  bool is_input_layer() const override { return entry_.input_layer; }
  size_t max_inbounds() const override { return entry_.max_inbounds; }

 protected:
  // A computed geometry record, or "The layer <name> is not built.".
  template <typename Record>
  const Record& built(const std::unique_ptr<Record>& record) const {
    if (!record) {
      throw_not_built();
    }
    return *record;
  }

 private:
  // Refers into the static table, which lasts for the whole program, so the reference stays valid
  // for the layer's lifetime.
  const CatalogueEntry& entry_;
};

}  // namespace lumeq
