#include "engine/learn.h"

#include <stdexcept>

namespace lumeq {
namespace learn {

// Stand-in until the learning rule is part of the library.
void learn(std::shared_ptr<const Dense>, const Dense&, Layer* layer, uint8_t*, int) {
  throw std::runtime_error("The layer " + (layer ? layer->get_name() : std::string()) +
                           " cannot learn in software: the learning rule is not available.");
}

}  // namespace learn
}  // namespace lumeq
