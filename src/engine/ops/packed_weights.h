// Weight layouts the convolution kernels derive from their weights, kept
// between calls by the caller: an operation that owns one packs its weights
// once instead of once per sample.
//
// A kept layout is used only while the weights it was made from are unchanged
// byte for byte (and read with the same geometry): calls compare them, so
// weights written into a layer in place after set-up are seen by the next
// call, as they are without a PackedWeights. One object may serve several
// threads at once; each kernel call reads a layout made by itself or by an
// earlier call, never one being built.
//
// Comparing costs two more reads of the weights, as much as the convolution
// itself on a deep layer with a small image. Inside an UnchangedWeights run
// it is done once per run and kept layout: a later call of the same run,
// on any of the run's threads, with the same weight storage, trusts it.
#pragma once

#include <cstdint>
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

// A stretch of work during which no layer's weights change: the engine opens
// one per run over a batch of samples, which nothing writes into a layer
// until it ends. Weights written between two runs are seen by the next one.
class UnchangedWeights {
 public:
  UnchangedWeights();
  UnchangedWeights(const UnchangedWeights&) = delete;
  UnchangedWeights& operator=(const UnchangedWeights&) = delete;

  // While alive, the calling thread works inside `run` (which must outlive
  // it); entries nest, the innermost holds.
  class Entry {
   public:
    explicit Entry(const UnchangedWeights& run);
    ~Entry();
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

   private:
    uint64_t outer_;
  };

  // The run the calling thread works inside, or 0 outside any. Never reused.
  static uint64_t current();

 private:
  uint64_t id_;
};

}  // namespace ops
}  // namespace lumeq
