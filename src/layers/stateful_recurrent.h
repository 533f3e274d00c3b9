#pragma once

#include <memory>

#include "layers/catalogue.h"

namespace lumeq {

// The recurrent layer of the small edition: projects each time step onto
// complex state channels, subsamples time and projects the state onto the
// output channels. The state itself belongs to the engines.
class StatefulRecurrent final : public CatalogueLayer {
 public:
  StatefulRecurrent(std::unique_ptr<LayerParams> params, const std::string& name);
  void build(const std::vector<std::shared_ptr<Layer>>& inbounds) override;
};

}  // namespace lumeq
