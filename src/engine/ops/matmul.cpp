#include "engine/ops/matmul.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "engine/ops/byte_inputs.h"
#include "engine/ops/int_math.h"
#include "engine/ops/pack_cache.h"
#include "engine/ops/scratch.h"

namespace lumeq {
namespace ops {
namespace {

// Below this many outputs, a product by rows leaves most of a vector's lanes
// idle: the packed columns are read instead.
constexpr uint32_t kFewColumns = 16;

// Where the values of `b` sit for one batch: element (k, m) of batch x is
// b[x * batch + m * m_step + k * k_step].
struct RightOperand {
  uint64_t batch, m_step, k_step;
  uint32_t m;
};

RightOperand right_operand(const Dense& a, const Dense& b, bool transpose_b) {
  const char* kernel = "matmul";
  const Shape as = a.dimensions();
  const Shape bs = b.dimensions();
  detail::check_rank(kernel, "a", a, 3);
  const uint32_t x = as[0];
  const uint32_t k = as[2];
  if (transpose_b) {
    detail::check_rank(kernel, "b (transposed)", b, 3);
    if (bs[0] != x || bs[2] != k) {
      detail::invalid(kernel, "transposed b has shape " + bs.to_string() + ", expected (" +
                                  std::to_string(x) + ", M, " + std::to_string(k) + ").");
    }
    return {b.stride(0), b.stride(1), b.stride(2), bs[1]};
  }
  if (bs.size() == 3) {
    if (bs[0] != x || bs[1] != k) {
      detail::invalid(kernel, "b has shape " + bs.to_string() + ", expected (" + std::to_string(x) +
                                  ", " + std::to_string(k) + ", M).");
    }
    return {b.stride(0), b.stride(2), b.stride(1), bs[2]};
  }
  detail::check_rank(kernel, "b", b, 2);
  if (bs[0] != k || x != 1) {
    detail::invalid(kernel, "b has shape " + bs.to_string() + ", expected (" + std::to_string(k) +
                                ", M) and a of one batch, got a " + as.to_string() + ".");
  }
  return {bs[0] * b.stride(0), b.stride(1), b.stride(0), bs[1]};
}

// Largest magnitude of the values of a row.
uint64_t max_magnitude(const int32_t* row, uint32_t count) {
  uint64_t top = 0;
  for (uint32_t k = 0; k < count; ++k) {
    const int64_t v = row[k];
    const uint64_t magnitude = static_cast<uint64_t>(v < 0 ? -v : v);
    top = magnitude > top ? magnitude : top;
  }
  return top;
}

// out[m] = saturate(sum_k row[k] * w[k * k_step + m]) for a b whose rows are
// contiguous over m. With byte weights, runs of rows short enough that their
// sum cannot leave the 32-bit range are summed in 32 bits (exactly) and then
// added to the 64-bit sums: the inner loop then vectorises on 32-bit lanes.
template <typename B>
LUMEQ_VECTOR_CLONES void product_row_by_rows(const int32_t* row, uint32_t k_count, const B* w, const RightOperand& rb,
                         uint64_t* acc, int32_t* acc32, int64_t lo, int64_t hi, int32_t* out) {
  const uint32_t m_count = rb.m;
  std::fill(acc, acc + m_count, 0);
  const uint64_t largest_term = max_magnitude(row, k_count) * 128;
  const bool narrow = sizeof(B) == 1 && largest_term <= INT32_MAX;
  const uint64_t run = largest_term > 0 ? INT32_MAX / largest_term : k_count;
  uint32_t k = 0;
  if (narrow) {
    while (k < k_count) {
      const uint32_t end = static_cast<uint32_t>(std::min<uint64_t>(k_count, k + run));
      std::fill(acc32, acc32 + m_count, 0);
      for (; k < end; ++k) {
        const int32_t v = row[k];
        const B* wk = w + k * rb.k_step;
        for (uint32_t m = 0; m < m_count; ++m) {
          acc32[m] += v * static_cast<int32_t>(wk[m]);
        }
      }
      for (uint32_t m = 0; m < m_count; ++m) {
        acc[m] += static_cast<uint64_t>(static_cast<int64_t>(acc32[m]));
      }
    }
  }
  // Sums are formed modulo 2^64 so that no overflow is undefined.
  for (; k < k_count; ++k) {
    const int64_t v = row[k];
    const B* wk = w + k * rb.k_step;
    for (uint32_t m = 0; m < m_count; ++m) {
      acc[m] += static_cast<uint64_t>(v * wk[m]);
    }
  }
  for (uint32_t m = 0; m < m_count; ++m) {
    out[m] = static_cast<int32_t>(detail::clamp(static_cast<int64_t>(acc[m]), lo, hi));
  }
}

// out[m] = saturate(sum_k row[k] * w[m * m_step + k * k_step]), one dot
// product per output.
template <typename B>
LUMEQ_VECTOR_CLONES void product_row_by_columns(const int32_t* row, uint32_t k_count, const B* w,
                            const RightOperand& rb, int64_t lo, int64_t hi, int32_t* out) {
  for (uint32_t m = 0; m < rb.m; ++m) {
    const B* wm = w + m * rb.m_step;
    uint64_t sum = 0;
    if (rb.k_step == 1) {
      for (uint32_t k = 0; k < k_count; ++k) {
        sum += static_cast<uint64_t>(int64_t{row[k]} * wm[k]);
      }
    } else {
      for (uint32_t k = 0; k < k_count; ++k) {
        sum += static_cast<uint64_t>(int64_t{row[k]} * wm[k * rb.k_step]);
      }
    }
    out[m] = static_cast<int32_t>(detail::clamp(static_cast<int64_t>(sum), lo, hi));
  }
}

// out[m] = saturate(sum_k row[k] * columns[m * K + k]): contiguous dot
// products over K. Sums of terms below 2^31 in runs that cannot leave the
// 32-bit range are exact in 32-bit lanes, as in product_row_by_rows.
LUMEQ_WIDE_VECTOR_CLONES void product_row_by_packed_columns(const int32_t* row, uint32_t k_count,
                                                             const int8_t* columns, uint32_t m_count, int64_t lo,
                                                             int64_t hi, int32_t* out) {
  const uint64_t largest_term = max_magnitude(row, k_count) * 128;
  const bool narrow = largest_term <= INT32_MAX;
  const uint64_t run = largest_term > 0 ? INT32_MAX / largest_term : k_count;
  for (uint32_t m = 0; m < m_count; ++m) {
    const int8_t* __restrict w = columns + uint64_t{m} * k_count;
    uint64_t sum = 0;
    uint32_t k = 0;
    if (narrow) {
      while (k < k_count) {
        const uint32_t end = static_cast<uint32_t>(std::min<uint64_t>(k_count, k + run));
        int32_t part = 0;
        for (; k < end; ++k) {
          part += row[k] * static_cast<int32_t>(w[k]);
        }
        sum += static_cast<uint64_t>(static_cast<int64_t>(part));
      }
    }
    for (; k < k_count; ++k) {
      sum += static_cast<uint64_t>(int64_t{row[k]} * w[k]);
    }
    out[m] = static_cast<int32_t>(detail::clamp(static_cast<int64_t>(sum), lo, hi));
  }
}

// row[k] = x[k]: bytes widened a vector at a time.
template <typename T>
LUMEQ_VECTOR_CLONES void widened(const T* __restrict x, uint32_t count, int32_t* __restrict row) {
  for (uint32_t k = 0; k < count; ++k) {
    row[k] = x[k];
  }
}

// The rows of K values of a, as int32 values: in place where a holds int32
// values one after the other, else gathered and widened into one row of
// scratch memory (bytes are read as they are: no widened copy of a first).
class LeftRows {
 public:
  explicit LeftRows(const Dense& a)
      : a_(a), k_(a.dimensions()[2]), step_{a.stride(0), a.stride(1), a.stride(2)}, row_(k_) {}
  uint32_t k() const { return k_; }
  const int32_t* operator()(uint64_t i, uint64_t j) const {
    const uint64_t start = i * step_[0] + j * step_[1];
    switch (a_.type()) {
      case TensorType::int8: return gathered(detail::elements<int8_t>(a_) + start);
      case TensorType::uint8: return gathered(detail::elements<uint8_t>(a_) + start);
      default: {
        const int32_t* x = detail::elements<int32_t>(a_) + start;
        return step_[2] == 1 ? x : gathered(x);
      }
    }
  }

