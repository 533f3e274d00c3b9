#pragma once

#include <cstdint>
#include <memory>
#include <typeinfo>
#include <vector>

#include "model/shape.h"
#include "model/tensor_type.h"

namespace lumeq {

class Dense;
class Sparse;

// A value handled by the library: model inputs and outputs, layer variables,
// intermediate results and device events.
class Tensor {
 public:
  // The byte storage of a tensor.
  class Buffer {
   public:
    virtual ~Buffer() = default;
    virtual size_t size() const = 0;
    // Null for a read-only view.
    virtual char* data() = 0;
    virtual const char* data() const = 0;
  };

  virtual ~Tensor() = default;
  virtual TensorType type() const = 0;
  // Elements held: the shape's element count for a dense tensor, the number
  // of events for a sparse one.
  virtual uint64_t size() const = 0;
  virtual Shape dimensions() const = 0;
  virtual bool operator==(const Tensor& other) const = 0;
  virtual Buffer* buffer() = 0;
  virtual const Buffer* buffer() const = 0;

  bool operator!=(const Tensor& other) const { return !(*this == other); }

  static const char* type_name(TensorType type);
  static std::shared_ptr<const Dense> as_dense(std::shared_ptr<const Tensor> tensor);
  static std::shared_ptr<const Sparse> as_sparse(std::shared_ptr<const Tensor> tensor);
  // The tensor itself when dense, a RowMajor dense copy when sparse, else null.
  static std::shared_ptr<const Dense> ensure_dense(std::shared_ptr<const Tensor> tensor);

  // Panics unless the elements are stored as T.
  template <typename T>
  void check_type() const {
    if (!is_stored_as<T>(type())) {
      type_mismatch(typeid(T).name(), type());
    }
  }

 private:
  [[noreturn]] static void type_mismatch(const char* requested, TensorType actual);
};

namespace sparse {

// Walk over the events of a sparse tensor.
class Iterator {
 public:
  virtual std::vector<uint32_t> coords() const = 0;
  // The value of the current event: one element of the tensor's type.
  virtual const char* bytes() const = 0;
  // Sum over the dimensions of coordinate times stride.
  virtual uint64_t unravel(const std::vector<uint32_t>& strides) const = 0;
  virtual void next() = 0;
  virtual bool end() const = 0;

 protected:
  ~Iterator() = default;  // owned only through the shared pointer of begin()
};

}  // namespace sparse

// An event tensor; the device runtime implements it.
class Sparse : public Tensor {
 public:
  virtual std::shared_ptr<sparse::Iterator> begin() const = 0;

  // Two sparse tensors compare as ColMajor dense tensors; a dense one compares
  // in its own layout.
  bool operator==(const Tensor& other) const override;
};

}  // namespace lumeq
