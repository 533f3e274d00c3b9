#pragma once

#include <memory>

#include "layers/catalogue.h"

namespace lumeq {

// The input layer of already quantized data of a fixed shape, bit width and
// sign; it computes nothing.
class InputData final : public CatalogueLayer {
 public:
  InputData(std::unique_ptr<LayerParams> params, const std::string& name);
  bool output_signed() const override { return param("input_signed") != 0; }
  void build(const std::vector<std::shared_ptr<Layer>>& inbounds) override;
};

}  // namespace lumeq
