// The DMA engines of a device, as the descriptor formats need them.
#pragma once

#include <cstdint>

namespace lumeq {
namespace dma {

// One DMA engine: its ring of descriptors in device memory and its registers.
struct Engine {
  uint32_t descriptors_address = 0;  // device address of the descriptor memory; 0 until allocated
  uint32_t descriptor_bytes = 0;     // size of one descriptor
  uint32_t register_base = 0;
  uint32_t alignment = 0;            // of the descriptor memory

  Engine() = default;
  Engine(uint32_t register_base, uint32_t descriptor_bytes, uint32_t alignment)
      : descriptor_bytes(descriptor_bytes), register_base(register_base), alignment(alignment) {}
};

// The configuration DMA engine: sends program tracks into the mesh.
struct Config {
  Engine engine;
};

// An input DMA engine; the dynamic type selects the input descriptor layout.
class Input {
 public:
  explicit Input(const Engine& engine) : engine(engine) {}
  virtual ~Input() = default;

  Engine engine;
};

// Inputs as DMA events.
class Event : public Input {
 public:
  using Input::Input;
};

// Dense inputs to the HRC.
class Hrc : public Input {
 public:
  using Input::Input;
};

// A skip-connection store channel: its descriptor ring (64-byte descriptors,
// alignment 16; the register base is unused) and its output-buffer slots.
struct Skip {
  Engine descriptors;
  uint32_t output_buffer = 0;
};

}  // namespace dma
}  // namespace lumeq
