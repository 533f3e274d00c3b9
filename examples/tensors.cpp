// Tensors in liblumeq: make one, view it, split a batch into samples without
// copying, compare, and see the library refuse a bad shape.
#include <lumeq.h>

#include <cstdint>
#include <cstdio>
#include <stdexcept>

using lumeq::Dense;
using lumeq::TensorType;

int main() {
  std::printf("liblumeq %s\n", lumeq::version());

  // A batch of 4 samples of 2x3 int8 values, filled 0, 1, 2, ...
  auto batch = Dense::create(TensorType::int8, {4, 2, 3}, Dense::Layout::RowMajor);
  int8_t* values = batch->data<int8_t>();
  for (uint64_t i = 0; i < batch->size(); ++i) {
    values[i] = static_cast<int8_t>(i);
  }
  std::printf("batch: %s %s, %lu elements, strides (%u, %u, %u)\n",
              lumeq::Tensor::type_name(batch->type()), batch->dimensions().to_string().c_str(),
              static_cast<unsigned long>(batch->size()), batch->strides()[0], batch->strides()[1],
              batch->strides()[2]);

  // Split into per-sample views: no byte is copied.
  // Views are read-only: read them through a const reference.
  auto samples = Dense::split(*batch);
  for (size_t i = 0; i < samples.size(); ++i) {
    const Dense& sample = *samples[i];
    const int8_t* s = sample.data<int8_t>();
    std::printf("sample %zu %s: first value %d\n", i, samples[i]->dimensions().to_string().c_str(), s[0]);
  }

  // A copy of sample 2 equals the view; a different layout does not.
  const char* sample2 = static_cast<const Dense&>(*samples[2]).buffer()->data();
  auto copy = Dense::copy(sample2, 6, TensorType::int8, {2, 3}, Dense::Layout::RowMajor);
  auto col = Dense::copy(sample2, 6, TensorType::int8, {2, 3}, Dense::Layout::ColMajor);
  std::printf("copy == view: %s, ColMajor copy == view: %s\n", *copy == *samples[2] ? "yes" : "no",
              *col == *samples[2] ? "yes" : "no");

  try {
    Dense::create(TensorType::int32, {65536, 65536}, Dense::Layout::RowMajor);
  } catch (const std::runtime_error& e) {
    std::printf("refused as expected: %s\n", e.what());
  }
  return 0;
}
