// The point-to-point flags of a layer's mapping reach its routing words.
#include <gtest/gtest.h>

#include "mapping/p2p_routing_cases.h"
#include "v1/cnp_registers.h"
#include "v1/layer_routing.h"
#include "v1_fixtures.h"
#include "v1_records.h"

namespace lumeq {
namespace {

using v1test::cnp;

// For each case from p2p_cases, maps one convolution onto a single CNP and checks that the
// mapping's point-to-point flags reach that NP's routing words.
TEST(V1PointToPoint, MappingFlagsSelectSingleNpAddressing) {
  for (const testing::P2pCase& c : testing::p2p_cases()) {
    SCOPED_TRACE(::testing::Message() << "in " << c.sources_p2p << " out " << c.destinations_p2p);
    v1test::OneLayer conv{LayerType::Convolutional, v1test::conv_params(), 8, 8, 2, 4};
    const NpSpace whole(0, 0, Shape{8, 8, 2});
    const hw::Ident own(1, 1, 0);
    LayerMapping& m = v1test::map_layer(conv.layer(), {cnp(own, 0, 8, whole, whole)});
    // The one input component sits at the case's source NP and the one output component at its
    // destination NP, so the routing has exactly one neighbour on each side.
    m.input_components = {std::make_shared<ComponentList>(ComponentList{cnp(testing::kP2pSource, 0, 8, whole, whole)})};
    m.output_components = {
        std::make_shared<ComponentList>(ComponentList{cnp(testing::kP2pDestination, 0, 8, whole, whole)})};
    m.sources_p2p = c.sources_p2p;
    m.destinations_p2p = c.destinations_p2p;
    // The image map is keyed by NP ident; at(own) throws if the layer produced no image for its
    // own NP.
    const auto images =
        v1::conv_layer_registers(conv.layer(), v1::routing_of(conv.layer()), nullptr, nullptr, false, false, {});
    testing::expect_p2p_words(images.at(own), c);
  }
}

}  // namespace
}  // namespace lumeq
