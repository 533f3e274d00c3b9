#include "engine/sw_sequence.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

#include "engine/batch_pool.h"
#include "engine/layer_graph.h"
#include "engine/learn.h"
#include "engine/ops/packed_weights.h"
#include "engine/sw_routing.h"
#include "model/reuse_scope.h"

namespace lumeq {
namespace sw {
namespace {

using Tails = std::unordered_map<const Node*, FusedTail>;

std::shared_ptr<const Dense> run_operation(const Operation& operation, const Layer& layer,
                                           const std::vector<std::shared_ptr<const Dense>>& inputs) {
  std::shared_ptr<const Dense> output = operation(inputs, layer);
  if (!output) {
    throw std::runtime_error("An operation of the layer " + layer.get_name() + " gave no result.");
  }
  return output;
}

std::shared_ptr<const Dense> run_node(const Node& node, const std::vector<std::shared_ptr<const Dense>>& inputs) {
  return run_operation(node.operation, *node.layer, inputs);
}

// One step of a run: node `first`'s operation, or a fused tail standing for
// the nodes `first` to `last` of one layer's chain.
struct Step {
  size_t first;
  size_t last;
  const Operation* operation;
  const Layer* layer;
};

// The steps of the run list: every node, except that the nodes of a fused
// tail make one step when the whole chain of their layer is in the list.
std::vector<Step> plan_steps(const Graph& run, const Tails& tails) {
  std::vector<Step> steps;
  steps.reserve(run.size());
  size_t chain_start = 0;
  for (size_t m = 0; m < run.size();) {
    const Node& node = *run[m];
    if (m == 0 || run[m - 1]->layer != node.layer) {
      chain_start = m;
    }
    size_t chain_end = chain_start;
    while (chain_end + 1 < run.size() && run[chain_end + 1]->layer == node.layer) {
      ++chain_end;
    }
    const auto tail = tails.find(run[chain_start].get());
    if (tail != tails.end() && m == chain_start + tail->second.first &&
        chain_end - chain_start + 1 == tail->second.length) {
      steps.push_back({m, chain_end, &tail->second.operation, node.layer.get()});
      m = chain_end + 1;
      continue;
    }
    steps.push_back({m, m, &node.operation, node.layer.get()});
    ++m;
  }
  return steps;
}

// The input slots of every node of a run list, made once per thread and
// empty between samples: a sample fills and drains them without allocating.
using Slots = std::vector<std::vector<std::shared_ptr<const Dense>>>;

Slots make_slots(const Routing& routing) {
  Slots slots(routing.slot_counts.size());
  for (size_t m = 0; m < slots.size(); ++m) {
    slots[m].resize(routing.slot_counts[m]);
  }
  return slots;
}

void drain(std::vector<std::shared_ptr<const Dense>>* slot) {
  for (auto& input : *slot) {
    input.reset();
  }
}

// One sample through the run list. A step's inputs are let go as soon as it
// ran, so that their storage serves the next steps.
std::shared_ptr<const Dense> run_sample(const std::vector<Step>& steps, const Routing& routing,
                                        const std::shared_ptr<const Tensor>& input, Slots* slots) {
  std::shared_ptr<const Dense> current = Tensor::ensure_dense(input);
  if (!current) {
    throw std::invalid_argument("A sample input is missing or is not a dense or sparse tensor.");
  }
  struct Drain {
    Slots* slots;
    // Nothing stays behind for the next sample, even after a failure.
    ~Drain() {
      for (auto& slot : *slots) {
        drain(&slot);
      }
    }
  } drain_all{slots};
  for (const auto& [node, slot] : routing.entries[0]) {
    (*slots)[node][slot] = current;
  }
  for (const Step& step : steps) {
    current = run_operation(*step.operation, *step.layer, (*slots)[step.first]);
    drain(&(*slots)[step.first]);
    for (const auto& [node, slot] : routing.entries[step.last + 1]) {
      (*slots)[node][slot] = current;
    }
  }
  return current;
}

// Layers whose operations keep a state from one sample to the next: their
// samples are steps of one stream, taken one after the other in order.
bool keeps_state(const Layer& layer) {
  const LayerType type = layer.params()->layer_type();
  return type == LayerType::BufferTempConv || type == LayerType::DepthwiseBufferTempConv ||
         type == LayerType::StatefulRecurrent;
}

bool runs_in_order(const Graph& run) {
  return std::any_of(run.begin(), run.end(),
                     [](const std::shared_ptr<Node>& node) { return keeps_state(*node->layer); });
}

int label_of(const std::vector<int>& labels, size_t sample) {
  if (labels.empty()) {
    return -1;
  }
  return labels.size() == 1 ? labels[0] : labels[sample];
}

}  // namespace

void add_subgraph(Graph* graph, Graph subgraph) {
  graph->insert(graph->end(), std::make_move_iterator(subgraph.begin()), std::make_move_iterator(subgraph.end()));
}

LearningOperation get_layer_learning(Layer* layer, uint8_t* selection_offset) {
  if (!layer->can_learn()) {
    return {};
  }
  return [layer, selection_offset](std::shared_ptr<const Dense> input, const Dense& potentials, int label) {
    learn::learn(std::move(input), potentials, layer, selection_offset, label);
  };
}

LayerSetup LayerSetup::standard() { return {get_layer_graph, get_layer_learning, get_fused_tail}; }

Sequence::Sequence(const std::vector<std::shared_ptr<Layer>>& layers, LayerSetup setup) : setup_(std::move(setup)) {
  passes_.push_back(std::make_shared<Pass>());
  add(layers);
}

Sequence::~Sequence() {
  learning_operation_ = nullptr;
  tails_.clear();
  last_layer_nodes_.clear();
  nodes_.clear();
  passes_.clear();
}

std::string Sequence::name() const {
  const auto& layers = passes_.front()->layers;
  return sequence_name("SW/", layers.front()->get_name(), layers.back()->get_name(), layers.size());
}

void Sequence::add(const std::vector<std::shared_ptr<Layer>>& layers) {
  if (layers.empty()) {
    throw std::invalid_argument("A software sequence needs at least one layer.");
  }
  auto& pass_layers = passes_.front()->layers;
  pass_layers.insert(pass_layers.end(), layers.begin(), layers.end());
  add_subgraph(&nodes_, std::move(last_layer_nodes_));
  last_layer_nodes_.clear();
  for (size_t i = 0; i + 1 < layers.size(); ++i) {
    add_subgraph(&nodes_, layer_nodes(layers[i]));
  }
  last_layer_nodes_ = layer_nodes(layers.back());
  learning_operation_ = setup_.learning(layers.back().get(), &selection_offset_);
}

Graph Sequence::layer_nodes(const std::shared_ptr<Layer>& layer) {
  Graph chain = setup_.graph(layer);
  if (setup_.fused && !chain.empty()) {
    FusedTail tail = setup_.fused(layer, chain);
    if (tail.operation && tail.first < chain.size() && tail.length == chain.size()) {
      tails_[chain.front().get()] = std::move(tail);
    }
  }
  return chain;
}

void Sequence::check_can_learn(size_t samples, const std::vector<int>& labels) const {
  const Layer& last = *passes_.front()->layers.back();
  if (!learning_operation_ || last_layer_nodes_.empty()) {
    throw std::runtime_error("The layer " + last.get_name() +
                             " cannot learn: only a layer compiled for learning can be fitted.");
  }
  if (labels.size() > 1 && labels.size() != samples) {
    throw std::invalid_argument("Number of input labels must match number of inputs: " + std::to_string(samples) +
                                ".");
  }
}

std::vector<std::shared_ptr<const Tensor>> Sequence::forward_samples(
    const std::vector<std::shared_ptr<const Tensor>>& inputs, const std::vector<int>* labels) {
  if (labels) {
    check_can_learn(inputs.size(), *labels);
  }
  if (inputs.empty()) {
    return {};
  }
  Graph run = nodes_;
  if (!labels) {
    add_subgraph(&run, last_layer_nodes_);
  }
  Results results(inputs.size());
  if (!run.empty()) {
    run_samples(run, inputs, &results);
  }
  if (labels) {
    learn_samples(inputs, *labels, !run.empty(), &results);
  } else if (run.empty()) {
    // Nothing to compute (only InputData layers): the inputs go through.
    for (size_t i = 0; i < inputs.size(); ++i) {
      results[i] = Tensor::ensure_dense(inputs[i]);
    }
  }
  return {results.begin(), results.end()};
}

void Sequence::run_samples(const Graph& run, const std::vector<std::shared_ptr<const Tensor>>& inputs,
                           Results* results) const {
  const Routing routing = build_routing(run);
  const std::vector<Step> steps = plan_steps(run, tails_);
  const size_t count = inputs.size();
  // A sample's failure is kept and rethrown once the batch is done.
  std::vector<std::exception_ptr> errors(count);
  const size_t available = runs_in_order(run) ? 1 : static_cast<size_t>(std::max(1, omp_get_max_threads()));
  const int threads = static_cast<int>(std::min(available, count));
  // Nothing writes into a layer while the samples run (learning comes after,
  // outside the run): the kernels check their packed weights once per run.
  const ops::UnchangedWeights unchanged;
  // Samples are taken in increasing order, so when one fails every lower
  // sample has been taken and runs to its end: the lowest failure is among
  // those kept.
  std::atomic<bool> failed{false};
  run_batch(count, threads, [&](BatchIndices& indices) {
    // Each thread's samples share its working buffers; without them (no
    // memory for the scope) they run all the same.
    std::optional<ReuseScope> reuse;
    try {
      reuse.emplace();
    } catch (...) {
    }
    const ops::UnchangedWeights::Entry inside(unchanged);
    Slots slots;
    size_t i = 0;
    while (!failed.load(std::memory_order_relaxed) && indices.next(&i)) {
      try {
        if (slots.empty()) {
          slots = make_slots(routing);
        }
        (*results)[i] = run_sample(steps, routing, inputs[i], &slots);
      } catch (...) {
        errors[i] = std::current_exception();
        failed.store(true, std::memory_order_relaxed);
      }
    }
  });
  for (const auto& error : errors) {
    if (error) {
      std::rethrow_exception(error);
    }
  }
}

void Sequence::learn_samples(const std::vector<std::shared_ptr<const Tensor>>& inputs, const std::vector<int>& labels,
                             bool ran_before, Results* results) {
  const Node& main = *last_layer_nodes_.front();
  for (size_t i = 0; i < inputs.size(); ++i) {
    std::shared_ptr<const Dense> z = ran_before ? (*results)[i] : Tensor::ensure_dense(inputs[i]);
    if (!z) {
      throw std::invalid_argument("A sample input is missing or is not a dense or sparse tensor.");
    }
    std::shared_ptr<const Dense> output = run_node(main, {z});
    learning_operation_(z, *output, label_of(labels, i));
    // The rest of the layer's chain (its activation) sees the potentials.
    for (size_t m = 1; m < last_layer_nodes_.size(); ++m) {
      output = run_node(*last_layer_nodes_[m], {output});
    }
    (*results)[i] = std::move(output);
  }
}

}  // namespace sw
}  // namespace lumeq
