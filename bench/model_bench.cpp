// End-to-end CPU inference at batch 256, on one thread and on every core:
// a small dense model, InputData (8, 8, 16) -> Dense1D (256 units, ReLU,
// rescaled to 8 bits) -> Dense1D (10 units) -> Dequantizer; and a
// convolutional reference model, InputConv2D (64, 64, 3) -> Conv2D (max
// pooling) -> DepthwiseConv2D -> Conv2D 1x1 (max pooling) ->
// DepthwiseConv2D (stride 2) -> Dense1D -> Dequantizer; and a MobileNet-like
// model with 4-bit activations, Quantizer (96, 96, 3) -> Conv2D 3x3 stride 2
// (32) -> six DepthwiseConv2D 3x3 + Conv2D 1x1 pairs up to 512 channels ->
// Dense1D (10) -> Dequantizer, about 42 M multiply-adds per image (the model
// bench/onnx_compare.py races against onnxruntime); and the max-pooled
// layers of the convolutional model alone.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "model/layer_impl.h"
#include "model/model.h"

namespace {

using namespace lumeq;

// Each input batch has this many samples as its first dimension, and run_predict uses the same
// number to turn iterations into samples processed.
constexpr uint32_t kBatch = 256;

// Builds the layer's parameters from the key/value map and passes them by pointer to Layer::create
// under the given name.
std::shared_ptr<Layer> make(LayerType type, const std::map<std::string, int>& params, const std::string& name) {
  const auto p = LayerParams::create(type, params);
  return Layer::create(p.get(), name);
}

// Overwrites every element of the layer's named variable with uniform integers in [lo, hi]. It
// writes uint8 when the tensor is uint8 and int8 for any other type, so a shift range such as
// -10..-6 is stored as int8 bytes. The cast to LayerImpl is what exposes the variables.
void fill(Layer& layer, const std::string& name, int lo, int hi, std::mt19937* gen) {
  std::shared_ptr<Dense> t = static_cast<LayerImpl&>(layer).variables_impl().get(name);
  std::uniform_int_distribution<int> dist(lo, hi);
  for (uint64_t i = 0; i < t->size(); ++i) {
    const int v = dist(*gen);
    if (t->type() == TensorType::uint8) {
      t->data<uint8_t>()[i] = static_cast<uint8_t>(v);
    } else {
      t->data<int8_t>()[i] = static_cast<int8_t>(v);
    }
  }
}

// All random draws share one generator, so the benchmark's seed (17 here) fixes the weights first
// and then the input batch drawn after them.
std::unique_ptr<Model> dense_model(std::mt19937* gen) {
  auto model = Model::create();
  model->add(make(LayerType::InputData,
                  {{"input_bits", 8}, {"input_width", 8}, {"input_height", 8}, {"input_channels", 16},
                   {"input_signed", 0}},
                  "in"));
  auto d1 = make(LayerType::Dense1D, {{"units", 256}, {"activation", 1}, {"output_bits", 8}, {"buffer_bits", 32}},
                 "d1");
  auto d2 = make(LayerType::Dense1D, {{"units", 10}, {"activation", 0}, {"output_bits", 32}, {"buffer_bits", 32}},
                 "d2");
  model->add(d1);
  model->add(d2);
  model->add(make(LayerType::Dequantizer, {}, "deq"));
  // Only the two Dense1D layers are filled. InputData and Dequantizer are left with whatever their
  // variables hold.
  for (const auto& layer : {d1, d2}) {
    fill(*layer, "weights", -128, 127, gen);
    fill(*layer, "bias", -128, 127, gen);
    fill(*layer, "output_shift", -10, -6, gen);
  }
  return model;
}

// A pool_type of 0 sets pool_size and pool_stride to -1. Any other pool_type gives 2x2 pooling
// with stride 2. A filters value of 0 or less leaves the key out, which is how the depthwise
// layers below are built.
std::map<std::string, int> conv_params(int filters, int kernel, int stride, int pool_type) {
  std::map<std::string, int> p = {{"kernel_size", kernel},
                                  {"kernel_stride", stride},
                                  {"padding", 1},
                                  {"pool_type", pool_type},
                                  {"pool_size", pool_type ? 2 : -1},
                                  {"pool_stride", pool_type ? 2 : -1},
                                  {"activation", 1},
                                  {"output_bits", 8},
                                  {"buffer_bits", 32}};
  if (filters > 0) {
    p["filters"] = filters;
  }
  return p;
}

std::unique_ptr<Model> conv_model(std::mt19937* gen) {
  auto model = Model::create();
  // Starts from the shared convolution keys (16 filters, 3x3, stride 2, no pooling) and adds the
  // 64x64x3 input size. insert adds keys only if absent, and none of these overlap.
  auto input = conv_params(16, 3, 2, 0);
  input.insert({{"input_x", 64}, {"input_y", 64}, {"input_channels", 3}});
  const std::vector<std::shared_ptr<Layer>> layers = {
      make(LayerType::InputConv2D, input, "ic"),
      make(LayerType::Conv2D, conv_params(32, 3, 1, 1), "c1"),
      make(LayerType::DepthwiseConv2D, conv_params(0, 3, 1, 0), "dw1"),
      make(LayerType::Conv2D, conv_params(64, 1, 1, 1), "pw"),
      make(LayerType::DepthwiseConv2D, conv_params(0, 3, 2, 0), "dw2"),
      make(LayerType::Dense1D, {{"units", 10}, {"activation", 0}, {"output_bits", 32}, {"buffer_bits", 32}}, "d"),
      make(LayerType::Dequantizer, {}, "deq")};
  for (const auto& layer : layers) {
    model->add(layer);
    // Dequantizer is skipped because it is the one layer here that gets no weights. Every other
    // layer receives weights, bias and a shift in -12..-8.
    if (layer->params()->layer_type() == LayerType::Dequantizer) {
      continue;
    }
    fill(*layer, "weights", -128, 127, gen);
    fill(*layer, "bias", -128, 127, gen);
    fill(*layer, "output_shift", -12, -8, gen);
  }
  return model;
}

// The max-pooled layers of conv_model with its head: InputData (32, 32,
// 16) -> Conv2D 3x3 (32, max pooling 2x2) -> Conv2D 1x1 (64, max pooling
// 2x2) -> Dense1D (10) -> Dequantizer.
std::unique_ptr<Model> pooled_model(std::mt19937* gen) {
  auto model = Model::create();
  model->add(make(LayerType::InputData,
                  {{"input_bits", 8}, {"input_width", 32}, {"input_height", 32}, {"input_channels", 16},
                   {"input_signed", 0}},
                  "in"));
  // Dequantizer is added after this loop, so it is never passed to fill.
  for (const auto& layer :
       {make(LayerType::Conv2D, conv_params(32, 3, 1, 1), "c1"), make(LayerType::Conv2D, conv_params(64, 1, 1, 1), "pw"),
        make(LayerType::Dense1D, {{"units", 10}, {"activation", 0}, {"output_bits", 32}, {"buffer_bits", 32}}, "d")}) {
    model->add(layer);
    fill(*layer, "weights", -128, 127, gen);
    fill(*layer, "bias", -128, 127, gen);
    fill(*layer, "output_shift", -12, -8, gen);
  }
  model->add(make(LayerType::Dequantizer, {}, "deq"));
  return model;
}

// Takes the map by value and returns it with output_bits set to 4, which leaves the other
// convolution keys as conv_params made them.
std::map<std::string, int> four_bit(std::map<std::string, int> params) {
  params["output_bits"] = 4;
  return params;
}

std::unique_ptr<Model> mobile_model(std::mt19937* gen) {
  auto model = Model::create();
  std::vector<std::shared_ptr<Layer>> layers = {
      make(LayerType::Quantizer,
           {{"input_width", 96}, {"input_height", 96}, {"input_channels", 3}, {"output_bits", 8},
            {"output_signed", 0}, {"channels_first", 0}},
           "q"),
      make(LayerType::Conv2D, four_bit(conv_params(32, 3, 2, 0)), "conv")};
  // (stride of the depthwise layer, filters of the pointwise one)
  const std::pair<int, int> pairs[] = {{1, 64}, {2, 128}, {1, 128}, {2, 256}, {1, 256}, {2, 512}};
  int index = 0;
  // The index is incremented before use, so the six pairs are named dw1/pw1 through dw6/pw6.
  for (const auto& [stride, filters] : pairs) {
    const std::string n = std::to_string(++index);
    layers.push_back(make(LayerType::DepthwiseConv2D, four_bit(conv_params(0, 3, stride, 0)), "dw" + n));
    layers.push_back(make(LayerType::Conv2D, four_bit(conv_params(filters, 1, 1, 0)), "pw" + n));
  }
  layers.push_back(
      make(LayerType::Dense1D, {{"units", 10}, {"activation", 0}, {"output_bits", 32}, {"buffer_bits", 32}}, "d"));
  layers.push_back(make(LayerType::Dequantizer, {}, "deq"));
  for (const auto& layer : layers) {
    model->add(layer);
    const LayerType type = layer->params()->layer_type();
    // Quantizer and Dequantizer are the two layers left unfilled. Every convolution and the
    // Dense1D get weights, with shifts in -12..-9.
    if (type == LayerType::Dequantizer || type == LayerType::Quantizer) {
      continue;
    }
    fill(*layer, "weights", -128, 127, gen);
    fill(*layer, "bias", -128, 127, gen);
    fill(*layer, "output_shift", -12, -9, gen);
  }
  return model;
}

// Predicts the batch `inputs` with `threads` threads (0: every core).
void run_predict(benchmark::State& state, Model* model, const std::shared_ptr<Dense>& inputs) {
  // Argument 0 means omp_get_num_procs threads. For example, Arg(1) runs on one thread, and Arg(0)
  // on a 16-core machine runs on 16.
  const int threads = state.range(0) ? static_cast<int>(state.range(0)) : omp_get_num_procs();
  omp_set_num_threads(threads);
  // This first call sits outside the timed loop, so its one-time cost is not counted in any
  // iteration.
  model->predict(inputs);  // maps the model once
  for (auto _ : state) {
    benchmark::DoNotOptimize(model->predict(inputs));
  }
  // The thread count is set to every core, not to whatever it was before this call. The next
  // benchmark sets its own count anyway.
  omp_set_num_threads(omp_get_num_procs());
  // With 256 samples per call, 10 iterations count as 2560 items, so the reported items/s is
  // samples per second.
  state.SetItemsProcessed(state.iterations() * int64_t{kBatch});  // samples
  state.counters["threads"] = threads;
}

// Produces uint8 values drawn uniformly from 0..255. The shape's first dimension is the batch and
// the rest must match the model's input.
std::shared_ptr<Dense> random_batch(const Shape& shape, std::mt19937* gen) {
  std::shared_ptr<Dense> inputs = Dense::create(TensorType::uint8, shape, Dense::Layout::RowMajor);
  std::uniform_int_distribution<int> dist(0, 255);
  for (uint64_t i = 0; i < inputs->size(); ++i) {
    inputs->data<uint8_t>()[i] = static_cast<uint8_t>(dist(*gen));
  }
  return inputs;
}

// The model and batch are built before run_predict starts its loop, so their construction is not
// timed.
void BM_DenseModelPredict(benchmark::State& state) {
  std::mt19937 gen(17);
  auto model = dense_model(&gen);
  run_predict(state, model.get(), random_batch(Shape{kBatch, 8, 8, 16}, &gen));
}
// 0: every core.
BENCHMARK(BM_DenseModelPredict)->Arg(1)->Arg(0)->UseRealTime();

void BM_ConvModelPredict(benchmark::State& state) {
  std::mt19937 gen(19);
  auto model = conv_model(&gen);
  run_predict(state, model.get(), random_batch(Shape{kBatch, 64, 64, 3}, &gen));
}
// UseRealTime reports wall-clock time, which is what the all-core runs shorten. The figures are in
// milliseconds because each call runs a batch of 256 convolutional samples.
BENCHMARK(BM_ConvModelPredict)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_PooledModelPredict(benchmark::State& state) {
  std::mt19937 gen(29);
  // This benchmark uses its own seed (29), so its weights are independent of those drawn for the
  // full convolutional model.
  auto model = pooled_model(&gen);
  run_predict(state, model.get(), random_batch(Shape{kBatch, 32, 32, 16}, &gen));
}
BENCHMARK(BM_PooledModelPredict)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_MobileModelPredict(benchmark::State& state) {
  std::mt19937 gen(23);
  auto model = mobile_model(&gen);
  // The 96x96x3 batch matches the Quantizer's input_width, input_height and input_channels.
  std::shared_ptr<Dense> inputs = random_batch(Shape{kBatch, 96, 96, 3}, &gen);
  run_predict(state, model.get(), inputs);
}
BENCHMARK(BM_MobileModelPredict)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
