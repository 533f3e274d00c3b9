/*
 * Reads the routing of a layer and, when there is one, of the next pass's first layer, then hands
 * both to the recorder with the other arguments unchanged.
 */
#include "v1/routed_record.h"

#include <optional>

namespace lumeq {
namespace v1 {

std::unique_ptr<program::Record> record_from_mappings(RoutedRecorder recorder, const Device& device,
                                                      const Layer& layer, const std::shared_ptr<Layer>& next,
                                                      bool ib_spikes, bool mesh_flag,
                                                      const std::vector<hw::Ident>& nps, bool registers_only) {
  // The optional holds the next layer's routing for the whole recorder call. The recorder gets a
  // pointer into it, or null when there is no next layer.
  const std::optional<LayerRouting> next_routing =
      next ? std::optional<LayerRouting>(routing_of(*next)) : std::nullopt;
  return recorder(device, layer, routing_of(layer), next.get(), next_routing ? &*next_routing : nullptr, ib_spikes,
                  mesh_flag, nps, registers_only);
}

}  // namespace v1
}  // namespace lumeq
