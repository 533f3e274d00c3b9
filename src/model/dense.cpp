/*
 * Builds dense tensors over several kinds of byte storage: zero-filled or uninitialised memory it
 * owns, storage from the thread's reuse scope, a view over caller bytes, or another tensor's bytes
 * kept alive. DenseWith places each buffer object and its DenseImpl in one allocation, the buffer
 * built first so the DenseImpl can point at it. Strides are made lazily on the first strides()
 * call and shared by threads through an atomic pointer. The factories size every buffer as element
 * count times element bytes, and copy, from_sparse, split and operator== work on those raw bytes.
 */
#include "model/dense.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "model/helpers.h"
#include "model/reuse_scope.h"

namespace lumeq {
namespace {

constexpr uint64_t kMaxStride = Shape::kMaxElements;

// Storage for overwrite: from the thread's reuse scope when one is open.
class ReusableBuffer final : public Tensor::Buffer {
 public:
  // Debug builds fill fresh storage with a fixed byte pattern, so reads of bytes not yet written
  // stand out.
  explicit ReusableBuffer(size_t size) : storage_(acquire_storage(size)), size_(size) {
#ifndef NDEBUG
    std::memset(storage_.data, 0xA5, size);
#endif
  }
  // Returns the storage to the pool it came from, with the same size, so copying is deleted to
  // keep the release to one.
  ~ReusableBuffer() override { release_storage(storage_.data, size_, storage_.pool); }
  ReusableBuffer(const ReusableBuffer&) = delete;
  ReusableBuffer& operator=(const ReusableBuffer&) = delete;
  size_t size() const override { return size_; }
  char* data() override { return storage_.data; }
  const char* data() const override { return storage_.data; }

