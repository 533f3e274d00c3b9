#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "model/tensor.h"

namespace lumeq {

// A dense tensor: one contiguous byte block with a layout and strides counted
// in elements.
class Dense : public Tensor {
 public:
  enum class Layout : int32_t {
    RowMajor = 0,  // last dimension contiguous
    ColMajor = 1,  // first dimension contiguous
  };

  virtual Layout layout() const = 0;
  virtual const std::vector<uint32_t>& strides() const = 0;
  // The stride of one dimension, from the shape and layout: unlike
  // strides(), it allocates nothing, for kernels that run once per sample.
  // Panics "Dimension ... out of range" past the tensor's rank.
  uint64_t stride(size_t dim) const;
  // Changes the shape in place; the element count must stay the same.
  virtual void reshape(const Shape& shape) = 0;

  bool operator==(const Tensor& other) const override;

  // Read-only elements, after checking that they are stored as T.
  template <typename T>
  const T* data() const {
    check_type<T>();
    return reinterpret_cast<const T*>(buffer()->data());
  }
  // Writable elements (null for a view), after the same check.
  template <typename T>
  T* data() {
    check_type<T>();
    return reinterpret_cast<T*>(buffer()->data());
  }

  // A copy of a three-dimensional tensor whose dimension a is this tensor's
  // dimension axes[a], in the same type and layout; T is the element type
  // (float, signed char or unsigned char). Panics "Dense::transpose only
  // supports 3D tensors." unless both the tensor and `axes` have three
  // entries, "Dense::transpose expects a permutation of the axes 0, 1 and 2."
  // for any other axis list.
  template <typename T>
  std::shared_ptr<Dense> transpose(const std::vector<uint32_t>& axes) const;

  static std::vector<uint32_t> eval_strides(const Shape& shape, Layout layout);
  static std::unique_ptr<Dense> create(TensorType type, const Shape& shape, Layout layout);
  // As create, but the elements are left unset: for kernels that write every
  // element before the tensor is handed out. Debug builds fill them with a
  // non-zero pattern so that an element left unwritten shows in tests.
  static std::unique_ptr<Dense> create_for_overwrite(TensorType type, const Shape& shape,
                                                     Layout layout);
  // A read-only tensor over memory the caller owns and keeps alive.
  static std::unique_ptr<Dense> create_view(const char* data, TensorType type, const Shape& shape,
                                            Layout layout);
  // As create, create_for_overwrite and create_view, made shared: the
  // tensor, its buffer object and its shared count take one allocation
  // (the elements come from the thread's reuse scope when made for
  // overwrite), where converting a unique pointer takes three.
  static std::shared_ptr<Dense> shared(TensorType type, const Shape& shape, Layout layout);
  static std::shared_ptr<Dense> shared_for_overwrite(TensorType type, const Shape& shape, Layout layout);
  static std::shared_ptr<Dense> shared_view(const char* data, TensorType type, const Shape& shape, Layout layout);
  // A read-only view of the elements of `source` in `shape` (the same
  // element count, else the panic of reshape), in one allocation; it keeps
  // `source` alive.
  static std::shared_ptr<const Dense> shared_reshaped(std::shared_ptr<const Dense> source, const Shape& shape);
  static std::unique_ptr<Dense> copy(const char* data, size_t size, TensorType type,
                                     const Shape& shape, Layout layout);
  static std::unique_ptr<Dense> from_sparse(const Sparse& sparse, Layout layout);
  // Read-only views of the slices along the outermost dimension (the first
  // for RowMajor, the last for ColMajor); the source must outlive them.
  static std::vector<std::shared_ptr<Dense>> split(const Dense& source);
};

// Owned storage, zero-filled unless made for overwrite.
class DenseOwnedBuffer final : public Tensor::Buffer {
 public:
  enum class Fill { zeros, unset };
  explicit DenseOwnedBuffer(size_t size, Fill fill = Fill::zeros);
  size_t size() const override { return size_; }
  char* data() override { return data_.get(); }
  const char* data() const override { return data_.get(); }

 private:
  struct Free {
    void operator()(char* p) const;
  };
  std::unique_ptr<char, Free> data_;
  size_t size_;
};

// Read-only view of memory owned elsewhere.
class DenseViewConstBuffer final : public Tensor::Buffer {
 public:
  DenseViewConstBuffer(const char* data, size_t size) : data_(data), size_(size) {}
  size_t size() const override { return size_; }
  char* data() override { return nullptr; }
  const char* data() const override { return data_; }

 private:
  const char* data_;
  size_t size_;
};

class DenseImpl : public Dense {
 public:
  DenseImpl(TensorType type, const Shape& shape, Layout layout, std::unique_ptr<Buffer> buffer);
  ~DenseImpl() override;
  DenseImpl(const DenseImpl&) = delete;
  DenseImpl& operator=(const DenseImpl&) = delete;

  TensorType type() const override { return type_; }
  uint64_t size() const override { return size_; }
  Shape dimensions() const override { return shape_; }
  Buffer* buffer() override { return buffer_; }
  const Buffer* buffer() const override { return buffer_; }
  Layout layout() const override { return layout_; }
  const std::vector<uint32_t>& strides() const override;
  void reshape(const Shape& shape) override;

 protected:
  // Over a buffer the derived object holds itself: the tensor and its
  // buffer then take one allocation.
  DenseImpl(TensorType type, const Shape& shape, Layout layout, Buffer* held);

 private:
  TensorType type_;
  Shape shape_;
  Layout layout_;
  uint64_t size_;
  // Made when first asked for (most tensors a run makes never are), by
  // whichever thread asks first.
  mutable std::atomic<std::vector<uint32_t>*> strides_{nullptr};
  std::unique_ptr<Buffer> owned_;
  Buffer* buffer_;
};

}  // namespace lumeq
