// lumeq_onednn_bench: single-thread throughput (GMAC/s) of the CPU convolution
// kernels beside oneDNN's int8 convolution of the same shape (u8 source, s8
// weights, s32 result, no post-ops), each side capped to the same instruction
// set.
//
// oneDNN fixes its instruction set once per process, so the program runs
// itself once per side, with DNNL_MAX_CPU_ISA and OMP_NUM_THREADS=1 in the
// environment, and prints one table with the ratios:
//   lumeq_onednn_bench [--repeats N] [--block-ms M]
// `--side avx2|avx512|amx|best` runs one side and prints its raw lines.
//
// Inputs are 4-bit (0..15) unless the name says 8-bit (0..255): lumeq's
// kernels pick their form from the span of the input values. lumeq's kernels
// keep their packed weights between calls (a PackedWeights, as the engine's
// operations do), as oneDNN's primitive keeps its reordered weights.
//
// Each figure is the median of N blocks of calls lasting at least M ms; the
// two libraries' blocks alternate so that a change of machine load touches
// both alike. Before timing, every case checks that both libraries give the
// same result (they compute the same convolution: lumeq's x axis is oneDNN's
// h, lumeq's (W, H, C) layout is oneDNN's nhwc).
//
// lumeq's calls run as the samples of one batch predict do, inside one
// UnchangedWeights run: each kept layout is checked against its weights once
// per run, not once per call.
#include <omp.h>
#include <unistd.h>

#include <oneapi/dnnl/dnnl.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/ops/conv2d.h"
#include "engine/ops/input_conv2d.h"
#include "engine/ops/packed_weights.h"
#include "engine/ops/pair_conv.h"