 private:
  ReusableStorage storage_;
  size_t size_;
};

// Element count times element width: for example, 6 elements of a 4-byte type need 24 bytes.
size_t storage_bytes(TensorType type, const Shape& shape) {
  const size_t element_bytes = bytes_per_element(type);
  return static_cast<size_t>(shape.num_elements()) * element_bytes;
}

[[noreturn]] void copy_size_mismatch(const Shape& shape, size_t expected, size_t got) {
  const auto e = static_cast<unsigned long>(expected);
  const auto g = static_cast<unsigned long>(got);
  // Only ranks 1 and 3 print every dimension; rank 2 and ranks above 3 show the first and last
  // only.
  switch (shape.size()) {
    case 0: panic("Error in tensor shape, it can't be empty.");
    case 1: panic("Size mismatch for tensor of shape (%u), expected %lu but got %lu bytes.", shape[0], e, g);
    case 3:
      panic("Size mismatch for tensor of shape (%u,%u,%u), expected %lu but got %lu bytes.", shape[0],
            shape[1], shape[2], e, g);
    default:
      panic("Size mismatch for tensor of shape (%u,...,%u), expected %lu but got %lu bytes.",
            shape[0], shape.back(), e, g);
  }
}

}  // namespace

// calloc hands out fresh pages already zeroed instead of writing zeros over
// them: large tensors cost no extra pass.
DenseOwnedBuffer::DenseOwnedBuffer(size_t size, Fill fill)
    : data_(static_cast<char*>(fill == Fill::zeros ? std::calloc(size ? size : 1, 1)
                                                   : std::malloc(size ? size : 1))),
      size_(size) {
  // A size of 0 still asks for 1 byte, so a null result here means the allocation failed, not an
  // empty tensor.
  if (!data_) {
    throw std::bad_alloc();
  }
#ifndef NDEBUG
  if (fill == Fill::unset) std::memset(data_.get(), 0xA5, size);
#endif
}

// Matches the malloc and calloc in the constructor.
void DenseOwnedBuffer::Free::operator()(char* p) const { std::free(p); }

DenseImpl::DenseImpl(TensorType type, const Shape& shape, Layout layout, std::unique_ptr<Buffer> buffer)
    : DenseImpl(type, shape, layout, buffer.get()) {
  // The delegated constructor has already taken the raw pointer; this keeps the buffer alive as
  // long as the tensor.
  owned_ = std::move(buffer);
}

// The element count bounds every stride: checking it checks them.
DenseImpl::DenseImpl(TensorType type, const Shape& shape, Layout layout, Buffer* held)
    : type_(type), shape_(shape), layout_(layout), size_(shape.num_elements()), buffer_(held) {}

// The strides vector is made lazily by strides() and owned here.
DenseImpl::~DenseImpl() { delete strides_.load(std::memory_order_relaxed); }

const std::vector<uint32_t>& DenseImpl::strides() const {
  std::vector<uint32_t>* strides = strides_.load(std::memory_order_acquire);
  if (strides == nullptr) {
    // Made before the exchange. When another thread wins, `made` is freed as the unique_ptr leaves
    // scope, and every caller returns the single stored vector.
    auto made = std::make_unique<std::vector<uint32_t>>(eval_strides(shape_, layout_));
    if (strides_.compare_exchange_strong(strides, made.get(), std::memory_order_acq_rel)) {
      strides = made.release();
    }  // else another thread's, now in `strides`
  }
  return *strides;
}

// Only the element count must match. If strides have not been made yet, they are made later from
// the new shape.
void DenseImpl::reshape(const Shape& shape) {
  if (shape.num_elements() != shape_.num_elements()) {
    panic("Cannot reshape with incompatible shape");
  }
  // Filled in place: a reference taken before stays valid.
  if (std::vector<uint32_t>* strides = strides_.load(std::memory_order_acquire)) {
    *strides = eval_strides(shape, layout_);
  }
  shape_ = shape;
}

namespace {

// Base-from-member: the buffer is built before the DenseImpl that refers to it.
template <class B>
struct BufferMember {
  // Listed as the first base of DenseWith, so the buffer is constructed before DenseImpl takes its
  // address.
  template <class... Args>
  explicit BufferMember(Args&&... args) : member(std::forward<Args>(args)...) {}
  B member;
};

// A tensor and its buffer object in one allocation.
template <class B>
class DenseWith final : private BufferMember<B>, public DenseImpl {
 public:
  template <class... Args>
  DenseWith(TensorType type, const Shape& shape, Dense::Layout layout, Args&&... args)
      : BufferMember<B>(std::forward<Args>(args)...), DenseImpl(type, shape, layout, &this->member) {}
};

}  // namespace

// Computed from the dimensions on each call, not read from the cached strides. For shape (2,3,4),
// row-major stride(0) is 3*4=12 and stride(2) is 1; col-major stride(2) is 2*3=6.
uint64_t Dense::stride(size_t dim) const {
  const Shape shape = dimensions();
  if (dim >= shape.size()) {
    panic("Dimension %i out of range for a tensor of %i", static_cast<int>(dim), static_cast<int>(shape.size()));
  }
  const bool col_major = layout() == Layout::ColMajor;
  uint64_t stride = 1;
  for (size_t d = col_major ? 0 : dim + 1; d < (col_major ? dim : shape.size()); ++d) {
    stride *= shape[d];
  }
  return stride;
}

// Walks from the fastest-varying dimension. For row-major (2,3,4): dim 2 gets 1, dim 1 gets 4, dim
// 0 gets 12, and running ends at 24. The last check therefore bounds the whole element count,
// which keeps every stride within uint32_t.
std::vector<uint32_t> Dense::eval_strides(const Shape& shape, Layout layout) {
  const size_t count = shape.size();
  std::vector<uint32_t> strides(count);
  uint64_t running = 1;
  for (size_t step = 0; step < count; ++step) {
    const size_t dim = layout == Layout::ColMajor ? step : count - 1 - step;
    strides[dim] = static_cast<uint32_t>(running);
    running *= shape[dim];
    if (running > kMaxStride) {
      // The message reports the walk step, which for row-major counts from the last dimension.
      panic("Stride of dimension %i out of range (%lu/%u)", static_cast<int>(step),
            static_cast<unsigned long>(running), static_cast<unsigned>(kMaxStride));
    }
  }
  return strides;
}

namespace {

// The element count, checked first, bounds every stride.
std::unique_ptr<Dense> create_owned(TensorType type, const Shape& shape, Dense::Layout layout,
                                    DenseOwnedBuffer::Fill fill) {
  const size_t bytes = storage_bytes(type, shape);
  // Only tensors meant to be overwritten draw from the reuse scope; zero-filled ones own memory
  // from calloc.
  if (fill == DenseOwnedBuffer::Fill::unset) {
    return std::make_unique<DenseWith<ReusableBuffer>>(type, shape, layout, bytes);
  }
  return std::make_unique<DenseWith<DenseOwnedBuffer>>(type, shape, layout, bytes, fill);
}

}  // namespace

std::shared_ptr<Dense> Dense::shared(TensorType type, const Shape& shape, Layout layout) {
  return std::make_shared<DenseWith<DenseOwnedBuffer>>(type, shape, layout, storage_bytes(type, shape),
                                                       DenseOwnedBuffer::Fill::zeros);
}

std::shared_ptr<Dense> Dense::shared_for_overwrite(TensorType type, const Shape& shape, Layout layout) {
  return std::make_shared<DenseWith<ReusableBuffer>>(type, shape, layout, storage_bytes(type, shape));
}

std::shared_ptr<Dense> Dense::shared_view(const char* data, TensorType type, const Shape& shape, Layout layout) {
  return std::make_shared<DenseWith<DenseViewConstBuffer>>(type, shape, layout, data, storage_bytes(type, shape));
}

namespace {

// A read-only view that holds the tensor it shows.
class KeptViewBuffer final : public Tensor::Buffer {
 public:
  // Keeps the source tensor alive for as long as this view exists.
  explicit KeptViewBuffer(std::shared_ptr<const Dense> source) : source_(std::move(source)) {}
  size_t size() const override { return source_->buffer()->size(); }
  // No writable pointer: a reshaped tensor is read-only through this buffer.
  char* data() override { return nullptr; }
  const char* data() const override { return source_->buffer()->data(); }

