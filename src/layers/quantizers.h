#pragma once

#include <memory>

#include "layers/catalogue.h"

namespace lumeq {

// First layer of a model fed with 32-bit values: quantizes them to 4 or 8
// bits with a scale and a zero point per channel.
class Quantizer final : public CatalogueLayer {
 public:
  Quantizer(std::unique_ptr<LayerParams> params, const std::string& name);
  uint8_t input_bits() const override { return 32; }
  bool output_signed() const override { return param("output_signed") != 0; }
  void build(const std::vector<std::shared_ptr<Layer>>& inbounds) override;
};

// Turns the integer output of one layer back into floating-point values
// with a scale per channel; it takes no parameter.
class Dequantizer final : public CatalogueLayer {
 public:
  Dequantizer(std::unique_ptr<LayerParams> params, const std::string& name);
  bool output_signed() const override { return true; }
  void build(const std::vector<std::shared_ptr<Layer>>& inbounds) override;
};

}  // namespace lumeq
