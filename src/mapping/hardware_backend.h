// The backend that puts layers on the neural processors of a device.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "mapping/backend.h"
#include "mapping/hw_component.h"
#include "mapping/per_ip_hardware_backend.h"

namespace lumeq {

class HardwareBackend final : public Backend {
 public:
  // Chooses the per-generation objects of a device's IP generation.
  using ImplementationsFor = std::function<IpImplementations(IpVersion)>;

  // With the library's own per-generation back ends.
  HardwareBackend();
  // With other implementations (tests, or a back end supplied from outside).
  explicit HardwareBackend(ImplementationsFor implementations);

  // Turns the longest run it can place from the front of `layers` into at
  // most one HardwareSequence appended to `sequences`; the mapped layers
  // leave `layers`. Failures of the layers it could not place come back in
  // the group. Throws std::runtime_error "Map constraints must be
  // specified." for null constraints.
  MappingStatusGroup map(std::vector<std::shared_ptr<Layer>>* layers, std::vector<std::shared_ptr<Sequence>>* sequences,
                         std::shared_ptr<MapConstraints> constraints) override;
  MappingStatusGroup map_part(std::vector<std::shared_ptr<Layer>>* layers,
                              std::vector<std::shared_ptr<Sequence>>* sequences,
                              std::shared_ptr<MapConstraints> constraints, GraphFacts& graph) override;
  BackendType type() const override { return BackendType::Hardware; }

 private:
  ImplementationsFor implementations_;
};

// The NPs a layer must not be given: every FNP2 already used in the sequence
// (for a fully connected layer), and, in multi-pass mode without the HWPR
// loop-itself feature, the NPs of the last layer of the last pass that has
// components.
std::vector<hw::Ident> get_exclusion_list(const std::vector<hw::Ident>& fnp2_idents,
                                          const std::shared_ptr<Layer>& layer,
                                          const std::vector<std::vector<hw::Component>>& last_pass, bool multi_pass,
                                          bool hwpr_loopitself);

}  // namespace lumeq
