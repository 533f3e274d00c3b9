// AVX2 variant of the pair convolution: vpmaddwd then vpaddd, 16 products per
// pair of instructions; the byte form takes vpmaddubsw, vpmaddwd (by ones)
// and vpaddd for 32 products. Compiled with -mavx2; called only on
// processors that support it.
#include <immintrin.h>

#include <cstring>

#include "engine/ops/depthwise_impl.h"
#include "engine/ops/pair_conv_impl.h"

namespace {

struct Avx2 {
  using Reg = __m256i;
  static constexpr int kLanes = 8;
  static constexpr int kAccumulators = 12;  // of 16 registers
  static Reg zero() { return _mm256_setzero_si256(); }
  static Reg load(const void* p) { return _mm256_loadu_si256(static_cast<const Reg*>(p)); }
  static Reg broadcast(int32_t v) { return _mm256_set1_epi32(v); }
  static Reg madd(Reg acc, Reg a, Reg b) { return _mm256_add_epi32(acc, _mm256_madd_epi16(a, b)); }
  // Unsigned bytes of `a` up to 127 times signed bytes of `b`: each pair of
  // products stays within int16, so vpmaddubsw never saturates.
  static Reg madd_quad(Reg acc, Reg a, Reg b) { return widen_add(acc, maddubs(a, b)); }
  static Reg maddubs(Reg a, Reg b) { return _mm256_maddubs_epi16(a, b); }
  static Reg add16(Reg a, Reg b) { return _mm256_add_epi16(a, b); }
  // acc + the sums of adjacent int16 lanes of `pairs`.
  static Reg widen_add(Reg acc, Reg pairs) {
    return _mm256_add_epi32(acc, _mm256_madd_epi16(pairs, _mm256_set1_epi16(1)));
  }
  static constexpr int kSumAccumulators = 8;  // leaves registers for the 16-bit sums
  static Reg mask(int lanes) {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(lanes), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  }
  static Reg load_out(const int32_t* p) { return _mm256_loadu_si256(reinterpret_cast<const Reg*>(p)); }
  static Reg load_masked(const int32_t* p, int lanes) { return _mm256_maskload_epi32(p, mask(lanes)); }
  static void store_out(int32_t* p, Reg v) { _mm256_storeu_si256(reinterpret_cast<Reg*>(p), v); }
  static void store_masked(int32_t* p, Reg v, int lanes) {
    _mm256_maskstore_epi32(p, mask(lanes), v);
  }
  // Folds (pair_conv::Fold) in registers; results of 1, 2 or 4 bytes at
  // element `at` of `out`, first `lanes` lanes (all from 8 on). Results
  // of 1 or 2 bytes fit int16: the signed pack keeps them, the byte
  // shuffle takes their low bytes.
  static constexpr bool kFolds = true;
  static Reg max(Reg a, Reg b) { return _mm256_max_epi32(a, b); }
  static Reg min(Reg a, Reg b) { return _mm256_min_epi32(a, b); }
  static Reg add(Reg a, Reg b) { return _mm256_add_epi32(a, b); }
  static Reg shift_right(Reg a, Reg amounts) { return _mm256_srav_epi32(a, amounts); }
  static void store_narrow(void* out, int bytes, int64_t at, Reg v, int lanes) {
    if (lanes <= 0) return;
    char* base = static_cast<char*>(out);
    if (bytes == 4) {
      store_lanes_of(reinterpret_cast<int32_t*>(base + 4 * at), v, lanes);
      return;
    }
    __m128i narrow = _mm_packs_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    if (bytes == 1) {
      narrow = _mm_shuffle_epi8(narrow, _mm_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, -1, -1, -1, -1, -1, -1, -1, -1));
    }
    char* to = base + bytes * at;
    if (lanes >= kLanes) {
      if (bytes == 1) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(to), narrow);
      } else {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to), narrow);
      }
      return;
    }
    alignas(16) char held[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(held), narrow);
    std::memcpy(to, held, static_cast<size_t>(bytes * lanes));
  }
  static void store_lanes_of(int32_t* p, Reg v, int lanes) {
    if (lanes >= kLanes) {
      store_out(p, v);
    } else {
      store_masked(p, v, lanes);
    }
  }
  static Reg load_input(const uint8_t* p) {
    return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
  }
  static Reg load_input(const int32_t* p) { return load_out(p); }
  static Reg mul_add(Reg acc, Reg a, Reg b) { return _mm256_add_epi32(acc, _mm256_mullo_epi32(a, b)); }
  // Depthwise blocking: channel vectors by outputs along y.
  static constexpr int kDepthwiseBlocks = 2;
  static constexpr int kDepthwiseRun = 4;
  static constexpr bool kDepthwiseRowsRolled = true;
  static Reg madd_halves(Reg acc, Reg a, Reg b) { return madd(acc, a, b); }
  // Its byte products meet in pairs in 16 bits, which saturate: no quad
  // images, whose bytes go up to 255.
  static constexpr bool kQuadTaps = false;
  static Reg max_unsigned(Reg a, Reg b) { return _mm256_max_epu32(a, b); }
  static bool all_at_most(Reg v, uint32_t bound) {
    const Reg b = _mm256_set1_epi32(static_cast<int>(bound));
    return _mm256_movemask_epi8(_mm256_cmpeq_epi32(_mm256_max_epu32(v, b), b)) == -1;
  }
  // The lanes of a, b, c, d in order as 32 bytes, when each lies in [0, 255]:
  // the packs work within 128-bit halves, the permutation puts them in order.
  static void store_bytes(uint8_t* p, Reg a, Reg b, Reg c, Reg d) {
    const Reg packed = _mm256_packus_epi16(_mm256_packus_epi32(a, b), _mm256_packus_epi32(c, d));
    _mm256_storeu_si256(reinterpret_cast<Reg*>(p),
                        _mm256_permutevar8x32_epi32(packed, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7)));
  }
};

}  // namespace

namespace lumeq {
namespace ops {
namespace pair_conv {

void run_avx2(const Job& job) { run_all<Avx2>(job); }
void run_avx2(const QuadJob& job) {
  switch (job.sum_groups) {
    case 8: run_all<Avx2, 8>(job); break;
    case 4: run_all<Avx2, 4>(job); break;
    case 2: run_all<Avx2, 2>(job); break;
    default: run_all<Avx2>(job); break;
  }
}

void depthwise_avx2(const DepthwiseJob& job) { depthwise_all<Avx2>(job); }

}  // namespace pair_conv
}  // namespace ops
}  // namespace lumeq