 private:
  template <typename T>
  const int32_t* gathered(const T* x) const {
    int32_t* row = row_.data();
    if (step_[2] == 1) {
      widened(x, k_, row);
    } else {
      for (uint64_t k = 0; k < k_; ++k) {
        row[k] = x[k * step_[2]];
      }
    }
    return row;
  }

  const Dense& a_;
  uint32_t k_;
  uint64_t step_[3];
  Scratch<int32_t> row_;
};

// Where the product's rows of M sums go: the int32 result, or one row of
// scratch memory that a post-processing plan turns into the result's row.
class Rows {
 public:
  Rows(Dense& result, uint32_t m, const EpiloguePlan* plan)
      : result_(result), m_(m), plan_(plan), row_(plan != nullptr ? m : 0) {}
  int32_t* row(uint64_t r) const {
    return plan_ != nullptr ? row_.data() : detail::elements<int32_t>(result_) + r * m_;
  }
  void done(uint64_t r) const {
    if (plan_ != nullptr) plan_->apply(row_.data(), m_, result_, r * m_);
  }

 private:
  Dense& result_;
  uint32_t m_;
  const EpiloguePlan* plan_;
  Scratch<int32_t> row_;
};

template <typename B>
void product(const Dense& a, const B* w, const RightOperand& rb, int bits, const Rows& rows) {
  const Shape as = a.dimensions();
  const LeftRows left(a);
  const Scratch<uint64_t> acc(rb.m);
  const Scratch<int32_t> acc32(rb.m);
  const int64_t lo = detail::signed_min(bits);
  const int64_t hi = detail::signed_max(bits);
  for (uint64_t i = 0; i < as[0]; ++i) {
    for (uint64_t j = 0; j < as[1]; ++j) {
      const uint64_t r = i * as[1] + j;
      int32_t* out = rows.row(r);
      const int32_t* ai = left(i, j);
      const B* wi = w + i * rb.batch;
      if (rb.m_step == 1) {
        product_row_by_rows(ai, as[2], wi, rb, acc.data(), acc32.data(), lo, hi, out);
      } else {
        product_row_by_columns(ai, as[2], wi, rb, lo, hi, out);
      }
      rows.done(r);
    }
  }
}

// The rows of a, one after the other, against packed columns.
void product_by_columns(const Dense& a, const int8_t* columns, uint32_t m_count, int bits, const Rows& rows) {
  const Shape as = a.dimensions();
  const LeftRows left(a);
  for (uint64_t i = 0; i < as[0]; ++i) {
    for (uint64_t j = 0; j < as[1]; ++j) {
      const uint64_t r = i * as[1] + j;
      product_row_by_packed_columns(left(i, j), as[2], columns, m_count, detail::signed_min(bits),
                                    detail::signed_max(bits), rows.row(r));
      rows.done(r);
    }
  }
}

}  // namespace

struct MatmulColumns::Cache {
  PackCache<std::vector<int8_t>> columns;
};

MatmulColumns::MatmulColumns() : cache_(std::make_unique<Cache>()) {}
MatmulColumns::~MatmulColumns() = default;

namespace {

bool right_type(TensorType bt) {
  return bt == TensorType::int32 || bt == TensorType::int8 || bt == TensorType::int4;
}

// The product once the operand types are known to be taken.
std::shared_ptr<Dense> multiply(const Dense& a, const Dense& b, int bits, bool transpose_b, MatmulColumns* columns,
                                const EpiloguePlan* plan, TensorType type) {
  const TensorType bt = b.type();
  const RightOperand rb = right_operand(a, b, transpose_b);
  detail::check_width("matmul", "bits", bits);
  const Shape as = a.dimensions();
  // Every element is written below.
  std::shared_ptr<Dense> result = Dense::shared_for_overwrite(plan != nullptr ? type : TensorType::int32,
                                                              Shape{as[0], as[1], rb.m}, Dense::Layout::RowMajor);
  const Rows rows(*result, rb.m, plan);
  // A (K, M) byte b whose rows run over M, too few of them to fill a vector,
  // and rows of a in storage order: the packed columns stand for it.
  const bool by_columns = columns && rb.m < kFewColumns && bt != TensorType::int32 && !transpose_b &&
                          b.dimensions().size() == 2 && rb.m_step == 1 && rb.k_step == rb.m &&
                          a.stride(2) == 1 && a.stride(1) == as[2] &&
                          a.stride(0) == uint64_t{as[1]} * as[2];
  if (by_columns) {
    const uint32_t k_count = as[2];
    const uint32_t m_count = rb.m;
    const int8_t* w = detail::elements<int8_t>(b);
    const uint64_t count = uint64_t{k_count} * m_count;
    const auto packed = columns->cache().columns.get({k_count, m_count}, w, count, [&] {
      std::vector<int8_t> t(count);
      for (uint32_t k = 0; k < k_count; ++k) {
        for (uint32_t m = 0; m < m_count; ++m) {
          t[uint64_t{m} * k_count + k] = w[uint64_t{k} * m_count + m];
        }
      }
      return t;
    });
    product_by_columns(a, packed->data(), m_count, bits, rows);
    return result;
  }
  if (bt == TensorType::int32) {
    product(a, detail::elements<int32_t>(b), rb, bits, rows);
  } else {
    product(a, detail::elements<int8_t>(b), rb, bits, rows);
  }
  return result;
}

}  // namespace

std::shared_ptr<Dense> matmul(const Dense& a, const Dense& b, int bits, bool transpose_b) {
  return matmul(a, b, bits, transpose_b, nullptr);
}

std::shared_ptr<Dense> matmul(const Dense& a, const Dense& b, int bits, bool transpose_b, MatmulColumns* columns,
                              const EpiloguePlan* plan, TensorType type) {
  if (a.type() != TensorType::int32 || !right_type(b.type())) {
    throw std::runtime_error("The matmul op requires 'a' to be int32 and 'b' to be int32, int8 or int4.");
  }
  return multiply(a, b, bits, transpose_b, columns, plan, type);
}

namespace byte_inputs {

std::shared_ptr<Dense> matmul(const Dense& a, const Dense& b, int bits, bool transpose_b, MatmulColumns* columns,
                              const EpiloguePlan* plan, TensorType type) {
  const TensorType at = a.type();
  if ((at != TensorType::int32 && at != TensorType::int8 && at != TensorType::uint8) || !right_type(b.type())) {
    throw std::runtime_error(
        "The matmul op requires 'a' to be int32, int8 or uint8 and 'b' to be int32, int8 or int4.");
  }
  return multiply(a, b, bits, transpose_b, columns, plan, type);
}

}  // namespace byte_inputs

std::shared_ptr<Dense> wisp_post_processing(const Dense& a, const Dense& b, const Dense& threshold,
                                            int bits, bool return_mean) {
  const char* kernel = "wisp_post_processing";
  const Shape shape = b.dimensions();
  const int16_t* y = b.data<int16_t>();
  const int16_t* x = a.data<int16_t>();
  const uint16_t* thr = threshold.data<uint16_t>();
  detail::check_rank(kernel, "b", b, 3);
  detail::check_shape(kernel, "a", a, shape);
  const uint32_t batches = shape[0];
  const uint64_t steps = shape[1];
  const uint32_t channels = shape[2];
  detail::check_per_channel(kernel, "threshold", threshold, channels);
  detail::check_width(kernel, "bits", bits, 1, 63);
  std::shared_ptr<Dense> result =
      Dense::shared(return_mean ? TensorType::int32 : TensorType::bit, Shape{batches, 1, channels},
                    Dense::Layout::RowMajor);

  const int64_t lo = detail::signed_min(bits);
  const int64_t hi = detail::signed_max(bits);
  const Scratch<int64_t> acc(channels);
  for (uint64_t batch = 0; batch < batches; ++batch) {
    std::fill(acc.begin(), acc.end(), 0);
    for (uint64_t t = 0; t < steps; ++t) {
      const uint64_t base = (batch * steps + t) * channels;
      for (uint32_t c = 0; c < channels; ++c) {
        const int64_t d = detail::clamp(int64_t{y[base + c]} - x[base + c], lo, hi);
        acc[c] = detail::clamp(acc[c] + (d < 0 ? -d : d), lo, hi);
      }
    }
    for (uint32_t c = 0; c < channels; ++c) {
      const int64_t mean = acc[c] / static_cast<int64_t>(steps);
      if (return_mean) {
        detail::elements<int32_t>(*result)[batch * channels + c] = static_cast<int32_t>(mean);
      } else {
        detail::elements<int8_t>(*result)[batch * channels + c] = int64_t{thr[c]} < mean ? 1 : 0;
      }
    }
  }
  return result;
}

}  // namespace ops
}  // namespace lumeq
