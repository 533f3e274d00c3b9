// A run of layers executed on the CPU.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "engine/fused_tail.h"
#include "engine/sw_node.h"
#include "mapping/sequence.h"

namespace lumeq {
namespace sw {

// The learning operation of `layer`: empty unless the layer can learn;
// otherwise one that runs the learning rule on `layer` with the sequence's
// input-selection counter `selection_offset` (both kept by address).
LearningOperation get_layer_learning(Layer* layer, uint8_t* selection_offset);

// How a sequence turns its layers into nodes and its last layer into a
// learning operation; the defaults are the engine's own set-ups. `fused`,
// when set, gives the tail of a layer's chain that runs as one operation in
// place of its nodes (same results); without it every node runs.
struct LayerSetup {
  std::function<Graph(std::shared_ptr<Layer>)> graph;
  std::function<LearningOperation(Layer*, uint8_t*)> learning;
  std::function<FusedTail(const std::shared_ptr<Layer>&, const Graph&)> fused;

  static LayerSetup standard();
};

// A software sequence: one pass holding all its layers. Each layer becomes a
// chain of nodes when it joins; forward_samples runs the samples of a batch
// in parallel and, with labels, the learning rule of the last layer after
// them, in sample order.
class Sequence final : public ForwardableSequence {
 public:
  // `layers` must not be empty. The sequence refers to its own counter by
  // address: it is only held through a shared pointer and never moves.
  explicit Sequence(const std::vector<std::shared_ptr<Layer>>& layers, LayerSetup setup = LayerSetup::standard());
  Sequence(const Sequence&) = delete;
  Sequence& operator=(const Sequence&) = delete;
  ~Sequence() override;

  const std::vector<std::shared_ptr<Pass>>& passes() const override { return passes_; }
  BackendType backend() const override { return BackendType::Software; }
  ByteView program() const override { return {}; }
  ProgramParts program_parts() const override { return {}; }
  // "SW/" + first layer name, then "-" + last layer name for several layers.
  std::string name() const override;

  // One dense result per input, in input order. With labels (0, 1 or one per
  // input), the last layer learns from every sample, in input order, after
  // the others ran; a failure in any sample is thrown here, the one of the
  // lowest failing sample when several fail.
  // A sequence holding a BufferTempConv, DepthwiseBufferTempConv or
  // StatefulRecurrent layer takes its samples as the steps of one stream:
  // one after the other, in input order, on one thread.
  std::vector<std::shared_ptr<const Tensor>> forward_samples(const std::vector<std::shared_ptr<const Tensor>>& inputs,
                                                             const std::vector<int>* labels) override;

  // Appends layers (not empty) at the end of the sequence.
  void add(const std::vector<std::shared_ptr<Layer>>& layers);

 private:
  using Results = std::vector<std::shared_ptr<const Dense>>;

  // The nodes of `layer`, its fused tail (if any) noted under its first node.
  Graph layer_nodes(const std::shared_ptr<Layer>& layer);

  void run_samples(const Graph& run, const std::vector<std::shared_ptr<const Tensor>>& inputs, Results* results) const;
  void learn_samples(const std::vector<std::shared_ptr<const Tensor>>& inputs, const std::vector<int>& labels,
                     bool ran_before, Results* results);
  void check_can_learn(size_t samples, const std::vector<int>& labels) const;

  std::vector<std::shared_ptr<Pass>> passes_;
  Graph nodes_;
  Graph last_layer_nodes_;
  // Fused tails by the first node of their layer's chain.
  std::unordered_map<const Node*, FusedTail> tails_;
  LearningOperation learning_operation_;
  uint8_t selection_offset_ = 0;
  LayerSetup setup_;
};

}  // namespace sw
}  // namespace lumeq