namespace {

using lumeq::Dense;
using lumeq::Shape;
using lumeq::TensorType;
using lumeq::ops::pair_conv::Isa;

enum class Kernel { conv2d_v2, depthwise_int32, depthwise_uint8, input_conv2d };

struct Problem {
  const char* name;
  Kernel kernel;
  int width, height, channels, filters, size, stride;
  int pad, pad_end;  // padding before and after, on both axes
  int max_value;                                            // inputs in [0, max_value]
  double zero_fraction;
  int out(int extent) const { return (extent + pad + pad_end - size) / stride + 1; }
  bool depthwise() const { return kernel == Kernel::depthwise_int32 || kernel == Kernel::depthwise_uint8; }
  double macs() const {
    const double per_output = double(size) * size * (depthwise() ? 1 : channels);
    return double(out(width)) * out(height) * (depthwise() ? channels : filters) * per_output;
  }
};

const Problem kProblems[] = {
    {"conv2d_v2 56x56x64->64 3x3", Kernel::conv2d_v2, 56, 56, 64, 64, 3, 1, 1, 1, 15, 0.0},
    {"conv2d_v2 56x56x64->64 3x3 50%0", Kernel::conv2d_v2, 56, 56, 64, 64, 3, 1, 1, 1, 15, 0.5},
    {"conv2d_v2 56x56x64->64 3x3 8-bit", Kernel::conv2d_v2, 56, 56, 64, 64, 3, 1, 1, 1, 255, 0.0},
    {"depthwise 112x112x32 3x3 int32", Kernel::depthwise_int32, 112, 112, 32, 32, 3, 1, 1, 1, 15, 0.0},
    {"depthwise 112x112x32 3x3 uint8", Kernel::depthwise_uint8, 112, 112, 32, 32, 3, 1, 1, 1, 15, 0.0},
    {"input_conv2d 224x224x3->32 s2", Kernel::input_conv2d, 224, 224, 3, 32, 3, 2, 0, 1, 255, 0.0},
    {"input_conv2d 96x96x3->32 s2", Kernel::input_conv2d, 96, 96, 3, 32, 3, 2, 0, 1, 255, 0.0},
    // The deep layers of a small network: small images, many channels.
    {"conv2d_v2 1x1x512->512 1x1", Kernel::conv2d_v2, 1, 1, 512, 512, 1, 1, 0, 0, 15, 0.0},
    {"conv2d_v2 6x6x256->512 1x1", Kernel::conv2d_v2, 6, 6, 256, 512, 1, 1, 0, 0, 15, 0.0},
    {"depthwise 12x12x256 3x3 int32", Kernel::depthwise_int32, 12, 12, 256, 256, 3, 1, 1, 1, 15, 0.0},
    {"depthwise 48x48x32 3x3 s2 int32", Kernel::depthwise_int32, 48, 48, 32, 32, 3, 2, 0, 1, 15, 0.0},
};

// The operands, as plain arrays: input[x][y][c] and logical weights
// [kx][ky][c][f] (depthwise: f = 0 and one filter per channel).
struct Operands {
  std::vector<uint8_t> input;
  std::vector<int8_t> weights;
};

Operands make_operands(const Problem& p, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> value(1, p.max_value);
  std::uniform_int_distribution<int> weight(-128, 127);
  std::bernoulli_distribution zero(p.zero_fraction);
  Operands o;
  o.input.resize(size_t(p.width) * p.height * p.channels);
  for (auto& v : o.input) v = zero(rng) ? 0 : static_cast<uint8_t>(value(rng));
  const int f = p.depthwise() ? 1 : p.filters;
  o.weights.resize(size_t(p.size) * p.size * p.channels * f);
  for (auto& w : o.weights) w = static_cast<int8_t>(weight(rng));
  return o;
}

// One library's convolution of a problem: `run` computes into `result()`.
struct Runner {
  std::function<void()> run;
  std::function<const int32_t*()> result;
};

Runner lumeq_runner(const Problem& p, const Operands& o) {
  const uint32_t ow = p.out(p.width), oh = p.out(p.height);
  const Shape image{uint32_t(p.width), uint32_t(p.height), uint32_t(p.channels)};
  std::shared_ptr<Dense> input;
  if (p.kernel == Kernel::conv2d_v2 || p.kernel == Kernel::depthwise_int32) {
    input = Dense::create(TensorType::int32, image, Dense::Layout::RowMajor);
    std::copy(o.input.begin(), o.input.end(), input->data<int32_t>());
  } else {
    input = Dense::copy(reinterpret_cast<const char*>(o.input.data()), o.input.size(),
                        TensorType::uint8, image, Dense::Layout::RowMajor);
  }
  const Shape wshape = p.depthwise()
                           ? Shape{uint32_t(p.size), uint32_t(p.size), uint32_t(p.channels)}
                           : Shape{uint32_t(p.size), uint32_t(p.size), uint32_t(p.channels),
                                   uint32_t(p.filters)};
  std::shared_ptr<Dense> weights = Dense::copy(reinterpret_cast<const char*>(o.weights.data()), o.weights.size(),
                             TensorType::int8, wshape, Dense::Layout::RowMajor);
  auto out = std::make_shared<std::shared_ptr<Dense>>();
  auto packs = std::make_shared<lumeq::ops::PackedWeights>();
  Runner r;
  r.result = [out] { return (*out)->data<int32_t>(); };
  switch (p.kernel) {
    case Kernel::conv2d_v2:
      r.run = [=] { *out = lumeq::ops::conv2d_v2(*input, p.stride, p.stride, p.pad, p.pad, ow, oh, *weights, 32,
                                            packs.get()); };
      break;
    case Kernel::depthwise_int32:
    case Kernel::depthwise_uint8:
      r.run = [=] { *out = lumeq::ops::depthwise_conv2d(*input, p.stride, p.stride, p.pad, p.pad, ow, oh, *weights,
                                                   packs.get()); };
      break;
    case Kernel::input_conv2d: {
      std::shared_ptr<Dense> filters = lumeq::ops::linearize_filters(*weights);
      std::shared_ptr<Dense> padding = Dense::create(TensorType::uint8, Shape{uint32_t(p.channels)}, Dense::Layout::RowMajor);
      r.run = [=] {
        *out = lumeq::ops::input_conv2d(*input, *padding, p.stride, p.stride, p.pad, p.pad_end,
                                        p.pad, p.pad_end, ow, oh, p.size, p.size, *filters, packs.get());
      };
      break;
    }
  }
  return r;
}

// oneDNN's primitive, its weights reordered once into its preferred layout;
// source and result nhwc. The event-driven kernels apply the stored weights
// rotated by 180 degrees, the input convolution does not.
struct OneDnn {
  dnnl::engine engine{dnnl::engine::kind::cpu, 0};
  dnnl::stream stream{engine};
  dnnl::convolution_forward conv;
  dnnl::memory src, weights, dst;
  std::string impl;

