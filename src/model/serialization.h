// The model buffer: a model written to bytes and read back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace lumeq {

class Layer;
class LearningParams;
class Model;

namespace serialization {

// Oldest library version whose models this library still reads.
extern const char* const minimum_compatible_version;

// Packs "major.minor.patch" as major * 2^48 + minor * 2^32 + patch * 2^16.
// Missing parts count as 0 ("1.2" is 1.2.0) and text after the third number
// is ignored. A part without digits throws std::invalid_argument, one outside
// 32 bits std::out_of_range, both naming the text.
uint64_t get_version(const std::string& text);

// The model buffer of `model` (Model::to_buffer).
std::vector<uint8_t> serialize_model(const Model& model);

// The model stored in a model buffer of `size` bytes (Model::from_buffer).
// The buffer is verified first; malformed bytes are refused with an
// exception, never read past their end.
std::unique_ptr<Model> deserialize_model(const char* data, size_t size);

// Writes layers (in model order, each naming its inbound layers) and the
// optional learning parameters of their model as a finished model buffer.
// Throws std::runtime_error "Cannot save an empty model." without layers,
// std::runtime_error before writing layers of which one has an empty name
// or two have the same name (renamed after they were added), and
// std::runtime_error before the buffer would reach the 2 GiB limit of the
// format.
std::vector<uint8_t> serialize_layers(const std::vector<std::shared_ptr<Layer>>& layers,
                                      const LearningParams* learning);

}  // namespace serialization
}  // namespace lumeq
