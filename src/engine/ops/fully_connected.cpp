/*
 * Computes fully connected products over spike tensors whose weight rows are indexed by each
 * element's ColMajor position, whatever the tensor's own layout. ColMajorIndex converts a storage
 * index to that position. dot_product uses it to pick the weight row of each non-zero spike, and
 * get_relevant_spikes_fc uses it to scatter the spikes into that order.
 */
#include "engine/ops/fully_connected.h"

#include <vector>

#include "engine/ops/int_math.h"

namespace lumeq {
namespace ops {
namespace {

// Maps a storage index of a tensor (in its own layout) to the position of
// the same element in ColMajor order.
class ColMajorIndex {
 public:
  explicit ColMajorIndex(const Dense& tensor)
      : dims_(tensor.dimensions().to_vector()),
        own_(tensor.strides()),
        col_(Dense::eval_strides(tensor.dimensions(), Dense::Layout::ColMajor)) {}

  // Recovers each coordinate from the storage index with the tensor's own strides, then weights it
  // with ColMajor strides: dims (2, 3) in RowMajor have strides (3, 1), so index 4 is (1, 1),
  // which maps to 1 * 1 + 1 * 2 = 3.
  uint64_t operator()(uint32_t index) const {
    uint64_t k = 0;
    for (size_t j = 0; j < dims_.size(); ++j) {
      k += static_cast<uint64_t>((index / own_[j]) % dims_[j]) * col_[j];
    }
    return k;
  }

 private:
  std::vector<uint32_t> dims_;
  std::vector<uint32_t> own_;
  std::vector<uint32_t> col_;
};

}  // namespace

std::shared_ptr<Dense> dot_product(const Dense& spikes, uint32_t num_neurons, const Dense& weights,
                                   int bits) {
  std::shared_ptr<Dense> result =
      Dense::shared(TensorType::int32, Shape{1, 1, num_neurons}, Dense::Layout::RowMajor);
  const int8_t* w = weights.data<int8_t>();
  const uint8_t* in = spikes.data<uint8_t>();
  const uint64_t events = spikes.size();
  const uint64_t n = num_neurons;
  // Checked by division, so N * E is never formed and cannot overflow.
  if (weights.size() / n < events) {
    detail::invalid("dot_product", "weights hold " + std::to_string(weights.size()) +
                                       " values, expected " + std::to_string(events) + " x " +
                                       std::to_string(n) + ".");
  }
  detail::check_width("dot_product", "bits", bits);

  std::vector<uint32_t> acc(n, 0);  // wraps like the 32-bit accumulators
  const ColMajorIndex col_index(spikes);
  for (uint64_t i = 0; i < events; ++i) {
    const uint32_t v = in[i];
    // Zero spikes contribute nothing and are skipped, which makes the product event-driven.
    if (v == 0) {
      continue;
    }
    const int8_t* row = w + col_index(static_cast<uint32_t>(i)) * n;
    for (uint64_t j = 0; j < n; ++j) {
      // Unsigned arithmetic wraps modulo 2^32; the int8 weight is sign-extended first, so the bits
      // equal those of a signed 32-bit wrapped sum.
      acc[j] += v * static_cast<uint32_t>(static_cast<int32_t>(row[j]));
    }
  }
  int32_t* out = detail::elements<int32_t>(*result);
  for (uint64_t j = 0; j < n; ++j) {
    out[j] = static_cast<int32_t>(detail::saturate(detail::wrap32(acc[j]), bits));
  }
  return result;
}

std::shared_ptr<Dense> get_relevant_spikes_fc(const Dense& spikes) {
  const uint64_t events = spikes.dimensions().num_elements();
  std::shared_ptr<Dense> result = Dense::shared(
      TensorType::uint8, Shape{1, 1, static_cast<uint32_t>(events)}, Dense::Layout::RowMajor);
  const uint8_t* in = spikes.data<uint8_t>();
  uint8_t* out = detail::elements<uint8_t>(*result);
  const ColMajorIndex col_index(spikes);
  for (uint64_t i = 0; i < events; ++i) {
    // Element i lands at its ColMajor position, so out[k] is the spike whose weight row is k in
    // dot_product.
    out[col_index(static_cast<uint32_t>(i))] = in[i];
  }
  return result;
}

}  // namespace ops
}  // namespace lumeq
