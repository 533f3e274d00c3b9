// The point-to-point flags of a layer's mapping reach its routing words.
#include <gtest/gtest.h>

#include "mapping/layer_mapping.h"
#include "mapping/p2p_routing_cases.h"
#include "v2/layer_mapping_view.h"
#include "v2/mesh_routing.h"
#include "v2/v2_test_util.h"

namespace lumeq {
namespace v2 {
namespace {

// Rebuilds a case's source or destination ident as an NP component at the same column, row and id.
hw::Component cnp2(const hw::Ident& ident) { return v2_test::np(ident.col, ident.row, ident.id); }

TEST(V2PointToPoint, MappingFlagsSelectSingleNpAddressing) {
  // Each shared case sets the two point-to-point flags, and the trace names them when a case
  // fails.
  for (const testing::P2pCase& c : testing::p2p_cases()) {
    SCOPED_TRACE(::testing::Message() << "in " << c.sources_p2p << " out " << c.destinations_p2p);
    LayerMapping m(1);
    m.components->push_back(v2_test::np(1, 1, 0));
    m.input_components = {std::make_shared<ComponentList>(ComponentList{cnp2(testing::kP2pSource)})};
    m.output_components = {std::make_shared<ComponentList>(ComponentList{cnp2(testing::kP2pDestination)})};
    m.sources_p2p = c.sources_p2p;
    m.destinations_p2p = c.destinations_p2p;
    // A 64-word register image, all zero before the formatter writes its routing words.
    NpRegisters regs(64, 0);
    format_mesh_registers_set_output_to_NPs(&regs, view_of(m), false);
    // The shared checker compares the routing words with what case `c` expects.
    testing::expect_p2p_words(regs, c);
  }
}

}  // namespace
}  // namespace v2
}  // namespace lumeq
