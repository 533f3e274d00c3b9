// The fixed cost of a call: single-sample predicts, where the locks, gate
// passes and checks that every call makes weigh most against the work.
//
//   predict_calls MODEL THREADS PREDICTS
//
// MODEL is "small", InputData (1, 1, 64) -> Dense1D (10 units) ->
// Dequantizer, or "mid", the quickstart CNN: Quantizer (32, 32, 3) ->
// Conv2D 3x3 stride 2 (16) -> DepthwiseConv2D 3x3 stride 2 -> Conv2D 3x3
// stride 2 (32) -> Dense1D (10) -> Dequantizer. Each of THREADS threads
// builds a model of its own (a model is used from one thread at a time),
// maps it with one predict, then all make PREDICTS predicts each of one
// sample. Prints the process's CPU time and the wall time of those
// predicts, per predict. Model building and mapping are outside the timed
// part, and PREDICTS 0 runs everything else: the system calls of the
// predicts are those of a run less those of a run with PREDICTS 0, but for
// the sched_yield calls of threads waiting to start (e.g. counted by
// `strace -f -c -e 'trace=!sched_yield'`).
//
// Only the library's public model headers are used, so that this file
// builds against an older library as well, for a side-by-side comparison:
//   c++ -O2 -std=c++17 -I<src> predict_calls.cpp -L<lib dir> -llumeq -pthread
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "model/dense.h"
#include "model/model.h"

namespace {

using namespace lumeq;

// Every element of variable `name` of `layer` set to `value`, or, with
// `spread`, to a fixed pattern within [value - spread, value + spread].
void set_variable(Layer& layer, const std::string& name, float value, int spread = 0) {
  const std::shared_ptr<const Dense> now = layer.variables().get(name);
  std::shared_ptr<Dense> fresh = Dense::create(now->type(), now->dimensions(), now->layout());
  for (uint64_t i = 0; i < fresh->size(); ++i) {
    const float v = spread ? value + static_cast<float>(static_cast<int>(i * 7919 % (2 * spread + 1)) - spread) : value;
    switch (fresh->type()) {
      case TensorType::float32:
        fresh->data<float>()[i] = v;
        break;
      case TensorType::int32:
        fresh->data<int32_t>()[i] = static_cast<int32_t>(v);
        break;
      case TensorType::int8:
        fresh->data<int8_t>()[i] = static_cast<int8_t>(v);
        break;
      case TensorType::uint8:
        fresh->data<uint8_t>()[i] = static_cast<uint8_t>(v);
        break;
      default:
        std::fprintf(stderr, "variable %s: unexpected type\n", name.c_str());
        std::exit(2);
    }
  }
  layer.variables().set(name, std::move(fresh));
}

std::shared_ptr<Layer> add(Model& model, LayerType type, const std::map<std::string, int>& params,
                           const std::string& name) {
  const auto p = LayerParams::create(type, params);
  std::shared_ptr<Layer> layer = Layer::create(p.get(), name);
  model.add(layer);
  return layer;
}

const std::map<std::string, int> kHead = {{"units", 10}, {"activation", 0}, {"output_bits", 32}, {"buffer_bits", 32}};

std::map<std::string, int> convolution(int filters, int stride) {
  std::map<std::string, int> p = {{"kernel_size", 3},  {"kernel_stride", stride}, {"padding", 1},
                                  {"pool_type", 0},    {"pool_size", -1},         {"pool_stride", -1},
                                  {"output_bits", 8},  {"buffer_bits", 32},       {"activation", 1}};
  if (filters) p["filters"] = filters;
  return p;
}

struct Built {
  std::unique_ptr<Model> model;
  std::shared_ptr<Dense> sample;
};

Built small_model() {
  Built b{Model::create(), Dense::create(TensorType::uint8, Shape{1, 1, 1, 64}, Dense::Layout::RowMajor)};
  add(*b.model,
      LayerType::InputData,
      {{"input_bits", 8}, {"input_width", 1}, {"input_height", 1}, {"input_channels", 64}, {"input_signed", 0}},
      "in");
  set_variable(*add(*b.model, LayerType::Dense1D, kHead, "dense"), "weights", 0, 64);
  add(*b.model, LayerType::Dequantizer, {}, "scores");
  for (uint64_t i = 0; i < b.sample->size(); ++i) b.sample->data<uint8_t>()[i] = static_cast<uint8_t>(i * 37);
  return b;
}

Built mid_model() {
  Built b{Model::create(), Dense::create(TensorType::float32, Shape{1, 32, 32, 3}, Dense::Layout::RowMajor)};
  auto quantize = add(*b.model,
                      LayerType::Quantizer,
                      {{"input_width", 32}, {"input_height", 32}, {"input_channels", 3}, {"output_bits", 8},
                       {"output_signed", 0}, {"channels_first", 0}},
                      "quantize");
  set_variable(*quantize, "scales", 255);
  for (const auto& layer : {add(*b.model, LayerType::Conv2D, convolution(16, 2), "conv1"),
                            add(*b.model, LayerType::DepthwiseConv2D, convolution(0, 2), "depthwise"),
                            add(*b.model, LayerType::Conv2D, convolution(32, 2), "conv2")}) {
    set_variable(*layer, "weights", 0, 63);
    set_variable(*layer, "output_shift", -8);
  }
  set_variable(*add(*b.model, LayerType::Dense1D, kHead, "classifier"), "weights", 0, 63);
  add(*b.model, LayerType::Dequantizer, {}, "scores");
  for (uint64_t i = 0; i < b.sample->size(); ++i) b.sample->data<float>()[i] = static_cast<float>(i % 97) / 97.0f;
  return b;
}

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || (std::strcmp(argv[1], "small") != 0 && std::strcmp(argv[1], "mid") != 0)) {
    std::fprintf(stderr, "usage: %s small|mid THREADS PREDICTS\n", argv[0]);
    return 2;
  }
  const bool small = std::strcmp(argv[1], "small") == 0;
  const int threads = std::atoi(argv[2]);
  const long predicts = std::atol(argv[3]);
  if (threads < 1 || predicts < 0) return 2;

  // The threads start their predicts together, once every model is built.
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      Built b = small ? small_model() : mid_model();
      b.model->predict(b.sample);  // maps the model
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      for (long i = 0; i < predicts; ++i) b.model->predict(b.sample);
    });
  }
  while (ready.load() < threads) std::this_thread::yield();
  const double cpu0 = cpu_seconds();
  const auto wall0 = std::chrono::steady_clock::now();
  go.store(true);
  for (std::thread& worker : workers) worker.join();
  const double cpu = cpu_seconds() - cpu0;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  const double total = static_cast<double>(predicts) * threads;
  std::printf("%s threads=%d predicts=%.0f cpu_ns_per_predict=%.1f wall_s=%.3f\n", argv[1], threads, total,
              total ? cpu / total * 1e9 : 0.0, wall);
  return 0;
}
