// Free functions over a model's outputs: passing samples through sequences,
// stacking per-sample results and rescaling them to real values.
#include <cstring>
#include <stdexcept>

#include "mapping/sequence.h"
#include "model/model.h"

namespace lumeq {
namespace {

// Every mismatch found while stacking ends here with the same message, whether it is of type,
// layout, shape, index or buffer size.
[[noreturn]] void inconsistent() { throw std::runtime_error("Cannot stack due to inconsistent dense."); }

// `inner` equals `outer` without its first (or last) dimension.
bool is_slice_of(const Shape& inner, const Shape& outer, bool drop_first) {
  // The rank must be exactly one higher. For example, inner (3,4) against outer (5,3,4) with
  // drop_first compares 3 with outer[1] and 4 with outer[2], so it is a slice. Without drop_first,
  // 3 is compared with 5 and the test fails.
  if (outer.size() != inner.size() + 1) {
    return false;
  }
  for (size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] != outer[drop_first ? i + 1 : i]) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Each sequence takes the previous one's outputs as its inputs, in order. Only the last sequence
// receives the labels; the earlier ones get null. With no sequences, the inputs come back
// unchanged.
std::vector<std::shared_ptr<const Tensor>> forward_samples(const std::vector<std::shared_ptr<const Tensor>>& inputs,
                                                           const std::vector<int>* labels,
                                                           const std::vector<std::shared_ptr<Sequence>>& sequences) {
  std::vector<std::shared_ptr<const Tensor>> current = inputs;
  for (size_t i = 0; i < sequences.size(); ++i) {
    auto* sequence = dynamic_cast<ForwardableSequence*>(sequences[i].get());
    if (!sequence) {
      throw std::runtime_error("The sequence " + sequences[i]->name() + " cannot run.");
    }
    current = sequence->forward_samples(current, i + 1 == sequences.size() ? labels : nullptr);
  }
  return current;
}

// Copies src in as slice number index of dst. A RowMajor dst is split on its first dimension and a
// ColMajor one on its last, so in either layout a slice is one contiguous run of bytes starting at
// index * bytes.
void stack(Dense* dst, uint32_t index, const Dense& src) {
  if (dst->type() != src.type() || dst->layout() != src.layout()) {
    inconsistent();
  }
  const Shape dims = dst->dimensions();
  const bool row_major = dst->layout() == Dense::Layout::RowMajor;
  // The slice must be a whole slice of dst: this bounds the copy below.
  if (index >= (row_major ? dims[0] : dims.back()) || !is_slice_of(src.dimensions(), dims, row_major)) {
    inconsistent();
  }
  const size_t bytes = src.buffer()->size();
  char* out = dst->buffer()->data();
  // Also refuses a dst buffer smaller than the slices need. For example, index 2 with 48-byte
  // slices needs at least 144 bytes.
  if (!out || (static_cast<size_t>(index) + 1) * bytes > dst->buffer()->size()) {
    inconsistent();
  }
  std::memcpy(out + static_cast<size_t>(index) * bytes, src.buffer()->data(), bytes);
}

std::shared_ptr<const Layer> get_model_last_layer(const Model& model) {
  const size_t count = model.get_layer_count();
  if (count == 0) {
    throw std::invalid_argument("Cannot perform that operation on an empty model.");
  }
  return model.get_layer(count - 1);
}

// Turns integer outputs into floats as (value - threshold[c]) / act_step[c], where c is the
// position on the last dimension. For example, value 130 with threshold 100 and step 0.5 gives
// 60.0. The result is RowMajor whatever the layout of outputs.
std::shared_ptr<Dense> get_rescaled_outputs(const Model& model, const Dense& outputs) {
  const std::shared_ptr<const Layer> last = get_model_last_layer(model);
  const std::shared_ptr<const Dense> threshold = last->variables().get("threshold");
  const std::shared_ptr<const Dense> act_step = last->variables().get("act_step");
  const Shape dims = outputs.dimensions();
  std::shared_ptr<Dense> result = Dense::create(TensorType::float32, dims, Dense::Layout::RowMajor);
  const int32_t* values = outputs.data<int32_t>();
  const int32_t* thresholds = threshold->data<int32_t>();
  const float* steps = act_step->data<float>();
  float* out = result->data<float>();

  // Walk the outputs through their own strides, in RowMajor order, with the
  // last dimension as the channel.
  const size_t rank = dims.size();
  const uint32_t channels = dims.back();
  if (threshold->size() < channels || act_step->size() < channels) {
    throw std::invalid_argument("The threshold and act_step variables must hold one value per output channel.");
  }
  const std::vector<uint32_t>& strides = outputs.strides();
  std::vector<uint32_t> index(rank, 0);
  // index works as an odometer over dims with the last dimension fastest. So i counts the result
  // in RowMajor order, while offset follows the strides of outputs; a ColMajor input is reordered
  // this way.
  for (uint64_t i = 0; i < result->size(); ++i) {
    uint64_t offset = 0;
    for (size_t d = 0; d < rank; ++d) {
      offset += static_cast<uint64_t>(index[d]) * strides[d];
    }
    const uint32_t c = index[rank - 1];
    // In 64 bits: the difference of two int32 values does not wrap.
    const int64_t centred = int64_t{values[offset]} - int64_t{thresholds[c]};
    out[i] = static_cast<float>(centred) / steps[c];
    for (size_t d = rank; d-- > 0;) {
      if (++index[d] < dims[d]) {
        break;
      }
      index[d] = 0;
    }
  }
  return result;
}

}  // namespace lumeq
