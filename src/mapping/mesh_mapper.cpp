/*
 * Hands out the NPs and skip-DMA channels of the device mesh, one layer per request, with the
 * entries marked allocated making up the current pass. reset builds one ComponentStatus list per
 * type, in preference order. Each np_request replaces the reservation with its excluded idents and
 * splits the layer into typed components. It checks each type has room and ends the pass through
 * deallocate_nps when the layer fits only a fresh one. The constraints' select_nps hook then picks
 * idents, which check_selection vets before they are marked allocated. A look-ahead at a following
 * temporal-buffer layer can open a new pass and place the layer again.
 */
#include "mapping/mesh_mapper.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <tuple>

#include "device/device.h"
#include "mapping/graph_utils.h"
#include "mapping/hw_basic_type.h"
#include "mapping/skipdma_request.h"
#include "mapping/text_format.h"
#include "model/layer.h"

namespace lumeq {
namespace {

bool is_skipdma(hw::Type type) { return type == hw::Type::SKIP_DMA_STORE || type == hw::Type::SKIP_DMA_LOAD; }

// A layer counts as a temporal buffer exactly when it can be mapped on a TNP_B, so sanitize_tnp_b
// and the channel check at the end of np_request both key on this.
bool is_temporal_buffer(const Layer& layer) { return layer.is_mappable_on(hw::BasicType::TNP_B); }

// Ranks of the NP preference order: bit 0 a node holding an FNP3, bit 1 an
// FNP3, bit 2 an FNP2.
std::map<hw::Ident, unsigned> np_ranks(const std::vector<np::Info>& nps) {
  // An NP absent from the map ranks 0. An FNP3 also matches its own node in the inner loop, so it
  // ends at rank 3, an NP both FNP3 and FNP2 at 7, and an FNP2 outside FNP3 nodes at 4.
  std::map<hw::Ident, unsigned> rank;
  for (const auto& np : nps) {
    if (np.supports(hw::Type::FNP3)) {
      for (const auto& other : nps) {
        if (other.ident.col == np.ident.col && other.ident.row == np.ident.row) {
          rank[other.ident] |= 1;
        }
      }
      rank[np.ident] |= 2;
    }
    if (np.supports(hw::Type::FNP2)) {
      rank[np.ident] |= 4;
    }
  }
  return rank;
}

// One component computing the whole of a layer that is not cut.
hw::Component whole_layer(const Layer& layer, hw::Type type, uint32_t filters) {
  // at(0) throws std::out_of_range for a layer without inputs. Both spaces start at (0, 0) and
  // span the whole first input, so the one part reads and computes everything.
  const Shape input = layer.input_dimensions().at(0);
  const NpSpace everything(0, 0, input);
  // The default ident is overwritten by allocate once select_nps has chosen.
  return hw::Component(type, hw::Ident{}, hw::NpPart{0, filters, everything, everything, true});
}

std::string ident_text(const hw::Ident& ident) {
  return text::format("(col {}, row {}, id {}, channel {})", ident.col, ident.row, ident.id, ident.channel);
}

// A selection hook is user code: an ident it returns twice, or that was not
// offered, would put two components on one NP or route to a place that
// computes nothing, and the program would still be written. Refuse it here,
// naming the layer and the NP. `known` lists every component of the type in
// the mesh, free or not.
void check_selection(const Layer& layer, hw::Type type, const std::vector<hw::Ident>& offered,
                     const std::vector<hw::Ident>& chosen, const Mesh& mesh,
                     const std::vector<ComponentStatus>& known) {
  const std::string prefix = "select_nps chose " + hw::to_string(type) + " ";
  const std::string suffix = " for layer '" + layer.get_name() + "'";
  for (auto it = chosen.begin(); it != chosen.end(); ++it) {
    const std::string np = ident_text(*it);
    // Each choice is compared only with those before it, so a repeat is reported at its second
    // occurrence, before the offered test could let it through.
    if (std::find(chosen.begin(), it, *it) != it) {
      throw std::runtime_error(prefix + np + " twice" + suffix + ".");
    }
    if (std::find(offered.begin(), offered.end(), *it) != offered.end()) {
      continue;
    }
    // The checks from here only explain why an unoffered ident was refused: a DMA endpoint,
    // unknown to the mesh, or else reserved or allocated. Every path throws.
    if (*it == mesh.dma_event || *it == mesh.dma_conf) {
      throw std::runtime_error(prefix + np + suffix + ": that is a DMA endpoint.");
    }
    if (std::none_of(known.begin(), known.end(), [&it](const ComponentStatus& k) { return k.ident == *it; })) {
      throw std::runtime_error(prefix + np + suffix + ": the mesh has no such component.");
    }
    throw std::runtime_error(prefix + np + suffix + ": it is not free for this layer.");
  }
}

using Splitter = ComponentsStatus (*)(const Layer&, const CompatibilityChecker&, uint32_t, uint32_t, uint32_t,
                                      hw::Type, bool);

}  // namespace

MeshMapper::MeshMapper(const CompatibilityChecker& checker, const MapConstraints& constraints, GraphFacts& graph)
    : checker_(checker), constraints_(constraints), graph_(graph) {}

void MeshMapper::reset() {
  // Everything is rebuilt from the mesh: earlier reservations and allocations are dropped, and an
  // NP with several types gets one entry in each of those lists.
  const Mesh& mesh = constraints_.device()->mesh();
  free_nps_.clear();
  for (const auto& np : mesh.nps) {
    for (hw::Type type : np.types) {
      free_nps_[type].push_back({np.ident, false, false});
    }
  }
  const std::map<hw::Ident, unsigned> rank = np_ranks(mesh.nps);
  auto rank_of = [&rank](const hw::Ident& ident) {
    const auto found = rank.find(ident);
    return found == rank.end() ? 0u : found->second;
  };
  // Skip-DMA lists are not sorted and keep the order in which entries are appended.
  for (auto& entry : free_nps_) {
    if (is_skipdma(entry.first)) {
      continue;
    }
    // Ascending (rank, ident) puts rank 0 first, so NPs outside FNP3 nodes and without FNP
    // capability are offered before FNP-capable ones. The ident breaks ties, so equal ranks don't
    // depend on mesh order.
    std::stable_sort(entry.second.begin(), entry.second.end(),
                     [&rank_of](const ComponentStatus& a, const ComponentStatus& b) {
                       return std::make_tuple(rank_of(a.ident), a.ident) < std::make_tuple(rank_of(b.ident), b.ident);
                     });
  }
  // The channel count of the first skip DMA serves them all.
  const uint8_t channels = mesh.skip_dmas.empty() ? 0 : mesh.skip_dmas.front().ident.channel;
  // Example: two skip DMAs and a count of 4 give 8 entries in each skip-DMA list, channels 0 to 3
  // of the first DMA, then of the second. A count of 0 gives none.
  for (const auto& dma : mesh.skip_dmas) {
    for (uint8_t c = 0; c < channels; ++c) {
      const hw::Ident ident(dma.ident.col, dma.ident.row, dma.ident.id, c);
      free_nps_[hw::Type::SKIP_DMA_STORE].push_back({ident, false, false});
      free_nps_[hw::Type::SKIP_DMA_LOAD].push_back({ident, false, false});
    }
  }
}

void MeshMapper::reserve_nps(const std::vector<hw::Ident>& idents) {
  for (auto& entry : free_nps_) {
    for (auto& status : entry.second) {
      // Assigning rather than or-ing clears the previous request's reservation; allocated flags
      // are untouched.
      status.reserved = std::find(idents.begin(), idents.end(), status.ident) != idents.end();
    }
  }
}

void MeshMapper::allocate_np(hw::Ident ident, hw::Type type) {
  for (auto& entry : free_nps_) {
    // With None, every list holding the ident is marked, so an NP listed under several types
    // serves one component only. Skip-DMA types pass their own type, so a channel's store and load
    // entries are used independently.
    if (type != hw::Type::None && entry.first != type) {
      continue;
    }
    for (auto& status : entry.second) {
      if (status.ident == ident) {
        status.allocated = true;
      }
    }
  }
}

void MeshMapper::deallocate_nps() {
  for (auto& entry : free_nps_) {
    for (auto& status : entry.second) {
      // Reserved flags survive, so excluded idents stay out of the fresh pass.
      status.allocated = false;
    }
  }
}

namespace {

// Not a static of list(), whose guard a mapping thread could hold at a fork.
const std::vector<ComponentStatus> kNone;

}  // namespace

const std::vector<ComponentStatus>& MeshMapper::list(hw::Type type) const {
  const auto found = free_nps_.find(type);
  // An unknown type yields an empty list, so max_nps gives 0 and available_nps nothing instead of
  // throwing.
  return found == free_nps_.end() ? kNone : found->second;
}

uint32_t MeshMapper::max_nps(hw::Type type) const {
  // Allocated entries still count: this is the room a type has once the pass is released, the
  // bound np_request uses when a new pass is allowed.
  const auto& entries = list(type);
  return static_cast<uint32_t>(
      std::count_if(entries.begin(), entries.end(), [](const ComponentStatus& s) { return !s.reserved; }));
}

std::vector<hw::Ident> MeshMapper::available_nps(hw::Type type) const {
  std::vector<hw::Ident> idents;
  for (const auto& status : list(type)) {
    // The order is reset's preference order, which select_nps receives as its offer.
    if (!status.reserved && !status.allocated) {
      idents.push_back(status.ident);
    }
  }
  return idents;
}

hw::Type MeshMapper::get_compatible_fnp_type(const Layer& layer) const {
  const bool fits = checker_.is_fnp3_compatible(layer);
  if (fits && !available_nps(hw::Type::FNP3).empty()) {
    return hw::Type::FNP3;
  }
  // An FNP2 free now wins over an FNP3 that would need a new pass, even for a layer that fits
  // FNP3.
  if (!available_nps(hw::Type::FNP2).empty()) {
    return hw::Type::FNP2;
  }
  // Nothing free: FNP3 is kept only when the layer fits it and an unreserved FNP3 exists, so a new
  // pass could host it. Otherwise FNP2, on which the room check may then fail.
  return fits && max_nps(hw::Type::FNP3) != 0 ? hw::Type::FNP3 : hw::Type::FNP2;
}

MappingStatus MeshMapper::sanitize_tnp_b(const Layer& layer, bool* deallocated, bool allow_new_pass) {
  // Only a layer whose single successor is a temporal buffer looks ahead; a temporal-buffer layer
  // itself is not checked.
  if (is_temporal_buffer(layer)) {
    return MappingStatus::success();
  }
  const auto outs = layer.outbound_layers();
  if (outs.size() != 1 || !is_temporal_buffer(*outs[0])) {
    return MappingStatus::success();
  }
  const Layer& next = *outs[0];
  // The successor is split as it would be for TNP_B with hwpr_loopitself false, only to count its
  // components. Any layer type other than BufferTempConv takes the depthwise splitter.
  const Splitter split =
      next.params()->layer_type() == LayerType::BufferTempConv ? split_conv_layer : split_depthwise_conv_layer;
  const size_t needed = split(next, checker_, constraints_.cnp_max_height(), constraints_.cnp_max_width(),
                              constraints_.cnp_max_filters(), hw::Type::TNP_B, false)
                            .first.size();
  const auto& tnp_b = list(hw::Type::TNP_B);
  // Reserved but unallocated TNP_Bs count as room, because the successor's own np_request will
  // replace this reservation.
  const size_t held_back = static_cast<size_t>(std::count_if(
      tnp_b.begin(), tnp_b.end(), [](const ComponentStatus& s) { return s.reserved && !s.allocated; }));
  // Success needs a free store channel, a free load channel and enough TNP_Bs. Example: 3 needed,
  // with 1 free and 2 held back, passes.
  if (!available_nps(hw::Type::SKIP_DMA_STORE).empty() && !available_nps(hw::Type::SKIP_DMA_LOAD).empty() &&
      needed <= available_nps(hw::Type::TNP_B).size() + held_back) {
    return MappingStatus::success();
  }
  // The pass is released at most once per request and only when allowed. The error is returned
  // either way.
  if (!*deallocated && allow_new_pass) {
    deallocate_nps();
    *deallocated = true;
  }
  return MappingStatus::layer_error(
      layer, text::format("The next BufferTempConv {} can't be mapped in the current pass.", next.get_name()));
}

std::vector<hw::Type> MeshMapper::get_conv_components_types(const std::shared_ptr<Layer>& layer) const {
  std::vector<hw::Type> types;
  // CNP wins when a layer could use both. A layer mappable on neither gets only skip-DMA types,
  // which split_layer treats as nothing to split.
  if (layer->is_mappable_on(hw::BasicType::CNP)) {
    types.push_back(hw::Type::CNP1);
  } else if (layer->is_mappable_on(hw::BasicType::TNP_B)) {
    types.push_back(hw::Type::TNP_B);
  }
  if (layer_need_store_dma(layer, graph_)) {
    types.push_back(hw::Type::SKIP_DMA_STORE);
  }
  if (layer_need_load_dma(layer, graph_)) {
    types.push_back(hw::Type::SKIP_DMA_LOAD);
  }
  return types;
}

ComponentsStatus MeshMapper::split_layer(const std::shared_ptr<Layer>& layer, bool hwpr_loopitself,
                                         std::vector<hw::Type>* types) const {
  const Layer& l = *layer;
  const uint32_t max_height = constraints_.cnp_max_height();
  const uint32_t max_width = constraints_.cnp_max_width();
  const uint32_t max_filters = constraints_.cnp_max_filters();
  auto conv_types = [&] {
    *types = get_conv_components_types(layer);
    // A convolution without an NP kind of its own has nothing to split.
    if (types->empty() || is_skipdma(types->front())) {
      types->clear();
    }
    return !types->empty();
  };
  // types stays empty for the default case and for convolutions without an NP type; np_request
  // turns that into an exception.
  ComponentsStatus result{{}, MappingStatus::success()};
  switch (l.params()->layer_type()) {
    case LayerType::Convolutional:
    case LayerType::SeparableConvolutional:
    case LayerType::Conv2D:
    case LayerType::BufferTempConv:
    case LayerType::DepthwiseConv2D:
    case LayerType::DepthwiseBufferTempConv: {
      if (!conv_types()) {
        break;
      }
      const LayerType type = l.params()->layer_type();
      const bool depthwise = type == LayerType::DepthwiseConv2D || type == LayerType::DepthwiseBufferTempConv;
      const Splitter split = depthwise ? split_depthwise_conv_layer : split_conv_layer;
      // types->front() is the NP type; request_skipdma then adds components for the skip-DMA types
      // after it.
      result = split(l, checker_, max_height, max_width, max_filters, types->front(), hwpr_loopitself);
      request_skipdma(&result.first, *types, layer, graph_);
      break;
    }
    case LayerType::Conv2DTranspose:
    case LayerType::DepthwiseConv2DTranspose: {
      if (!conv_types()) {
        break;
      }
      // Example: a default of 32 and a current max of 12 give 12; a max of 64 gives 16.
      const uint32_t height = std::min(constraints_.cnp_max_height_default() / 2, max_height);
      const uint32_t width = std::min(constraints_.cnp_max_width_default() / 2, max_width);
      const auto split = l.params()->layer_type() == LayerType::Conv2DTranspose ? split_transposed_conv2d_layer
                                                                                 : split_transposed_dwconv2d_layer;
      result = split(l, checker_, height, width, max_filters, hwpr_loopitself);
      request_skipdma(&result.first, *types, layer, graph_);
      break;
    }
    case LayerType::FullyConnected:
    case LayerType::Dense1D: {
      // Fully connected layers are not cut: one component, its filters taken from "units", on the
      // type get_compatible_fnp_type picks.
      const hw::Type type = get_compatible_fnp_type(l);
      *types = {type};
      result.first.push_back(whole_layer(l, type, static_cast<uint32_t>(l.params()->get("units"))));
      break;
    }
    case LayerType::StatefulRecurrent:
      *types = {hw::Type::TNP_R};
      // A recurrent layer likewise gets one TNP_R component, with 0 filters.
      result.first.push_back(whole_layer(l, hw::Type::TNP_R, 0));
      break;
    default: break;
  }
  return result;
}

MappingStatus MeshMapper::allocate(const Layer& layer, const std::vector<hw::Type>& types,
                                   const std::map<hw::Type, size_t>& needed, std::vector<hw::Component>* components) {
  for (hw::Type type : types) {
    // at() finds every type, because np_request fills needed for each entry of types.
    const size_t count = needed.at(type);
    const std::vector<hw::Ident> offered = available_nps(type);
    // The hook receives the free idents in preference order and how many are wanted.
    const std::vector<hw::Ident> chosen = constraints_.select_nps(offered, count, type);
    if (chosen.size() < count) {
      return MappingStatus::component_error(layer, hw::to_string(type), count, chosen.size());
    }
    if (chosen.size() > count) {
      // Said as what the hook did: "not enough components available" would
      // be wrong here.
      return MappingStatus::layer_error(layer, text::format("select_nps returned {} {} where {} {} needed.",
                                                            chosen.size(), hw::to_string(type), count,
                                                            count == 1 ? "is" : "are"));
    }
    // check_selection throws std::runtime_error instead of returning a status, so a bad hook
    // choice aborts the mapping.
    check_selection(layer, type, offered, chosen, constraints_.device()->mesh(), list(type));
    // Chosen idents go to this type's components in component order. needed counts exactly these
    // components, so next never runs past chosen.
    auto next = chosen.begin();
    for (auto& component : *components) {
      if (component.type == type) {
        component.ident = *next++;
        allocate_np(component.ident, is_skipdma(type) ? type : hw::Type::None);
      }
    }
  }
  return MappingStatus::success();
}

ComponentsStatus MeshMapper::np_request(const std::shared_ptr<Layer>& layer, const std::vector<hw::Ident>& excluded,
                                        bool hwpr_loopitself, bool* deallocated, bool allow_new_pass) {
  *deallocated = false;
  constraints_.next_layer_handler(layer->get_name());
  // Replaces the previous request's reservation, so the exclusions apply to this layer only.
  reserve_nps(excluded);

  std::vector<hw::Type> types;
  ComponentsStatus result = split_layer(layer, hwpr_loopitself, &types);
  // This runs before the split status is looked at, so a layer that runs on no NP throws even when
  // splitting failed.
  if (types.empty()) {
    throw std::runtime_error("Mapping a layer with HW backend should use HW components.");
  }
  std::vector<hw::Component>& components = result.first;
  MappingStatus& status = result.second;
  if (status.failed) {
    return result;
  }
  std::map<hw::Type, size_t> needed;
  for (hw::Type type : types) {
    needed[type] = static_cast<size_t>(std::count_if(components.begin(), components.end(),
                                                     [type](const hw::Component& c) { return c.type == type; }));
  }
  for (hw::Type type : types) {
    // Example: 4 unreserved CNP1s, 3 allocated, 2 needed. With a new pass allowed the room is 4
    // and the check passes; without, it is 1 and the request fails.
    const size_t room = allow_new_pass ? max_nps(type) : available_nps(type).size();
    if (room < needed[type]) {
      status = MappingStatus::component_error(*layer, hw::to_string(type), needed[type], room);
      return result;
    }
  }
  // One short type releases the pass for every type before anything is chosen. In the example
  // above, 1 free below 2 needed triggers deallocate_nps, after which all 4 are free.
  if (allow_new_pass) {
    for (hw::Type type : types) {
      if (available_nps(type).size() < needed[type]) {
        deallocate_nps();
        *deallocated = true;
        break;
      }
    }
  }
  status = allocate(*layer, types, needed, &components);
  if (!status.failed) {
    // released_before tells a release done above from one done by the look-ahead. Only the latter
    // means the placement just made sits in a pass that has ended.
    const bool released_before = *deallocated;
    status = sanitize_tnp_b(*layer, deallocated, allow_new_pass);
    if (status.failed && !released_before && *deallocated) {
      // The look-ahead opened a new pass: place the layer again there.
      status = allocate(*layer, types, needed, &components);
      // This second check cannot release again, since *deallocated is already true; if the
      // successor still doesn't fit, the error stands.
      if (!status.failed) {
        status = sanitize_tnp_b(*layer, deallocated, allow_new_pass);
      }
    }
  }
  // For a temporal buffer cut into more than 3 components, a TNP_B part whose filter count isn't a
  // multiple of 4 is an error, unless the first part covers every input channel. Only the first
  // such part is examined, and the error replaces the status allocation returned.
  if (is_temporal_buffer(*layer) && components.size() > 3) {
    const uint32_t first_channels = components.front().np_part->spatial_partition.shape[2];
    for (const auto& component : components) {
      if (component.type == hw::Type::TNP_B && component.filters() % 4 != 0) {
        if (first_channels != layer->input_dimensions().at(0)[2]) {
          status = MappingStatus::layer_error(*layer,
                                              "The number of channels must be a multiple of 4 to be split by filter.");
        }
        break;
      }
    }
  }
  return result;
}

}  // namespace lumeq
