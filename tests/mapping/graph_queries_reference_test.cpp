// The layer-graph queries against a reference that follows their
// definitions word for word: depths walked afresh, branches as whole
// vectors rebuilt by recursion, sorted and compared element by element. On
// random graphs of convolutions and merges (outbound lists shuffled, so
// that main and skip branches come in both orders) every answer must be
// the reference's, stateless and from kept GraphFacts.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "layer_graph.h"
#include "mapping/graph_utils.h"
#include "mapping/hw_basic_type.h"

namespace lumeq {
namespace {

using testing::Graph;
using Ptr = std::shared_ptr<Layer>;

namespace ref {

bool merge_type(const Ptr& l) { return l && l->is_mappable_on(hw::BasicType::Merge); }
bool conv_type(const Ptr& l) { return l && l->is_mappable_on(hw::BasicType::CNP); }
bool host_side(const Ptr& l) { return l->is_mappable_on(hw::BasicType::None); }

unsigned depth(const Ptr& l) {
  unsigned deepest = 0;
  for (const auto& in : l->inbound_layers()) deepest = std::max(deepest, depth(in));
  if (l->inbound_layers().empty()) return 1;
  return merge_type(l) ? deepest : deepest + 1;
}

// Stable sort by depth, with input-less layers keyed 0 so they come first; layers of equal depth
// keep their order.
LayerList sorted(LayerList v) {
  std::stable_sort(v.begin(), v.end(), [](const Ptr& a, const Ptr& b) {
    const unsigned ka = a->inbound_layers().empty() ? 0 : depth(a);
    const unsigned kb = b->inbound_layers().empty() ? 0 : depth(b);
    return ka < kb;
  });
  return v;
}

// The layers of a that are also in b, shallowest first; null when the two share none.
Ptr lowest_common(const LayerList& a, const LayerList& b) {
  LayerList common;
  for (const auto& l : a) {
    if (std::find(b.begin(), b.end(), l) != b.end()) common.push_back(l);
  }
  return common.empty() ? nullptr : sorted(common).front();
}

// Depth of the layer just before m in v, or of v's last layer when m is absent; 0 when v is empty
// or starts at m.
unsigned pre(const LayerList& v, const Ptr& m) {
  if (v.empty() || v.front() == m) return 0;
  const auto at = std::find(v.begin(), v.end(), m);
  return depth(at == v.end() ? v.back() : *(at - 1));
}

// The longer-branch rule: true when Y (branch b) wins over X (branch a).
bool second_wins(const LayerList& a, const LayerList& b) {
  const Ptr m = lowest_common(a, b);
  if (b.empty() || b.front() == m) return false;
  // Ties go to a: b wins only when its layer before the common one is strictly deeper, e.g. 3
  // against 2.
  return pre(a, m) < pre(b, m);
}

// A branch is one output of l plus, by recursion, the first branch found below that output; a
// second branch is built only when l has exactly two outputs. Both are sorted by depth and swapped
// when they share a layer and the second wins.
std::pair<LayerList, LayerList> branch(const Ptr& l) {
  const LayerList outs = l->outbound_layers();
  std::pair<LayerList, LayerList> result;
  if (outs.empty()) return result;
  result.first = {outs[0]};
  const LayerList below0 = branch(outs[0]).first;
  result.first.insert(result.first.end(), below0.begin(), below0.end());
  if (outs.size() == 2) {
    result.second = {outs[1]};
    const LayerList below1 = branch(outs[1]).first;
    result.second.insert(result.second.end(), below1.begin(), below1.end());
  }
  result.first = sorted(result.first);
  result.second = sorted(result.second);
  if (lowest_common(result.first, result.second) && second_wins(result.first, result.second)) {
    std::swap(result.first, result.second);
  }
  return result;
}

Ptr longer(const Ptr& x, const Ptr& y) { return second_wins(branch(x).first, branch(y).first) ? y : x; }

// A non-merge layer stands for itself. A merge-type layer is carried out by its non-merge
// consumers: none gives null, one gives that consumer, and more give the longer of the first two.
Ptr mappable(const Ptr& l) {
  if (!merge_type(l)) return l;
  LayerList consumers;
  for (const auto& o : l->outbound_layers()) {
    if (!merge_type(o)) consumers.push_back(o);
  }
  if (consumers.empty()) return nullptr;
  return consumers.size() == 1 ? consumers[0] : longer(consumers[0], consumers[1]);
}

// A convolution-type layer whose first input is merge type is the merge when it is that input's
// only convolution-type consumer, or else when it lies in that input's main branch.
bool merge_layer(const Ptr& l) {
  if (!conv_type(l) || l->inbound_layers().empty() || !merge_type(l->inbound_layers()[0])) return false;
  const Ptr in0 = l->inbound_layers()[0];
  const LayerList outs = in0->outbound_layers();
  if (std::count_if(outs.begin(), outs.end(), conv_type) == 1) return true;
  const LayerList main = branch(in0).first;
  return std::find(main.begin(), main.end(), l) != main.end();
}

// l is a skip when, for some merge-type consumer, l is the shallowest of the layers that carry out
// that consumer's inputs.
bool is_skip(const Ptr& l) {
  for (const auto& o : l->outbound_layers()) {
    if (!merge_type(o)) continue;
    LayerList producers;
    for (const auto& i : o->inbound_layers()) producers.push_back(mappable(i));
    if (sorted(producers).front() == l) return true;
  }
  return false;
}

bool dual_to_store(const Ptr& l) {
  // Needs a merge layer whose merge input has at least two outputs; true when the layers carrying
  // out the first two sit at different depths.
  if (!merge_layer(l) || l->inbound_layers()[0]->outbound_layers().size() < 2) return false;
  const LayerList outs = l->inbound_layers()[0]->outbound_layers();
  return depth(mappable(outs[0])) != depth(mappable(outs[1]));
}

bool is_alt(const Ptr& l) {
  const LayerList outs = l->outbound_layers();
  // True only for exactly two outputs carried out at equal depth; one output or three always give
  // false.
  return outs.size() == 2 && depth(mappable(outs[0])) == depth(mappable(outs[1]));
}

LayerList candidates(const LayerList& v) {
  LayerList c;
  for (const auto& l : v) {
    if (!merge_type(l) && !host_side(l)) c.push_back(l);
  }
  return sorted(c);
}

Ptr first_mappable(const LayerList& v) {
  const LayerList c = candidates(v);
  if (c.size() < 2) return c.empty() ? nullptr : c[0];
  // The shallowest candidate, unless the two shallowest tie on depth, in which case the
  // longer-branch rule picks between them.
  return depth(c[0]) < depth(c[1]) ? c[0] : longer(c[0], c[1]);
}

Ptr last_mappable(const LayerList& v) {
  const LayerList c = candidates(v);
  if (c.size() < 2) return c.empty() ? nullptr : c[0];
  const Ptr& l = c[c.size() - 1];
  const Ptr& p = c[c.size() - 2];
  // Mirror of first_mappable at the deep end: the deepest candidate, unless the one before it ties
  // on depth, in which case longer(l, p) decides.
  return depth(p) < depth(l) ? l : longer(l, p);
}

Ptr previous_mappable(const Ptr& l) {
  const LayerList ins = l->inbound_layers();
  if (ins.empty()) return nullptr;
  if (!merge_type(ins[0])) return ins[0];
  // A non-merge layer behind a merge-type input resumes at the front of that input's main branch;
  // the merge itself goes back to the deepest layer carrying out the merge's inputs.
  if (!merge_layer(l)) return mappable(branch(ins[0]).first.front());
  LayerList producers;
  for (const auto& i : ins[0]->inbound_layers()) producers.push_back(mappable(i));
  return sorted(producers).back();
}

}  // namespace ref

// I (4x4x4), then `size` layers: a Conv2D reading one earlier layer or an
// Add of two, every layer 4x4x4 so any two can merge; a layer that nothing
// reads ends the graph there.
void draw_graph(Graph* g, int size, std::mt19937* random) {
  std::vector<std::string> names{g->add(LayerType::InputData, testing::input_params(4, 4, 4), "I")->get_name()};
  auto earlier = [&] { return names[std::uniform_int_distribution<size_t>(0, names.size() - 1)(*random)]; };
  auto recent = [&] {  // mostly close by, as skip connections are
    // Geometric with p 0.4: the newest layer is read 40% of the time, the one before it 24%, and
    // so on, clamped at I.
    const size_t back = std::min<size_t>(names.size() - 1, std::geometric_distribution<size_t>(0.4)(*random));
    return names[names.size() - 1 - back];
  };
  for (int i = 0; i < size; ++i) {
    const std::string name = "L" + std::to_string(i);
    const bool merge = names.size() > 2 && (*random)() % 3 == 0;
    if (merge) {
      const std::string a = recent();
      std::string b = earlier();
      if (b == a || b == "I") b = names[1] == a ? names[2] : names[1];
      g->add(LayerType::Add, testing::add_params(), name, {a, b});
    } else {
      g->add(LayerType::Conv2D, testing::conv_params(4, 1), name, {(*random)() % 5 == 0 ? earlier() : recent()});
    }
    names.push_back(name);
  }
  // A merge-type layer is carried out by a consumer of its own.
  const LayerList drawn = g->model().get_layers();  // a copy: the loop adds layers
  for (const auto& layer : drawn) {
    const LayerList outs = layer->outbound_layers();
    // Adds the convolution T<name> after each merge-type layer that has no convolution-type
    // consumer.
    if (ref::merge_type(layer) && std::none_of(outs.begin(), outs.end(), ref::conv_type)) {
      g->add(LayerType::Conv2D, testing::conv_params(4, 1), "T" + layer->get_name(), {layer->get_name()});
    }
  }
  // Outbound lists in any order: the main branch must not depend on it.
  for (const auto& layer : g->model().get_layers()) {
    LayerList outs = layer->outbound_layers();
    std::shuffle(outs.begin(), outs.end(), *random);
    // Moving each output to the back in shuffled order leaves the list in that order.
    for (const auto& out : outs) testing::move_outbound_to_back(*g, layer->get_name(), out->get_name());
  }
}

std::string name_of(const Ptr& layer) { return layer ? layer->get_name() : "<null>"; }

std::vector<std::string> names_of(const LayerList& layers) {
  std::vector<std::string> result;
  for (const auto& layer : layers) result.push_back(name_of(layer));
  return result;
}

// Each query in its stateless form, or answering from `kept`.
#define ASK(query, ...) (kept ? query(__VA_ARGS__, *kept) : query(__VA_ARGS__))

// With kept null, each query runs in its stateless form, with depths kept in a local DepthMemo;
// otherwise every answer comes from kept.
void expect_reference_answers(Graph& g, GraphFacts* kept = nullptr) {
  const LayerList& layers = g.model().get_layers();
  DepthMemo memo;
  for (const auto& layer : layers) {
    SCOPED_TRACE(layer->get_name());
    EXPECT_EQ(get_layer_depth(layer, kept ? kept->depths() : &memo), ref::depth(layer));
    const auto branches = ASK(get_skipconnect_branch, layer);
    const auto expected = ref::branch(layer);
    EXPECT_EQ(names_of(branches.first), names_of(expected.first));
    EXPECT_EQ(names_of(branches.second), names_of(expected.second));
    EXPECT_EQ(ASK(is_merge, layer), ref::merge_layer(layer));
    EXPECT_EQ(name_of(ASK(get_mappable_layer, layer)), name_of(ref::mappable(layer)));
    EXPECT_EQ(ASK(is_skip_layer, layer), ref::is_skip(layer));
    EXPECT_EQ(ASK(is_dual_output_to_store_dma, layer), ref::dual_to_store(layer));
    // Not through ASK, because the stateless form of is_alt_layer takes a DepthMemo.
    EXPECT_EQ(kept ? is_alt_layer(layer, *kept) : is_alt_layer(layer, &memo), ref::is_alt(layer));
    EXPECT_EQ(name_of(ASK(previous_mappable_layer, layer)), name_of(ref::previous_mappable(layer)));
    LayerList outs;
    for (const auto& out : layer->outbound_layers()) outs.push_back(ref::mappable(out));
    // The expected next layer: each output is mapped through mappable, then first_mappable is
    // taken over those; null when the layer has no outputs.
    EXPECT_EQ(name_of(ASK(next_mappable_layer, layer)), name_of(outs.empty() ? nullptr : ref::first_mappable(outs)));
  }
  // Runs of the model as passes would hold them.
  for (size_t from = 0; from < layers.size(); from += 3) {
    // Runs start at every third layer and grow by four: from layer 0 they are [0,1), [0,5), [0,9)
    // and so on.
    for (size_t to = from + 1; to <= layers.size(); to += 4) {
      const LayerList run(layers.begin() + static_cast<std::ptrdiff_t>(from),
                          layers.begin() + static_cast<std::ptrdiff_t>(to));
      SCOPED_TRACE(::testing::PrintToString(names_of(run)));
      EXPECT_EQ(name_of(ASK(first_mappable_layer, run)), name_of(ref::first_mappable(run)));
      EXPECT_EQ(name_of(ASK(last_mappable_layer, run)), name_of(ref::last_mappable(run)));
    }
  }
}

#undef ASK

TEST(GraphQueries, AnswerAsTheirDefinitionsOnRandomGraphs) {
  std::mt19937 random(2026);
  for (int draw = 0; draw < 150; ++draw) {
    SCOPED_TRACE(draw);
    Graph g;
    draw_graph(&g, 6 + draw % 20, &random);
    expect_reference_answers(g);
    GraphFacts kept;
    expect_reference_answers(g, &kept);
    expect_reference_answers(g, &kept);  // answered from what was kept
  }
}

}  // namespace
}  // namespace lumeq
