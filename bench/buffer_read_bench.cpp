// Reading model buffers: crafted buffers that FlatBuffers allows and the
// writer never makes (tests/model/crafted_buffers.h), a legitimate model
// of about 50 MB (InputData (1, 1, 4096) -> three Dense1D of 4096 units ->
// Dense1D (10) -> Dequantizer), and legitimate chains of a million tables
// and a quarter of that. Each read runs in a child process of its
// own, so that its peak memory is its own: the child resets its resident
// high-water mark, reads, and reports the time of the read and how far its
// resident memory rose ("peak_MiB"), beside the budget that layers of
// records sharing their parts and undeclared variables take from, 4 x the
// buffer + 1 MiB ("budget_MiB"), and the peak a read may take in all, 120 x
// the buffer + 2 MiB ("bound_MiB"). A read still running after 120 s is
// stopped and reported as an error.
//
// To compare two builds of the library, run this binary with each on the
// loader path in turn (LD_LIBRARY_PATH), alternating, with
// --benchmark_repetitions and the medians.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/bounded_read.h"
#include "model/concatenation_chain.h"
#include "model/crafted_buffers.h"
#include "model/model.h"

namespace {

using namespace lumeq;

std::unique_ptr<Model> read(const std::vector<uint8_t>& bytes) {
  return Model::from_buffer(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::shared_ptr<Layer> make(LayerType type, const std::map<std::string, int>& params, const std::string& name) {
  const auto p = LayerParams::create(type, params);
  return Layer::create(p.get(), name);
}

std::vector<uint8_t> legitimate_model() {
  auto model = Model::create();
  model->add(make(LayerType::InputData,
                  {{"input_bits", 8}, {"input_width", 1}, {"input_height", 1}, {"input_channels", 4096},
                   {"input_signed", 0}},
                  "in"));
  const std::map<std::string, int> dense = {{"activation", 1}, {"buffer_bits", 32}, {"output_bits", 8}};
  for (int i = 0; i < 3; ++i) {
    auto params = dense;
    params["units"] = 4096;
    model->add(make(LayerType::Dense1D, params, "dense" + std::to_string(i)));
  }
  auto last = dense;
  last["units"] = 10;
  last["activation"] = 0;
  last["output_bits"] = 32;
  model->add(make(LayerType::Dense1D, last, "classes"));
  model->add(make(LayerType::Dequantizer, {}, "out"));
  return model->to_buffer();
}

uint64_t status_kib(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string word;
  while (status >> word) {
    if (word == key) {
      uint64_t kib = 0;
      status >> kib;
      return kib;
    }
  }
  return 0;
}

struct ChildRead {
  double seconds;
  double cpu_seconds;
  double peak_mib;
  bool refused;
  bool finished;
};

// Reads `bytes` in a child process (see the top of this file).
ChildRead read_in_child(const std::vector<uint8_t>& bytes) {
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) {
    return {0, 0, 0, false, false};
  }
  const pid_t child = fork();
  if (child == 0) {
    close(pipe_ends[0]);
    alarm(120);
    crafted::ChainOptions dangling;
    dangling.dangling_end = true;
    for (const auto& warm_up : {crafted::chain(2), crafted::chain(2, dangling)}) {
      try {
        read(warm_up);
      } catch (const std::exception&) {
      }
    }
    // Free heap pages would be reused without counting as risen.
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    const uint64_t resident = status_kib("VmRSS:");
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = bounded_read::cpu_seconds();
    ChildRead result{0, 0, 0, false, true};
    try {
      read(bytes);
    } catch (const std::exception&) {
      result.refused = true;
    }
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.cpu_seconds = bounded_read::cpu_seconds() - cpu_start;
    result.peak_mib = static_cast<double>(status_kib("VmHWM:") - resident) / 1024;
    const ssize_t written = write(pipe_ends[1], &result, sizeof(result));
    _exit(written == sizeof(result) ? 0 : 1);
  }
  close(pipe_ends[1]);
  ChildRead result{0, 0, 0, false, false};
  const ssize_t got = ::read(pipe_ends[0], &result, sizeof(result));
  close(pipe_ends[0]);
  waitpid(child, nullptr, 0);
  if (got != sizeof(result)) {
    result.finished = false;
  }
  return result;
}

void BM_ReadBuffer(benchmark::State& state, const std::function<std::vector<uint8_t>()>& make_bytes) {
  const std::vector<uint8_t> bytes = make_bytes();
  for (auto _ : state) {
    const ChildRead result = read_in_child(bytes);
    if (!result.finished) {
      state.SkipWithError("not read within 120 s");
      break;
    }
    state.SetIterationTime(result.seconds);
    state.counters["peak_MiB"] = result.peak_mib;
    state.counters["cpu_ms"] = result.cpu_seconds * 1e3;
    state.counters["refused"] = result.refused ? 1 : 0;
  }
  state.counters["buffer_KiB"] = static_cast<double>(bytes.size()) / 1024;
  state.counters["budget_MiB"] = static_cast<double>(4 * bytes.size() + (1 << 20)) / (1 << 20);
  state.counters["bound_MiB"] = static_cast<double>(bounded_read::stated_peak(bytes.size())) / (1 << 20);
}

#define READ_BENCHMARK(name, ...)                                                            \
  BENCHMARK_CAPTURE(BM_ReadBuffer, name, [] { return __VA_ARGS__; }) /* NOLINT */            \
      ->UseManualTime()                                                                      \
      ->Iterations(1)                                                                        \
      ->Unit(benchmark::kMillisecond)

READ_BENCHMARK(chain_10000, crafted::chain(10000));
READ_BENCHMARK(chain_190000, crafted::chain(190000));
READ_BENCHMARK(tails_3000, crafted::chain_named_by_tails(3000));
READ_BENCHMARK(inbound_512KiB_x200000, crafted::inbound_listed(512 << 10, 200000));
READ_BENCHMARK(equal_names_20000x160003, crafted::overlapping_tensor_names(20000, 160003));
READ_BENCHMARK(equal_names_50000x400003, crafted::overlapping_tensor_names(50000, 400003));
READ_BENCHMARK(concatenations_fed_twice_30, crafted::doubling_concatenations(30));
READ_BENCHMARK(unnamed_after_their_default_names_12000, crafted::unnamed_after_their_default_names(12000, 8400000));
READ_BENCHMARK(parameters_one_key_256KiB_x100000, crafted::parameters_listing_one_entry(256 << 10, 100000));
READ_BENCHMARK(learning_one_key_256KiB_x100000, crafted::learning_listing_one_entry(256 << 10, 100000));
READ_BENCHMARK(parameter_keys_by_tails_4000, crafted::parameter_keys_named_by_tails(4000));
READ_BENCHMARK(records_sharing_inbounds_10000x100000,
               crafted::records_sharing_one_list(crafted::RecordList::Inbounds, 10000, 100000));
READ_BENCHMARK(records_sharing_inbounds_20000x200000,
               crafted::records_sharing_one_list(crafted::RecordList::Inbounds, 20000, 200000));
READ_BENCHMARK(conv2d_sharing_one_dictionary_40000,
               crafted::chain_sharing_one_dictionary(crafted::conv2d_chain(), 40000, 64));
READ_BENCHMARK(recurrent_sharing_one_dictionary_80000,
               crafted::chain_sharing_one_dictionary(crafted::recurrent_chain(), 80000, 0));
READ_BENCHMARK(recurrent_own_dictionaries_40000, [] {
  auto chain = crafted::recurrent_chain();
  chain.own_dictionaries = true;
  return crafted::chain_sharing_one_dictionary(chain, 40000, 0);
}());
READ_BENCHMARK(records_sharing_wta_groups_8000x300000, crafted::records_sharing_wta_groups(8000, 300000));
READ_BENCHMARK(records_sharing_wta_groups_32000x1200000, crafted::records_sharing_wta_groups(32000, 1200000));
READ_BENCHMARK(legitimate_50MB, legitimate_model());
READ_BENCHMARK(concatenations_62500, concatenation_chain(62500)->to_buffer());
READ_BENCHMARK(concatenations_250000, concatenation_chain(250000)->to_buffer());
// One table per 8 bytes, the most the verifier enters: refused after it.
READ_BENCHMARK(learning_tables_1000011_in_8MB, crafted::learning_tables_in(1000000, 8 * 1000011));
READ_BENCHMARK(learning_tables_4000011_in_32MB, crafted::learning_tables_in(4000000, 8 * 4000011));

}  // namespace