  OneDnn(const Problem& p, const Operands& o) {
    using dt = dnnl::memory::data_type;
    using tag = dnnl::memory::format_tag;
    const dnnl::memory::dim n = p.size, groups = p.depthwise() ? p.channels : 1;
    const dnnl::memory::dim oc = p.depthwise() ? p.channels : p.filters;
    const dnnl::memory::desc src_md({1, p.channels, p.width, p.height}, dt::u8, tag::nhwc);
    const dnnl::memory::desc dst_md({1, oc, p.out(p.width), p.out(p.height)}, dt::s32, tag::nhwc);
    const dnnl::memory::dims wdims = p.depthwise() ? dnnl::memory::dims{groups, 1, 1, n, n}
                                                   : dnnl::memory::dims{oc, p.channels, n, n};
    const dnnl::memory::desc user_w_md(wdims, dt::s8, p.depthwise() ? tag::goihw : tag::oihw);
    const dnnl::memory::desc any_w_md(wdims, dt::s8, tag::any);
    const dnnl::convolution_forward::desc desc(
        dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct, src_md, any_w_md,
        dst_md, {p.stride, p.stride}, {p.pad, p.pad}, {p.pad_end, p.pad_end});
    const dnnl::convolution_forward::primitive_desc pd(desc, engine);
    impl = pd.impl_info_str();
    conv = dnnl::convolution_forward(pd);
    src = dnnl::memory(src_md, engine);
    std::memcpy(src.get_data_handle(), o.input.data(), o.input.size());
    dst = dnnl::memory(dst_md, engine);
    dnnl::memory user_w(user_w_md, engine);
    int8_t* w = static_cast<int8_t*>(user_w.get_data_handle());
    const bool rotate = p.kernel != Kernel::input_conv2d;
    const int filters = p.depthwise() ? 1 : p.filters;
    for (int f = 0; f < oc; ++f)
      for (int c = 0; c < (p.depthwise() ? 1 : p.channels); ++c)
        for (int kh = 0; kh < n; ++kh)
          for (int kw = 0; kw < n; ++kw) {
            const int kx = rotate ? n - 1 - kh : kh, ky = rotate ? n - 1 - kw : kw;
            const int lc = p.depthwise() ? f : c, lf = p.depthwise() ? 0 : f;
            *w++ = o.weights[((size_t(kx) * n + ky) * p.channels + lc) * filters + lf];
          }
    weights = dnnl::memory(pd.weights_desc(), engine);
    dnnl::reorder(user_w, weights).execute(stream, user_w, weights);
    stream.wait();
  }

