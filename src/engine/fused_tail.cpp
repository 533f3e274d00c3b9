#include "engine/fused_tail.h"

#include <optional>
#include <utility>
#include <vector>

#include "engine/op_inputs.h"
#include "engine/ops/epilogue.h"
#include "engine/ops/int_math.h"
#include "engine/ops/pack_cache.h"
#include "engine/ops/packed_weights.h"
#include "engine/ops/shift.h"
#include "engine/pooling_ops.h"
#include "engine/setup_convolutions.h"
#include "engine/setup_dense1d.h"
#include "layers/pooled_convolution.h"

namespace lumeq {
namespace sw {
namespace {

using Inputs = std::vector<std::shared_ptr<const Dense>>;

// Layer types whose chain ends in the bias addition and post-processing,
// with the position of the bias node in their chain, whether a max pooling
// node follows it when the layer pools, and the layer's kernel (the node
// before the bias), from which the tail starts. The convolutions
// post-process their columns as they write them, the matrix product its
// rows, the transposed convolutions their whole result in one pass with
// their saturation. The int32 accumulators of the convolutions never leave
// the cache, and a max pooling pools them there, before the
// post-processing, which then runs on the pooled maxima only. That is exact:
// every step (the bias and its saturation, the ReLU, the rescale with its
// unsigned scales) is non-decreasing per channel, so the maximum of the
// processed values is the processed maximum; the pooling's own saturation
// to the sums' width changes no biased sum; and padding, which contributes
// nothing, is the same before and after. A window holding no pixel would
// keep the pooling's fill value, which the steps do not map alike: such
// geometries keep the nodes.
struct TailRow {
  LayerType type;
  size_t bias_node;
  bool pools;
  KernelCall (*kernel)(const Layer&);
};

const TailRow kTailRows[] = {
    {LayerType::Conv2D, 2, true, conv2d_kernel},
    {LayerType::DepthwiseConv2D, 2, true, depthwise_conv2d_kernel},
    {LayerType::Conv2DTranspose, 2, false, conv2d_transpose_kernel},
    {LayerType::DepthwiseConv2DTranspose, 2, false, depthwise_conv2d_transpose_kernel},
    {LayerType::Dense1D, 3, false, dense1d_kernel},
};

const TailRow* find_tail_row(LayerType type) {
  for (const TailRow& row : kTailRows) {
    if (row.type == type) {
      return &row;
    }
  }
  return nullptr;
}

// What the tail's nodes do, fixed when the layer joined, as their set-ups
// fixed it: the ReLU reads its top and width once.
struct TailShape {
  bool max_pool = false;
  bool relu = false;
  bool rescale = false;
  int relu_bits = 0;
  // Set when the tail starts at the kernel, with the kernel's own width.
  KernelCall kernel;
  int kernel_bits = 32;
  // Set when that kernel pools: the pooling node's geometry and width, and
  // the kernel's output size (the pooled image).
  std::optional<PoolingCalculatedParams> pool;
  int pool_bits = 0;
  uint32_t image_width = 0, image_height = 0;
};

// The per-channel tables of one run, made from the layer's variables with
// the kernels the nodes call, so that they hold the values the nodes would
// use. The epilogue points into the tables: they stay where they are made.
struct Tables {
  int sum_bits = 0;
  std::shared_ptr<const Dense> bias, clip;
  std::optional<ops::detail::ChannelLanes> lanes;
  ops::Epilogue epilogue;
  TensorType out_type = TensorType::int32;
};

// False when the one pass cannot stand for the nodes.
bool make_tables(const TailShape& shape, uint32_t channels, const Layer& layer, Tables* tables) {
  const Variables& vars = layer.variables();
  const LayerParams& params = *layer.params();
  Tables& t = *tables;
  const std::shared_ptr<const Dense> bias = vars.get("bias");
  if (bias->dimensions() != Shape{channels}) {
    return false;  // a broadcast the pass does not do
  }
  const int sum_bits = params.get("post_op_buffer_bits");
  t.sum_bits = sum_bits;
  t.bias = ops::lshift(*int32_of(bias), *vars.get("bias_shift"), sum_bits);
  t.epilogue.channels = channels;
  t.epilogue.bias = t.bias->data<int32_t>();
  t.epilogue.sum_lo = static_cast<int32_t>(ops::detail::signed_min(sum_bits));
  t.epilogue.sum_hi = static_cast<int32_t>(ops::detail::signed_max(sum_bits));
  t.epilogue.acc_lo = static_cast<int32_t>(ops::detail::signed_min(shape.kernel_bits));
  t.epilogue.acc_hi = static_cast<int32_t>(ops::detail::signed_max(shape.kernel_bits));
  if (shape.relu) {
    t.clip = ops::lshift(*int32_of(vars.get("max_value")), *vars.get("max_value_shift"), shape.relu_bits);
    if (t.clip->size() < channels) {
      return false;
    }
    t.epilogue.clip = t.clip->data<int32_t>();
  }
  if (shape.rescale) {
    const int out_bits = params.get("output_bits");
    const int in_bits = params.has("post_op_buffer_bits") ? params.get("post_op_buffer_bits") : params.get("buffer_bits");
    if (in_bits > 32) {
      return false;  // products beyond 32-bit lanes
    }
    t.lanes.emplace(ops::detail::scale_out_lanes(*vars.get("output_scales"), *vars.get("output_shift"), out_bits,
                                                 in_bits, channels));
    t.epilogue.lanes = &*t.lanes;
    t.epilogue.blo = static_cast<int32_t>(ops::detail::signed_min(in_bits));
    t.epilogue.bhi = static_cast<int32_t>(ops::detail::signed_max(in_bits));
    t.out_type = ops::detail::scale_out_type(out_bits);
  }
  return true;
}

// The tail's nodes one after the other.
std::shared_ptr<const Dense> run_nodes(const std::vector<Operation>& ops, const Inputs& inputs, const Layer& layer) {
  std::shared_ptr<const Dense> current = input_slot(inputs, 0, layer);
  for (const Operation& op : ops) {
    current = op({current}, layer);
  }
  return current;
}

// The tail's passes, made from its tables once and kept while the layer's
// variables stay as they were: making the tables (shifted biases, ReLU tops,
// rescale lanes repeated over whole vectors) costs as much as the passes on
// a small layer.
struct TailPlan {
  TensorType out_type = TensorType::int32;
  int sum_bits = 0;
  std::optional<ops::EpiloguePlan> whole;      // the whole tail, pooling aside
  std::optional<ops::EpiloguePlan> bias_only;  // pooling: the bias, before it
  std::optional<ops::EpiloguePlan> rest;       // pooling: what follows it, if anything
};

// The plans of a tail: kept while the variables they were made from stay
// the same byte for byte (null where the one pass cannot stand for the
// nodes). A thread's later calls in the same run of unchanged weights take
// the plan it found from its run memo, without building and comparing the
// key.
struct PlanCache {
  ops::PackCache<std::shared_ptr<const TailPlan>> kept;
  const uint64_t id = ops::run_memo::new_owner();
};

std::shared_ptr<const TailPlan> make_plan(const TailShape& shape, uint32_t channels, const Layer& layer) {
  Tables tables;
  bool usable = false;
  try {
    usable = make_tables(shape, channels, layer, &tables);
  } catch (...) {
    // The nodes refuse it, with their own message.
  }
  if (!usable) {
    return nullptr;
  }
  auto plan = std::make_shared<TailPlan>();
  plan->out_type = tables.out_type;
  plan->sum_bits = tables.sum_bits;
  plan->whole.emplace(tables.epilogue);
  if (!shape.max_pool) {
    return plan;
  }
  // The pooling sits between the bias and the activation: the bias pass,
  // the pooling node itself, then the rest on its smaller output.
  ops::Epilogue bias_only = tables.epilogue;
  bias_only.clip = nullptr;
  bias_only.lanes = nullptr;
  plan->bias_only.emplace(bias_only);
  if (shape.relu || shape.rescale) {
    ops::Epilogue rest = tables.epilogue;
    rest.bias = nullptr;
    plan->rest.emplace(rest);
  }
  return plan;
}

// What a plan is made from besides the layer's fixed parameters: the
// channel count, and the type, size and bytes of every variable the tables
// read.
struct PlanKey {
  std::vector<int64_t> layout;
  std::vector<uint8_t> bytes;
};

PlanKey plan_key(const TailShape& shape, uint32_t channels, const Layer& layer) {
  const Variables& vars = layer.variables();
  std::vector<std::shared_ptr<const Dense>> sources = {vars.get("bias"), vars.get("bias_shift")};
  if (shape.relu) {
    sources.insert(sources.end(), {vars.get("max_value"), vars.get("max_value_shift")});
  }
  if (shape.rescale) {
    sources.insert(sources.end(), {vars.get("output_scales"), vars.get("output_shift")});
  }
  PlanKey key;
  key.layout.push_back(channels);
  for (const std::shared_ptr<const Dense>& source : sources) {
    const Tensor::Buffer& buffer = *source->buffer();
    const auto* first = reinterpret_cast<const uint8_t*>(buffer.data());
    key.layout.push_back(static_cast<int64_t>(source->type()));
    key.layout.push_back(static_cast<int64_t>(buffer.size()));
    key.bytes.insert(key.bytes.end(), first, first + buffer.size());
  }
  return key;
}

// The layer's plan for `channels` output channels, or null where the one
// pass cannot stand for the nodes.
std::shared_ptr<const TailPlan> plan_for(const TailShape& shape, PlanCache& cache, uint32_t channels,
                                         const Layer& layer) {
  if (const ops::RunMemo* memo = ops::run_memo::find(cache.id)) {
    if (memo->layout.size() == 1 && memo->layout[0] == channels) {
      return std::static_pointer_cast<const TailPlan>(memo->value);
    }
  }
  std::shared_ptr<const std::shared_ptr<const TailPlan>> held;
  try {
    PlanKey key = plan_key(shape, channels, layer);
    held = cache.kept.get(std::move(key.layout), key.bytes.data(), key.bytes.size(),
                          [&] { return make_plan(shape, channels, layer); });
  } catch (...) {
    // A variable the nodes would miss: their message.
  }
  if (!held) {
    return nullptr;  // not kept: the nodes run, and refuse
  }
  ops::run_memo::keep(cache.id, {{channels}, nullptr, 0, *held});
  return *held;
}

// The kernel writing the tail's results: null where it cannot.
std::shared_ptr<const Dense> run_kernel(const TailShape& shape, PlanCache& cache, const Inputs& inputs,
                                        const Layer& layer) {
  const std::shared_ptr<const Dense>& input = input_slot(inputs, 0, layer);
  uint32_t channels = 0;
  try {
    channels = layer.output_dimensions().back();
  } catch (...) {
    return nullptr;
  }
  const std::shared_ptr<const TailPlan> plan = plan_for(shape, cache, channels, layer);
  if (!plan || !plan->whole) {
    return nullptr;
  }
  ops::PostProcess post{&*plan->whole, plan->out_type, channels};
  std::optional<ops::MaxPoolGeometry> pool;
  if (shape.pool) {
    pool = max_pooling_geometry(layer, *shape.pool, shape.image_width, shape.image_height);
    if (!pool || !ops::windows_meet_image(*pool) || plan->sum_bits != shape.pool_bits || plan->sum_bits > 32) {
      return nullptr;
    }
    post.pool = &*pool;
  }
  return shape.kernel(*input, layer, &post);
}

std::shared_ptr<const Dense> run_tail(const TailShape& shape, const std::vector<Operation>& ops, PlanCache& cache,
                                      const Inputs& inputs, const Layer& layer) {
  if (shape.kernel) {
    std::shared_ptr<const Dense> result = run_kernel(shape, cache, inputs, layer);
    return result ? result : run_nodes(ops, inputs, layer);
  }
  const std::shared_ptr<const Dense>& accumulator = input_slot(inputs, 0, layer);
  if (accumulator->type() != TensorType::int32 || accumulator->layout() != Dense::Layout::RowMajor ||
      accumulator->dimensions().empty()) {
    return run_nodes(ops, inputs, layer);
  }
  const std::shared_ptr<const TailPlan> held = plan_for(shape, cache, accumulator->dimensions().back(), layer);
  if (!held) {
    return run_nodes(ops, inputs, layer);
  }
  const TailPlan& plan = *held;
  if (plan.whole) {
    return ops::post_processed(*accumulator, *plan.whole, plan.out_type);
  }
  const std::shared_ptr<const Dense> biased = ops::post_processed(*accumulator, *plan.bias_only, TensorType::int32);
  const std::shared_ptr<const Dense> pooled = ops[1]({biased}, layer);
  if (!plan.rest) {
    return pooled;
  }
  return ops::post_processed(*pooled, *plan.rest, plan.out_type);
}

}  // namespace

FusedTail get_fused_tail(const std::shared_ptr<Layer>& layer, const Graph& chain) {
  const TailRow* row = find_tail_row(layer->params()->layer_type());
  if (!row || layer->ip_version() != IpVersion::v2) {
    return {};
  }
  const Variables& vars = layer->variables();
  const LayerParams& params = *layer->params();
  TailShape shape;
  shape.max_pool = row->pools && layer->has_pooling(PoolType::Max);
  shape.relu = layer->has_activation(ActivationType::ReLU);
  shape.rescale = vars.has("output_scales");
  const bool other_activation = layer->has_activation() && !shape.relu;
  if (other_activation || vars.has("threshold") || layer->has_pooling(PoolType::Average)) {
    return {};
  }
  const size_t length = row->bias_node + 1 + shape.max_pool + shape.relu + shape.rescale;
  if (chain.size() != length) {
    return {};
  }
  if (shape.relu) {
    shape.relu_bits = params.get("post_op_buffer_bits");
    // Refused here when absent, as the ReLU node does; read when the plan is
    // made, as they are then.
    vars.get("max_value");
    vars.get("max_value_shift");
  }
  size_t first = row->bias_node;
  // A kernel width the kernel's node refuses stays its node's to refuse.
  const int kernel_bits = row->kernel ? params.get("buffer_bits") : 32;
  const auto* pooled = dynamic_cast<const PooledConvolutionLayer*>(layer.get());
  if (row->kernel && (!shape.max_pool || pooled) && kernel_bits >= 1 && kernel_bits <= 32) {
    shape.kernel = row->kernel(*layer);
    shape.kernel_bits = kernel_bits;
    first = shape.kernel ? first - 1 : first;
  }
  if (shape.kernel && shape.max_pool) {
    shape.pool = pooled->pool_calculated_params();
    shape.pool_bits = params.get("post_op_buffer_bits");
    shape.image_width = pooled->conv_calculated_params().output_width;
    shape.image_height = pooled->conv_calculated_params().output_height;
  }
  std::vector<Operation> ops;
  for (size_t i = first; i < chain.size(); ++i) {
    ops.push_back(chain[i]->operation);
  }
  FusedTail tail;
  tail.first = first;
  tail.length = length;
  tail.operation = [shape, ops = std::move(ops), cache = std::make_shared<PlanCache>()](
                       const Inputs& inputs, const Layer& owner) -> std::shared_ptr<const Dense> {
    return run_tail(shape, ops, *cache, inputs, owner);
  };
  return tail;
}

}  // namespace sw
}  // namespace lumeq
