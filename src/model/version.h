#pragma once

namespace lumeq {

// The library version, written into model buffers and device programs.
const char* version();

}  // namespace lumeq
