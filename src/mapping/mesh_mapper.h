// Hands out the neural processors and skip-DMA channels of one device to
// the layers of a sequence, one layer at a time, and tells when a layer
// needs a new hardware pass.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "mapping/compatibility_checker.h"
#include "mapping/hw_ident.h"
#include "mapping/hw_type.h"
#include "mapping/map_constraints.h"
#include "mapping/split_conv_layer.h"

namespace lumeq {

class GraphFacts;
class Layer;

// The allocation state of one component.
struct ComponentStatus {
  hw::Ident ident;
  bool reserved = false;   // excluded for the layer being mapped
  bool allocated = false;  // given to a layer of the current pass
};

class MeshMapper {
 public:
  // Borrows all three; `graph` holds what the graph queries learned about
  // the model being mapped. `reset` must be called before the first request.
  MeshMapper(const CompatibilityChecker& checker, const MapConstraints& constraints, GraphFacts& graph);

  // Every component of the device mesh free and unreserved again, each
  // listed under every type it can act as, in preference order: NPs
  // without FNP capability outside FNP3 nodes first, then the other NPs of
  // FNP3 nodes, then FNP3s, then FNP2s. A skip DMA gives one entry per
  // channel in both skip-DMA lists.
  void reset();
  // Replaces the reservation: exactly the entries whose ident is listed.
  void reserve_nps(const std::vector<hw::Ident>& idents);
  // Marks `ident` allocated in the list of `type`, or in every list for None.
  void allocate_np(hw::Ident ident, hw::Type type);
  // Ends the current pass; reservations stay.
  void deallocate_nps();
  // Entries of the type that are not reserved.
  uint32_t max_nps(hw::Type type) const;
  // Entries of the type that are neither reserved nor allocated, in order.
  std::vector<hw::Ident> available_nps(hw::Type type) const;
  // FNP3 when one is available and the layer fits it, else FNP2 when one is
  // available, else whichever the request will fail on.
  hw::Type get_compatible_fnp_type(const Layer& layer) const;
  // When the only layer after `layer` keeps a temporal buffer, whether that
  // layer still fits the current pass; when not, releases the pass (once,
  // when allowed) and fails.
  MappingStatus sanitize_tnp_b(const Layer& layer, bool* deallocated, bool allow_new_pass);
  // The components of one layer, placed. `*deallocated` tells whether the
  // request released the current pass (the layer then opens a new one).
  // Throws std::runtime_error for a layer type that runs on no NP.
  ComponentsStatus np_request(const std::shared_ptr<Layer>& layer, const std::vector<hw::Ident>& excluded,
                              bool hwpr_loopitself, bool* deallocated, bool allow_new_pass);
  // The NP type of a convolution (CNP1 or TNP_B), then the skip-DMA types it
  // needs.
  std::vector<hw::Type> get_conv_components_types(const std::shared_ptr<Layer>& layer) const;

  const std::map<hw::Type, std::vector<ComponentStatus>>& free_nps() const { return free_nps_; }

 private:
  // The components and the types they are of, before placement.
  ComponentsStatus split_layer(const std::shared_ptr<Layer>& layer, bool hwpr_loopitself,
                               std::vector<hw::Type>* types) const;
  // Chooses and allocates the components of each type.
  MappingStatus allocate(const Layer& layer, const std::vector<hw::Type>& types,
                         const std::map<hw::Type, size_t>& needed, std::vector<hw::Component>* components);
  const std::vector<ComponentStatus>& list(hw::Type type) const;

  std::map<hw::Type, std::vector<ComponentStatus>> free_nps_;
  const CompatibilityChecker& checker_;
  const MapConstraints& constraints_;
  GraphFacts& graph_;
};

}  // namespace lumeq
