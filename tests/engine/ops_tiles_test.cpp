// The tile form of the byte convolution, run on this processor through a
// stand-in of the int8 tiles written from the instructions' definition:
// tdpbusd adds, for every pixel row m and filter column n of an
// accumulator, the products of the image row's bytes (unsigned) with the
// weight rows' bytes (signed), quad k of the image row meeting weight row k.
// Processors with AMX run the real tiles through the kernel tests'
// for_each_isa; this checks the blocking (row, filter and quad tails,
// starting values) wherever the tests run.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <vector>

#include "engine/ops/pair_conv.h"
#include "engine/ops/pair_conv_amx_impl.h"
#include "ops_test_util.h"

namespace lumeq {
namespace {

using ops::pair_conv::QuadJob;

class EmulatedTiles {
 public:
  void configure(int rows, int tail) {
    rows_ = rows;
    tail_ = tail;
    configured_ = true;
  }
  void zero(int block) {
    ASSERT_TRUE(configured_);
    acc_.at(block) = {};
  }
  // Reads exactly the configured bytes of each row: none past them.
  void load_image(bool tail, const uint8_t* p, int64_t stride) {
    ASSERT_TRUE(configured_);
    Image& image = image_[tail];
    image.quads = tail ? tail_ : 16;
    ASSERT_GT(image.quads, 0);
    for (int r = 0; r < rows_; ++r)
      for (int i = 0; i < 4 * image.quads; ++i) image.bytes[r][i] = p[r * stride + i];
  }
  void multiply(int block, bool tail, const int8_t* w, int64_t stride) {
    const Image& image = image_[tail];
    const int quads = tail ? tail_ : 16;
    ASSERT_EQ(image.quads, quads) << "image and weight tiles disagree";
    for (int m = 0; m < rows_; ++m)
      for (int n = 0; n < 16; ++n)
        for (int k = 0; k < quads; ++k)
          for (int i = 0; i < 4; ++i)
            acc_.at(block)[m][n] += uint32_t{image.bytes[m][4 * k + i]} *
                                    static_cast<uint32_t>(int32_t{w[k * stride + 4 * n + i]});
  }
  void store(int block, int32_t* to) {
    for (int m = 0; m < rows_; ++m)
      for (int n = 0; n < 16; ++n) to[m * 16 + n] = static_cast<int32_t>(acc_.at(block)[m][n]);
  }
  void release() { configured_ = false; }
  bool released() const { return !configured_; }

 private:
  struct Image {
    int quads = 0;
    uint8_t bytes[16][64] = {};
  };
  int rows_ = 0, tail_ = 0;
  bool configured_ = false;
  Image image_[2];
  std::array<std::array<std::array<uint32_t, 16>, 16>, 4> acc_{};
};

// Copies each column it is handed to its place in `out`, and checks that
// columns come once each, in order.
class CopyColumns final : public ops::pair_conv::ColumnSink {
 public:
  CopyColumns(int32_t* out, int64_t column) : out_(out), column_(column) {}
  void take(int32_t ox, const int32_t* column) const override {
    EXPECT_EQ(ox, next_);
    next_ = ox + 1;
    std::copy(column, column + column_, out_ + ox * column_);
  }
  int32_t taken() const { return next_; }

