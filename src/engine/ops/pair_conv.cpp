#include "engine/ops/pair_conv.h"

#include <cpuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "engine/ops/depthwise_impl.h"

namespace lumeq {
namespace ops {
namespace pair_conv {
namespace {

// Linux hands a process the tile data state only when asked (5.16 and
// later); a refusal (older kernel, seccomp, a hypervisor without it) leaves
// the tiles unused.
bool tile_state_granted() {
  constexpr long kRequestPermission = 0x1023;  // ARCH_REQ_XCOMP_PERM
  constexpr long kTileData = 18;               // XFEATURE_XTILEDATA
  return syscall(SYS_arch_prctl, kRequestPermission, kTileData) == 0;
}

// Read from CPUID (leaf 7, EDX bits 24 and 25) rather than through
// __builtin_cpu_supports, whose AMX names not every compiler knows.
bool cpu_has_int8_tiles() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
  constexpr unsigned kAmxTile = 1u << 24, kAmxInt8 = 1u << 25;
  return (edx & (kAmxTile | kAmxInt8)) == (kAmxTile | kAmxInt8);
}

// The widest instruction set of this processor, -1 until detected. Kept
// without a lock (as a static's guard is), which a thread could hold at a
// fork for good: threads that find it unset each detect the same value.
std::atomic<int> widest_isa{-1};

std::atomic<int>& isa_limit_slot() {
  static std::atomic<int> limit{static_cast<int>(kDefaultIsaLimit)};
  return limit;
}

// One lane: the portable form of the depthwise body.
struct Scalar {
  using Reg = uint32_t;
  static constexpr int kLanes = 1;
  static Reg zero() { return 0; }
  static Reg load_input(const uint8_t* p) { return *p; }
  static Reg load_input(const int32_t* p) { return static_cast<uint32_t>(*p); }
  static Reg load_out(const int32_t* p) { return static_cast<uint32_t>(*p); }
  static Reg mul_add(Reg acc, Reg a, Reg b) { return acc + a * b; }
  static constexpr bool kFolds = false;  // the sink post-processes
  static constexpr int kDepthwiseBlocks = 4;
  static constexpr int kDepthwiseRun = 4;
  static constexpr bool kDepthwiseRowsRolled = false;
  static constexpr bool kQuadTaps = false;  // no dot product of four bytes
  // b holds the weight in its low half.
  static Reg madd_halves(Reg acc, Reg a, Reg b) {
    return acc + a * static_cast<uint32_t>(int32_t{static_cast<int16_t>(b)});
  }
  static void store_out(int32_t* p, Reg v) { *p = static_cast<int32_t>(v); }
  static Reg max_unsigned(Reg a, Reg b) { return a > b ? a : b; }
  static bool all_at_most(Reg v, uint32_t bound) { return v <= bound; }
  // The four values as bytes, when each lies in [0, 255].
  static void store_bytes(uint8_t* p, Reg a, Reg b, Reg c, Reg d) {
    p[0] = static_cast<uint8_t>(a);
    p[1] = static_cast<uint8_t>(b);
    p[2] = static_cast<uint8_t>(c);
    p[3] = static_cast<uint8_t>(d);
  }
};

}  // namespace

CpuFeatures detect_cpu_features() {
  __builtin_cpu_init();
  CpuFeatures features;
  features.avx2 = __builtin_cpu_supports("avx2");
  features.avx512_vnni = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                         __builtin_cpu_supports("avx512vnni");
  features.amx_int8 = features.avx512_vnni && cpu_has_int8_tiles() && tile_state_granted();
  return features;
}

Isa choose_isa(const CpuFeatures& features, Isa limit) {
  const Isa widest = features.amx_int8      ? Isa::amx
                     : features.avx512_vnni ? Isa::avx512_vnni
                     : features.avx2        ? Isa::avx2
                                            : Isa::scalar;
  return std::min(widest, limit);
}

Isa active_isa() {
  int widest = widest_isa.load(std::memory_order_relaxed);
  if (widest < 0) {
    widest = static_cast<int>(choose_isa(detect_cpu_features(), Isa::amx));
    widest_isa.store(widest, std::memory_order_relaxed);
  }
  return std::min(static_cast<Isa>(widest), isa_limit());
}

void set_isa_limit(Isa limit) { isa_limit_slot().store(static_cast<int>(limit)); }

Isa isa_limit() { return static_cast<Isa>(isa_limit_slot().load(std::memory_order_relaxed)); }

void run(const Job& job) {
  switch (active_isa()) {
    case Isa::amx:
    case Isa::avx512_vnni: run_avx512_vnni(job); break;
    case Isa::avx2: run_avx2(job); break;
    case Isa::scalar: run_scalar(job); break;
  }
}

void depthwise(const DepthwiseJob& job) {
  switch (active_isa()) {
    case Isa::amx:
    case Isa::avx512_vnni: depthwise_avx512(job); break;
    case Isa::avx2: depthwise_avx2(job); break;
    case Isa::scalar: depthwise_scalar(job); break;
  }
}

void depthwise_scalar(const DepthwiseJob& job) { depthwise_all<Scalar>(job); }

namespace {

template <class Value, class Weight>
void run_portable(const BasicJob<Value, Weight>& job) {
  constexpr int G = BasicJob<Value, Weight>::kGroup;
  const int64_t pixel_stride = int64_t{job.step_y} * job.channels;
  const int64_t filter_row = int64_t{job.filters_padded} * G;
  for (int32_t ox = 0; ox < job.out_width; ++ox) {
    int32_t* out_column =
        job.sink != nullptr ? job.out : job.out + int64_t{ox} * job.out_height * job.filter_count;
    for (int32_t oy = 0; oy < job.out_height; ++oy) {
      const Value* origin =
          job.image + int64_t{job.step_x} * ox * job.column_stride + oy * pixel_stride;
      int32_t* out = out_column + int64_t{oy} * job.filter_count;
      for (int32_t f = 0; f < job.filter_count; ++f) {
        uint32_t sum = job.accumulate        ? static_cast<uint32_t>(out[f])
                       : job.bias != nullptr ? static_cast<uint32_t>(job.bias[f])
                                             : 0u;
        for (int32_t kx = 0; kx < job.kernel_x; ++kx) {
          const Value* column = origin + kx * job.column_stride;
          const Weight* w = job.filters + int64_t{kx} * job.groups_per_column * filter_row + G * f;
          for (int32_t j = 0; j < job.groups_per_column; ++j, w += filter_row) {
            for (int i = 0; i < G; ++i) {
              sum += static_cast<uint32_t>(int32_t{column[G * j + i]} * int32_t{w[i]});
            }
          }
        }
        out[f] = static_cast<int32_t>(sum);
      }
    }
    if (job.sink != nullptr) job.sink->take(ox, out_column);
  }
}

}  // namespace

void run_scalar(const Job& job) { run_portable(job); }
void run_scalar(const QuadJob& job) { run_portable(job); }

int quad_value_limit(Isa isa) { return isa == Isa::avx2 ? 127 : 255; }

int32_t sum_groups_for(int largest) {
  int32_t groups = 1;
  while (groups < 8 && int64_t{2 * groups} * 2 * 128 * largest < 32768) groups *= 2;
  return groups;
}

void run(const QuadJob& job, Isa isa) {
  switch (isa) {
    case Isa::amx: run_amx(job); break;
    case Isa::avx512_vnni: run_avx512_vnni(job); break;
    case Isa::avx2: run_avx2(job); break;
    case Isa::scalar: run_scalar(job); break;
  }
}

}  // namespace pair_conv
}  // namespace ops
}  // namespace lumeq