 private:
  std::shared_ptr<const Dense> source_;
};

}  // namespace

// Shares the source's bytes under a new shape with the same type and layout; only the element
// counts must agree.
std::shared_ptr<const Dense> Dense::shared_reshaped(std::shared_ptr<const Dense> source, const Shape& shape) {
  if (shape.num_elements() != source->dimensions().num_elements()) {
    panic("Cannot reshape with incompatible shape");
  }
  const TensorType type = source->type();
  const Layout layout = source->layout();
  return std::make_shared<DenseWith<KeptViewBuffer>>(type, shape, layout, std::move(source));
}

std::unique_ptr<Dense> Dense::create(TensorType type, const Shape& shape, Layout layout) {
  return create_owned(type, shape, layout, DenseOwnedBuffer::Fill::zeros);
}

std::unique_ptr<Dense> Dense::create_for_overwrite(TensorType type, const Shape& shape,
                                                   Layout layout) {
  return create_owned(type, shape, layout, DenseOwnedBuffer::Fill::unset);
}

std::unique_ptr<Dense> Dense::create_view(const char* data, TensorType type, const Shape& shape,
                                          Layout layout) {
  const size_t bytes = storage_bytes(type, shape);
  return std::make_unique<DenseWith<DenseViewConstBuffer>>(type, shape, layout, data, bytes);
}

std::unique_ptr<Dense> Dense::copy(const char* data, size_t size, TensorType type, const Shape& shape,
                                   Layout layout) {
  // The tensor starts zeroed, so the size check below can compare against its real buffer size.
  auto tensor = create(type, shape, layout);
  const size_t expected = tensor->buffer()->size();
  if (size != expected) {
    copy_size_mismatch(shape, expected, size);
  }
  // Skipped for zero bytes, so `data` is never read when there is nothing to copy.
  if (size) {
    std::memcpy(tensor->buffer()->data(), data, size);
  }
  return tensor;
}

std::unique_ptr<Dense> Dense::from_sparse(const Sparse& sparse, Layout layout) {
  const Shape shape = sparse.dimensions();
  auto dense = create(sparse.type(), shape, layout);
  const size_t element_bytes = bytes_per_element(sparse.type());
  // A copy of the strides, used to turn each event's coordinates into an element offset. Elements
  // with no event stay zero.
  const std::vector<uint32_t> strides = dense->strides();
  char* out = dense->buffer()->data();
  for (auto it = sparse.begin(); !it->end(); it->next()) {
    const std::vector<uint32_t> coords = it->coords();
    // The rank must match and every coordinate must be inside its dimension, so the write below
    // stays within the buffer.
    bool inside = coords.size() == shape.size();
    for (size_t i = 0; inside && i < coords.size(); ++i) {
      inside = coords[i] < shape[i];
    }
    if (!inside) {
      panic("Sparse event outside of the tensor shape");
    }
    std::memcpy(out + it->unravel(strides) * element_bytes, it->bytes(), element_bytes);
  }
  return dense;
}

std::vector<std::shared_ptr<Dense>> Dense::split(const Dense& source) {
  const Shape shape = source.dimensions();
  if (shape.size() == 1) {
    panic("Cannot split a one-dimension tensor");
  }
  std::vector<uint32_t> dims = shape.to_vector();
  uint32_t slices = 0;
  // Col-major splits along the last dimension and row-major along the first, the slowest-varying
  // one in each case. For example, a row-major float tensor of shape (4,2,3) has 96 bytes and
  // becomes 4 views of shape (2,3) with 24 bytes each.
  if (source.layout() == Layout::ColMajor && !dims.empty()) {
    slices = dims.back();
    dims.pop_back();
  } else if (!dims.empty()) {
    slices = dims.front();
    dims.erase(dims.begin());
  }
  const Shape slice_shape(dims);
  const size_t slice_bytes = source.buffer()->size() / slices;
  const char* data = source.buffer()->data();
  std::vector<std::shared_ptr<Dense>> result;
  result.reserve(slices);
  for (uint32_t i = 0; i < slices; ++i) {
    // Each slice is a view into the source's bytes at offset i*slice_bytes.
    result.push_back(shared_view(data + i * slice_bytes, source.type(), slice_shape, source.layout()));
  }
  return result;
}

bool Dense::operator==(const Tensor& other) const {
  if (auto sparse = dynamic_cast<const Sparse*>(&other)) {
    // A sparse tensor is first made dense in this tensor's layout, so mixed kinds compare by their
    // elements.
    return *this == *from_sparse(*sparse, layout());
  }
  auto dense = dynamic_cast<const Dense*>(&other);
  if (!dense || type() != dense->type() || layout() != dense->layout() ||
      dimensions() != dense->dimensions() || size() != dense->size()) {
    return false;
  }
  // Buffer sizes are compared as well, and memcmp is skipped for empty buffers.
  const size_t bytes = buffer()->size();
  return bytes == dense->buffer()->size() &&
         (bytes == 0 || std::memcmp(buffer()->data(), dense->buffer()->data(), bytes) == 0);
}

}  // namespace lumeq
