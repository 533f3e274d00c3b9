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

// How the configuration engine was last set up, so that a recovery can set
// it up again the same way.
struct ConfigSetup {
  enum class Kind {
    None,       // never set up
    Program,    // for a loaded program (init_config_dma)
    Temporary,  // a ring of its own for one request between programs (init_default_dma)
  };
  Kind kind = Kind::None;
  uint32_t slots = 0;
  bool multi_pass = false;            // a program of several passes
  uint32_t descriptors_per_pass = 0;  // several passes: of each pass
  uint32_t extra = 0;                 // several passes: the extra-descriptor register's value
};

// The configuration DMA engine: sends program tracks into the mesh.
struct Config {
  Engine engine;
  ConfigSetup setup;
  // Set before a request's first transfer and cleared only when a request
  // completes or the set-up is dropped with the program. While set, nobody
  // knows where the engine stands in its ring or what it holds (a transfer
  // the link refused may have reached the board or not), so the next waited
  // request resets and re-arms the engine first, as its set-up did.
  bool needs_reset = false;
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
