// End-to-end CPU inference of a small dense model: InputData (8, 8, 16) ->
// Dense1D (256 units, ReLU, rescaled to 8 bits) -> Dense1D (10 units) ->
// Dequantizer, at batch 256, on one thread and on every core.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <map>
#include <memory>
#include <random>
#include <string>

#include "model/layer_impl.h"
#include "model/model.h"

namespace {

using namespace lumeq;

constexpr uint32_t kBatch = 256;

std::shared_ptr<Layer> make(LayerType type, const std::map<std::string, int>& params, const std::string& name) {
  const auto p = LayerParams::create(type, params);
  return Layer::create(p.get(), name);
}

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
  for (const auto& layer : {d1, d2}) {
    fill(*layer, "weights", -128, 127, gen);
    fill(*layer, "bias", -128, 127, gen);
    fill(*layer, "output_shift", -10, -6, gen);
  }
  return model;
}

void BM_DenseModelPredict(benchmark::State& state) {
  const int threads = state.range(0) ? static_cast<int>(state.range(0)) : omp_get_num_procs();
  std::mt19937 gen(17);
  auto model = dense_model(&gen);
  std::shared_ptr<Dense> inputs = Dense::create(TensorType::uint8, Shape{kBatch, 8, 8, 16}, Dense::Layout::RowMajor);
  std::uniform_int_distribution<int> dist(0, 255);
  for (uint64_t i = 0; i < inputs->size(); ++i) {
    inputs->data<uint8_t>()[i] = static_cast<uint8_t>(dist(gen));
  }
  omp_set_num_threads(threads);
  model->predict(inputs);  // maps the model once
  for (auto _ : state) {
    benchmark::DoNotOptimize(model->predict(inputs));
  }
  omp_set_num_threads(omp_get_num_procs());
  state.SetItemsProcessed(state.iterations() * int64_t{kBatch});  // samples
  state.counters["threads"] = threads;
}
// 0: every core.
BENCHMARK(BM_DenseModelPredict)->Arg(1)->Arg(0)->UseRealTime();

}  // namespace
