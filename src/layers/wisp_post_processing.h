#pragma once

#include <memory>

#include "layers/catalogue.h"

namespace lumeq {

// Ends a chain of StatefulRecurrent layers, together with a signed 16-bit
// InputData of the same shape; its output keeps one time step.
class WispPostProcessing final : public CatalogueLayer {
 public:
  WispPostProcessing(std::unique_ptr<LayerParams> params, const std::string& name);
  // Links (recurrent inbound, data inbound) whatever the given order.
  void build(const std::vector<std::shared_ptr<Layer>>& inbounds) override;
};

}  // namespace lumeq