  Runner runner() {
    Runner r;
    r.run = [this] {
      conv.execute(stream, {{DNNL_ARG_SRC, src}, {DNNL_ARG_WEIGHTS, weights}, {DNNL_ARG_DST, dst}});
      stream.wait();
    };
    r.result = [this] { return static_cast<const int32_t*>(dst.get_data_handle()); };
    return r;
  }
};

double seconds_of(const std::function<void()>& call, int calls) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) call();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Calls per block so that one block lasts at least `block_seconds`.
int calls_per_block(const std::function<void()>& call, double block_seconds) {
  int calls = 1;
  while (seconds_of(call, calls) < block_seconds && calls < (1 << 20)) calls *= 2;
  return calls;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

const char* dnnl_isa_name(dnnl::cpu_isa isa) {
  switch (isa) {
    case dnnl::cpu_isa::avx2: return "avx2";
    case dnnl::cpu_isa::avx2_vnni: return "avx2_vnni";
    case dnnl::cpu_isa::avx512_core: return "avx512_core";
    case dnnl::cpu_isa::avx512_core_vnni: return "avx512_core_vnni";
    case dnnl::cpu_isa::avx512_core_bf16: return "avx512_core_bf16";
    case dnnl::cpu_isa::avx512_core_amx: return "avx512_core_amx";
    default: return "other";
  }
}

// One side: both libraries at one instruction set. Prints
//   isa <lumeq isa> <oneDNN isa>
//   case <index> <lumeq GMAC/s> <oneDNN GMAC/s> <identical 0|1> <oneDNN impl>
int run_side(const std::string& side, int repeats, double block_seconds) {
  omp_set_num_threads(1);
  const Isa isa = side == "avx2"     ? Isa::avx2
                  : side == "avx512" ? Isa::avx512_vnni
                  : side == "amx"    ? Isa::amx
                                     : lumeq::ops::pair_conv::kDefaultIsaLimit;  // "best": the engine's own choice
  lumeq::ops::pair_conv::set_isa_limit(isa);
  const lumeq::ops::UnchangedWeights batch;
  const lumeq::ops::UnchangedWeights::Entry inside(batch);
  if (side != "best" && lumeq::ops::pair_conv::active_isa() != isa) {
    std::printf("unavailable\n");
    return 0;
  }
  static const char* const kIsaNames[] = {"scalar", "avx2", "avx512_vnni", "amx"};
  std::printf("isa %s %s\n", kIsaNames[static_cast<int>(lumeq::ops::pair_conv::active_isa())],
              dnnl_isa_name(dnnl::get_effective_cpu_isa()));
  for (size_t i = 0; i < sizeof kProblems / sizeof kProblems[0]; ++i) {
    const Problem& p = kProblems[i];
    const Operands operands = make_operands(p, unsigned(i) + 1);
    Runner lumeq = lumeq_runner(p, operands);
    OneDnn dnn(p, operands);
    Runner onednn = dnn.runner();
    lumeq.run();
    onednn.run();
    const size_t outputs = size_t(p.out(p.width)) * p.out(p.height) * (p.depthwise() ? p.channels : p.filters);
    const bool identical = std::memcmp(lumeq.result(), onednn.result(), outputs * sizeof(int32_t)) == 0;
    const int lumeq_calls = calls_per_block(lumeq.run, block_seconds);
    const int onednn_calls = calls_per_block(onednn.run, block_seconds);
    // One untimed block each first: clocks and caches settle.
    seconds_of(lumeq.run, lumeq_calls);
    seconds_of(onednn.run, onednn_calls);
    std::vector<double> lumeq_rates, onednn_rates;
    for (int r = 0; r < repeats; ++r) {
      lumeq_rates.push_back(p.macs() * lumeq_calls / seconds_of(lumeq.run, lumeq_calls) * 1e-9);
      onednn_rates.push_back(p.macs() * onednn_calls / seconds_of(onednn.run, onednn_calls) * 1e-9);
    }
    std::printf("case %zu %.2f %.2f %d %s\n", i, median(lumeq_rates), median(onednn_rates),
                identical ? 1 : 0, dnn.impl.c_str());
    std::fflush(stdout);
  }
  return 0;
}

struct SideResult {
  bool available = false;
  std::string lumeq_isa, onednn_isa;
  std::map<size_t, double> lumeq, onednn;
  std::map<size_t, bool> identical;
  std::map<size_t, std::string> impl;
};

SideResult spawn_side(const std::string& exe, const std::string& side, const char* dnnl_isa,
                      int repeats, int block_ms) {
  std::ostringstream cmd;
  cmd << "env ";
  if (dnnl_isa != nullptr) {
    cmd << "DNNL_MAX_CPU_ISA=" << dnnl_isa;
  } else {
    cmd << "-u DNNL_MAX_CPU_ISA";
  }
  cmd << " OMP_NUM_THREADS=1";
  cmd << " '" << exe << "' --side " << side << " --repeats " << repeats << " --block-ms "
      << block_ms;
  SideResult result;
  FILE* pipe = popen(cmd.str().c_str(), "r");
  if (pipe == nullptr) return result;
  char line[1024];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::istringstream in(line);
    std::string word;
    in >> word;
    if (word == "isa") {
      result.available = true;
      in >> result.lumeq_isa >> result.onednn_isa;
    } else if (word == "case") {
      size_t i;
      double l, d;
      int same;
      std::string impl;
      in >> i >> l >> d >> same >> impl;
      result.lumeq[i] = l;
      result.onednn[i] = d;
      result.identical[i] = same != 0;
      result.impl[i] = impl;
    }
  }
  if (pclose(pipe) != 0) result.available = false;
  return result;
}

