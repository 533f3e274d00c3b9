#pragma once

#include <memory>

#include "layers/catalogue.h"

namespace lumeq {

// Element-wise sum of two outputs of the same shape, with a shift per
// channel for each input and for the output.
class Add final : public CatalogueLayer {
 public:
  Add(std::unique_ptr<LayerParams> params, const std::string& name);
  void build(const std::vector<std::shared_ptr<Layer>>& inbounds) override;
};

// Joins two outputs along the channel dimension; it takes no parameter.
class Concatenate final : public CatalogueLayer {
 public:
  Concatenate(std::unique_ptr<LayerParams> params, const std::string& name);
  void build(const std::vector<std::shared_ptr<Layer>>& inbounds) override;

 private:
  bool inputs_signed_ = false;
};

}  // namespace lumeq
