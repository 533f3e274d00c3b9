#pragma once

#include <memory>

#include "layers/catalogue.h"

namespace lumeq {

// The second-generation dense layer over its input taken as one flat vector.
class Dense1D final : public CatalogueLayer {
 public:
  Dense1D(std::unique_ptr<LayerParams> params, const std::string& name);
  void build(const std::vector<std::shared_ptr<Layer>>& inbounds) override;
};

}  // namespace lumeq
