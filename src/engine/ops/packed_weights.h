// Weight layouts the convolution kernels derive from their weights, kept
// between calls by the caller: an operation that owns one packs its weights
// once instead of once per sample.
//
// A kept layout is used only while the weights it was made from are unchanged
// byte for byte (and read with the same geometry): every call compares them,
// so weights written into a layer in place after set-up are seen by the next
// call, as they are without a PackedWeights. One object may serve several
// threads at once; each kernel call reads a layout made by itself or by an
// earlier call, never one being built.
#pragma once

#include <memory>

namespace lumeq {
namespace ops {

class PackedWeights {
 public:
  PackedWeights();
  ~PackedWeights();
  PackedWeights(const PackedWeights&) = delete;
  PackedWeights& operator=(const PackedWeights&) = delete;

  // The layouts themselves: defined by the kernels (pack_cache.h).
  struct Slots;
  Slots& slots() { return *slots_; }

 private:
  std::unique_ptr<Slots> slots_;
};

}  // namespace ops
}  // namespace lumeq