std::string figure(const SideResult& s, const std::map<size_t, double>& m, size_t i) {
  if (!s.available || m.count(i) == 0) return "-";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", m.at(i));
  return buf;
}

std::string ratio(const SideResult& a, const std::map<size_t, double>& num, const SideResult& b,
                  const std::map<size_t, double>& den, size_t i) {
  if (!a.available || !b.available || num.count(i) == 0 || den.count(i) == 0) return "-";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", num.at(i) / den.at(i));
  return buf;
}

int run_table(int repeats, int block_ms) {
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0 || std::memchr(exe, '\'', size_t(n)) != nullptr) {
    std::fprintf(stderr, "cannot locate this program to run its sides\n");
    return 1;
  }
  exe[n] = '\0';
  const SideResult avx2 = spawn_side(exe, "avx2", "AVX2", repeats, block_ms);
  const SideResult vnni = spawn_side(exe, "avx512", "AVX512_CORE_VNNI", repeats, block_ms);
  const SideResult amx = spawn_side(exe, "amx", "AVX512_CORE_AMX", repeats, block_ms);
  const SideResult best = spawn_side(exe, "best", nullptr, repeats, block_ms);
  std::printf("one thread, GMAC/s, median of %d blocks of >= %d ms\n", repeats, block_ms);
  std::printf("oneDNN instruction sets: capped %s / %s, best %s; lumeq best %s\n",
              avx2.onednn_isa.c_str(), vnni.onednn_isa.c_str(), best.onednn_isa.c_str(),
              best.lumeq_isa.c_str());
  if (!amx.available) std::printf("no AMX on this processor: the amx column is empty\n");
  std::printf("%-34s %9s %9s %9s %9s %9s | %8s %8s %8s %8s  %s\n", "kernel", "lq avx2", "lq best",
              "dnn avx2", "dnn vnni", "dnn best", "avx2", "vnni", "amx", "best",
              "same bits (avx2/vnni/best)");
  for (size_t i = 0; i < sizeof kProblems / sizeof kProblems[0]; ++i) {
    auto same = [&](const SideResult& s) {
      return !s.available ? "-" : s.identical.count(i) && s.identical.at(i) ? "yes" : "no";
    };
    std::printf("%-34s %9s %9s %9s %9s %9s | %8s %8s %8s %8s  %s/%s/%s\n", kProblems[i].name,
                figure(avx2, avx2.lumeq, i).c_str(), figure(best, best.lumeq, i).c_str(),
                figure(avx2, avx2.onednn, i).c_str(), figure(vnni, vnni.onednn, i).c_str(),
                figure(best, best.onednn, i).c_str(),
                ratio(avx2, avx2.lumeq, avx2, avx2.onednn, i).c_str(),
                ratio(vnni, vnni.lumeq, vnni, vnni.onednn, i).c_str(),
                ratio(amx, amx.lumeq, amx, amx.onednn, i).c_str(),
                ratio(best, best.lumeq, best, best.onednn, i).c_str(), same(avx2), same(vnni),
                same(best));
  }
  std::printf("ratios: lumeq / oneDNN at the same cap (avx2, vnni, amx) and lumeq best / oneDNN best\n");
  for (size_t i = 0; i < sizeof kProblems / sizeof kProblems[0]; ++i) {
    std::printf("oneDNN implementation %-34s %s | %s | %s\n", kProblems[i].name,
                avx2.impl.count(i) ? avx2.impl.at(i).c_str() : "-",
                vnni.impl.count(i) ? vnni.impl.at(i).c_str() : "-",
                best.impl.count(i) ? best.impl.at(i).c_str() : "-");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string side;
  int repeats = 9, block_ms = 50;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--side") {
      side = argv[i + 1];
    } else if (flag == "--repeats") {
      repeats = std::max(1, std::atoi(argv[i + 1]));
    } else if (flag == "--block-ms") {
      block_ms = std::max(1, std::atoi(argv[i + 1]));
    } else {
      std::fprintf(stderr, "usage: %s [--repeats N] [--block-ms M] [--side avx2|avx512|amx|best]\n", argv[0]);
      return 2;
    }
  }
  if (!side.empty()) return run_side(side, repeats, block_ms / 1000.0);
  return run_table(repeats, block_ms);
}
