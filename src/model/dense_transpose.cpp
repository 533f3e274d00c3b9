/*
 * Copies a three-dimensional tensor into a new one with permuted axes: it checks the shape and the
 * axis list, then walks every input index and writes each element to its permuted position using
 * both tensors' strides. Only float, signed char and unsigned char are instantiated.
 */
#include <array>

#include "model/dense.h"
#include "model/helpers.h"

namespace lumeq {

template <typename T>
std::shared_ptr<Dense> Dense::transpose(const std::vector<uint32_t>& axes) const {
  const Shape in_shape = dimensions();
  if (axes.size() != 3 || in_shape.size() != 3) panic("Dense::transpose only supports 3D tensors.");
  std::array<bool, 3> seen{};
  for (uint32_t axis : axes) {
    // Three entries, each below 3 and none repeated, can only be a permutation.
    if (axis > 2 || seen[axis]) panic("Dense::transpose expects a permutation of the axes 0, 1 and 2.");
    seen[axis] = true;
  }
  const T* in = data<T>();
  std::shared_ptr<Dense> out =
      Dense::create(type(), Shape{in_shape[axes[0]], in_shape[axes[1]], in_shape[axes[2]]}, layout());
  T* dst = out->data<T>();
  const std::vector<uint32_t>& is = strides();
  const std::vector<uint32_t>& os = out->strides();
  uint64_t p[3];
  for (p[0] = 0; p[0] < in_shape[0]; ++p[0]) {
    for (p[1] = 0; p[1] < in_shape[1]; ++p[1]) {
      for (p[2] = 0; p[2] < in_shape[2]; ++p[2]) {
        const uint64_t from = p[0] * is[0] + p[1] * is[1] + p[2] * is[2];
        // Output dimension a has length in_shape[axes[a]], so its index is p[axes[a]]; with axes
        // {2,0,1}, input index (p0,p1,p2) lands at output index (p2,p0,p1).
        const uint64_t to = p[axes[0]] * os[0] + p[axes[1]] * os[1] + p[axes[2]] * os[2];
        dst[to] = in[from];
      }
    }
  }
  return out;
}

template std::shared_ptr<Dense> Dense::transpose<float>(const std::vector<uint32_t>&) const;
template std::shared_ptr<Dense> Dense::transpose<signed char>(const std::vector<uint32_t>&) const;
template std::shared_ptr<Dense> Dense::transpose<unsigned char>(const std::vector<uint32_t>&) const;

}  // namespace lumeq