 private:
  int32_t* out_;
  int64_t column_;
  mutable int32_t next_ = 0;
};

TEST(TileConvolution, MatchesTheJobFormulaThroughEmulatedTiles) {
  std::mt19937 rng(3);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  for (int trial = 0; trial < 60; ++trial) {
    // Row tails (heights not a multiple of 16), filter counts across and
    // within 64-filter passes, quad counts with and without a tail.
    const int out_width = pick(1, 3), out_height = pick(1, 40), kernel_x = pick(1, 3);
    const int step_x = pick(1, 2), step_y = pick(1, 2), channels = pick(1, 9);
    const int filter_count = pick(1, 150), groups = trial % 3 == 0 ? 16 * pick(1, 2) : pick(1, 40);
    const int filters_padded = (filter_count + 15) / 16 * 16;
    const int64_t column_stride = int64_t{step_y} * (out_height - 1) * channels + 4 * groups;
    std::vector<uint8_t> image(size_t((step_x * (out_width - 1) + kernel_x) * column_stride));
    for (auto& v : image) v = static_cast<uint8_t>(pick(0, 255));
    std::vector<int8_t> filters(size_t(kernel_x) * groups * filters_padded * 4);
    for (auto& w : filters) w = static_cast<int8_t>(pick(-128, 127));
    std::vector<int32_t> bias(filters_padded), out(size_t(out_width) * out_height * filter_count);
    for (auto& b : bias) b = pick(INT32_MIN, INT32_MAX);
    for (auto& o : out) o = pick(INT32_MIN, INT32_MAX);
    const bool accumulate = trial % 4 == 1, with_bias = trial % 4 == 2, by_columns = trial % 4 == 3;

    std::vector<int32_t> expected(out.size());
    for (int ox = 0; ox < out_width; ++ox)
      for (int oy = 0; oy < out_height; ++oy)
        for (int f = 0; f < filter_count; ++f) {
          const size_t at = (size_t(ox) * out_height + oy) * filter_count + f;
          uint32_t sum = accumulate ? uint32_t(out[at]) : with_bias ? uint32_t(bias[f]) : 0u;
          for (int kx = 0; kx < kernel_x; ++kx) {
            const int64_t col = (int64_t{step_x} * ox + kx) * column_stride + int64_t{step_y} * oy * channels;
            for (int j = 0; j < groups; ++j)
              for (int i = 0; i < 4; ++i)
                sum += uint32_t{image[col + 4 * j + i]} *
                       uint32_t(int32_t{filters[((size_t(kx) * groups + j) * filters_padded + f) * 4 + i]});
          }
          expected[at] = static_cast<int32_t>(sum);
        }

    QuadJob job{};
    job.image = image.data();
    job.column_stride = column_stride;
    job.step_x = step_x;
    job.step_y = step_y;
    job.channels = channels;
    job.kernel_x = kernel_x;
    job.groups_per_column = groups;
    job.filters = filters.data();
    job.filters_padded = filters_padded;
    job.filter_count = filter_count;
    job.out_width = out_width;
    job.out_height = out_height;
    job.out = out.data();
    // By columns: the kernel writes one column buffer, the sink moves it.
    std::vector<int32_t> column(size_t(out_height) * filter_count);
    const CopyColumns sink(out.data(), int64_t{out_height} * filter_count);
    if (by_columns) {
      job.out = column.data();
      job.sink = &sink;
    }
    job.accumulate = accumulate;
    job.bias = with_bias ? bias.data() : nullptr;
    job.sum_groups = 1;
    EmulatedTiles tiles;
    run_tiles(job, tiles);
    EXPECT_EQ(out, expected) << "trial " << trial;
    EXPECT_TRUE(tiles.released()) << "trial " << trial;
    EXPECT_EQ(sink.taken(), by_columns ? out_width : 0) << "trial " << trial;
  }
}


// Measured on a processor with AMX, the tile kernel ran slower than the VNNI
// kernel: the engine's own choice never takes the tiles, whatever the
// processor offers; a cap raised to Isa::amx lets them run where they exist.
TEST(IsaChoice, TheTilesRunOnlyUnderARaisedCap) {
  using ops::pair_conv::CpuFeatures;
  using ops::pair_conv::Isa;
  const Isa automatic = ops::pair_conv::kDefaultIsaLimit;
  const CpuFeatures none{}, avx2{true, false, false}, vnni{true, true, false}, tiles{true, true, true};
  const struct {
    CpuFeatures features;
    Isa limit, expected;
  } cases[] = {
      {tiles, automatic, Isa::avx512_vnni}, {vnni, automatic, Isa::avx512_vnni}, {avx2, automatic, Isa::avx2},
      {none, automatic, Isa::scalar},       {tiles, Isa::amx, Isa::amx},          {vnni, Isa::amx, Isa::avx512_vnni},
      {tiles, Isa::avx2, Isa::avx2},        {avx2, Isa::scalar, Isa::scalar},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ops::pair_conv::choose_isa(c.features, c.limit), c.expected)
        << "features " << c.features.avx2 << c.features.avx512_vnni << c.features.amx_int8 << " limit "
        << int(c.limit);
  }
  // The cap the engine runs under until a caller changes it (every test
  // that changes it restores it), and what it runs here: the widest vector
  // set this processor reports, never the tiles.
  EXPECT_EQ(ops::pair_conv::isa_limit(), automatic);
  __builtin_cpu_init();
  const bool here_vnni = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                         __builtin_cpu_supports("avx512vnni");
  const Isa here = here_vnni ? Isa::avx512_vnni : __builtin_cpu_supports("avx2") ? Isa::avx2 : Isa::scalar;
  EXPECT_EQ(ops::pair_conv::active_isa(), here);
}

// The kernel tests run every path this processor has and report the others
// as a skip that names them: a run on a processor without AVX-512 passes,
// but says that those paths went untested.
TEST(IsaChoice, PathsAProcessorLacksAreReportedAsASkip) {
  using ops::pair_conv::CpuFeatures;
  using ops::pair_conv::Isa;
  const struct {
    CpuFeatures features;
    std::vector<Isa> runs;
    const char* skip;  // empty: no skip
  } cases[] = {
      {{}, {Isa::scalar},
       "this processor lacks AVX2, AVX-512 VNNI, AMX tiles: those paths went untested (ran scalar)"},
      {{true, false, false}, {Isa::scalar, Isa::avx2},
       "this processor lacks AVX-512 VNNI, AMX tiles: those paths went untested (ran scalar, AVX2)"},
      {{true, true, false}, {Isa::scalar, Isa::avx2, Isa::avx512_vnni},
       "this processor lacks AMX tiles: those paths went untested (ran scalar, AVX2, AVX-512 VNNI)"},
      {{true, true, true}, {Isa::scalar, Isa::avx2, Isa::avx512_vnni, Isa::amx}, ""},
  };
  for (const auto& c : cases) {
    const test::IsaSplit split = test::split_isas(c.features);
    ::testing::TestPartResultArray reported;
    {
      ::testing::ScopedFakeTestPartResultReporter intercept(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &reported);
      test::report_untested_isas(split);
    }
    SCOPED_TRACE(c.skip);
    EXPECT_EQ(split.runs, c.runs);
    EXPECT_EQ(split.runs.size() + split.lacks.size(), 4u);
    if (*c.skip == '\0') {
      EXPECT_EQ(reported.size(), 0);
    } else {
      ASSERT_EQ(reported.size(), 1);
      EXPECT_TRUE(reported.GetTestPartResult(0).skipped());
      EXPECT_STREQ(reported.GetTestPartResult(0).message(), c.skip);
    }
  }
}

}  // namespace
}  // namespace lumeq
