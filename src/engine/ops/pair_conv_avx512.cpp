// AVX-512 VNNI variant of the pair convolution: one vpdpwssd per 32 products,
// one vpdpbusd per 64 in the byte form.
// This file is compiled with -mavx512f -mavx512bw -mavx512vnni and is only
// called after the processor was found to support them.
#include <immintrin.h>

#include "engine/ops/depthwise_impl.h"
#include "engine/ops/pair_conv_impl.h"

namespace {

struct Avx512Vnni {
  using Reg = __m512i;
  static constexpr int kLanes = 16;
  static constexpr int kAccumulators = 24;  // of 32 registers
  static Reg zero() { return _mm512_setzero_si512(); }
  static Reg load(const void* p) { return _mm512_loadu_si512(p); }
  static Reg broadcast(int32_t v) { return _mm512_set1_epi32(v); }
  static Reg madd(Reg acc, Reg a, Reg b) { return _mm512_dpwssd_epi32(acc, a, b); }
  static Reg madd_quad(Reg acc, Reg a, Reg b) { return _mm512_dpbusd_epi32(acc, a, b); }
  static __mmask16 mask(int lanes) { return __mmask16((1u << lanes) - 1u); }
  static Reg load_out(const int32_t* p) { return _mm512_loadu_si512(p); }
  static Reg load_masked(const int32_t* p, int lanes) {
    return _mm512_maskz_loadu_epi32(mask(lanes), p);
  }
  static void store_out(int32_t* p, Reg v) { _mm512_storeu_si512(p, v); }
  static void store_masked(int32_t* p, Reg v, int lanes) {
    _mm512_mask_storeu_epi32(p, mask(lanes), v);
  }
  // Folds (pair_conv::Fold) in registers; results of 1, 2 or 4 bytes at
  // element `at` of `out`, first `lanes` lanes (all from 16 on).
  // The zero-masked forms, as in load_input: GCC 12 warns falsely about
  // the unmasked ones once the fold is unrolled.
  static constexpr bool kFolds = true;
  static constexpr __mmask16 kAll = 0xFFFF;
  static Reg max(Reg a, Reg b) { return _mm512_maskz_max_epi32(kAll, a, b); }
  static Reg min(Reg a, Reg b) { return _mm512_maskz_min_epi32(kAll, a, b); }
  static Reg add(Reg a, Reg b) { return _mm512_maskz_add_epi32(kAll, a, b); }
  static Reg shift_right(Reg a, Reg amounts) { return _mm512_maskz_srav_epi32(kAll, a, amounts); }
  static void store_narrow(void* out, int bytes, int64_t at, Reg v, int lanes) {
    if (lanes <= 0) return;
    const __mmask16 m = lanes >= kLanes ? __mmask16(0xFFFF) : mask(lanes);
    char* base = static_cast<char*>(out);
    switch (bytes) {
      case 1: _mm512_mask_cvtepi32_storeu_epi8(base + at, m, v); break;
      case 2: _mm512_mask_cvtepi32_storeu_epi16(base + 2 * at, m, v); break;
      default: _mm512_mask_storeu_epi32(base + 4 * at, m, v); break;
    }
  }
  static Reg load_input(const uint8_t* p) {
    // The zero-masked form: GCC 12 warns falsely about the unmasked one.
    return _mm512_maskz_cvtepu8_epi32(0xFFFF, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  }
  static Reg load_input(const int32_t* p) { return _mm512_loadu_si512(p); }
  static Reg mul_add(Reg acc, Reg a, Reg b) { return _mm512_add_epi32(acc, _mm512_mullo_epi32(a, b)); }
  // Depthwise blocking: channel vectors by outputs along y.
  static constexpr int kDepthwiseBlocks = 2;
  static constexpr int kDepthwiseRun = 8;
  static constexpr bool kDepthwiseRowsRolled = false;
  static Reg madd_halves(Reg acc, Reg a, Reg b) { return madd(acc, a, b); }
  // Quad images: four taps of unsigned bytes by four signed byte weights in
  // one vpdpbusd, which adds without saturating.
  static constexpr bool kQuadTaps = true;
  static Reg madd_quads(Reg acc, Reg a, Reg b) { return madd_quad(acc, a, b); }
  static Reg shift_left(Reg a, int bits) { return _mm512_maskz_slli_epi32(kAll, a, bits); }
  static Reg bit_or(Reg a, Reg b) { return _mm512_maskz_or_epi32(kAll, a, b); }
  static Reg max_unsigned(Reg a, Reg b) { return _mm512_maskz_max_epu32(0xFFFF, a, b); }
  static bool all_at_most(Reg v, uint32_t bound) {
    return _mm512_cmpgt_epu32_mask(v, _mm512_set1_epi32(static_cast<int>(bound))) == 0;
  }
  // The lanes of a, b, c, d in order as 64 bytes, when each lies in [0, 255]:
  // the packs work within 128-bit quarters, the permutation puts them in order.
  static void store_bytes(uint8_t* p, Reg a, Reg b, Reg c, Reg d) {
    const Reg packed = _mm512_packus_epi16(_mm512_packus_epi32(a, b), _mm512_packus_epi32(c, d));
    const Reg order = _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
    _mm512_storeu_si512(p, _mm512_maskz_permutexvar_epi32(0xFFFF, order, packed));
  }
};

}  // namespace

namespace lumeq {
namespace ops {
namespace pair_conv {

void run_avx512_vnni(const Job& job) { run_all<Avx512Vnni>(job); }
void run_avx512_vnni(const QuadJob& job) { run_all<Avx512Vnni>(job); }

void depthwise_avx512(const DepthwiseJob& job) { depthwise_all<Avx512Vnni>(job); }

}  // namespace pair_conv
}  // namespace ops
}  // namespace lumeq
