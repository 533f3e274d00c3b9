// Host-side conversion of a hardware program's inputs and outputs, with the
// scales, zero points and offsets stored in the program.
#pragma once

#include <memory>

#include "model/dense.h"
#include "program/program_info.h"

namespace lumeq {
namespace ops {

// A user input in the program's 8-bit input form, row-major; a channels-first
// program's (c, h, w) input becomes (h, w, c). Float members apply
// round(x * scale[c]) (half away from zero) + zero_point[c], then clamp to
// [0, 15] for a 4-bit program, [-128, 127] for a signed one, else [0, 255].
// Integer members only bring values into the program's range. Members:
// <float, signed char>, <float, unsigned char>, <signed char, signed char>,
// <unsigned char, unsigned char>. Panics "quantize expects a 3D float
// inputs" for an input that is neither three-dimensional nor float32.
template <typename In, typename Out>
std::shared_ptr<Dense> quantize(std::shared_ptr<const Dense> input, const ProgramInfo& info);

// A raw three-dimensional output as float32: (v - output_shift[c]) x
// output_scales[c]. Members <int>, <short>, <signed char>. Panics
// "dequantize expects a 3D Dense" otherwise.
template <typename T>
std::unique_ptr<Dense> dequantize(const Dense& raw, const ProgramInfo& info);

extern template std::shared_ptr<Dense> quantize<float, signed char>(std::shared_ptr<const Dense>,
                                                                    const ProgramInfo&);
extern template std::shared_ptr<Dense> quantize<float, unsigned char>(std::shared_ptr<const Dense>,
                                                                      const ProgramInfo&);
extern template std::shared_ptr<Dense> quantize<signed char, signed char>(std::shared_ptr<const Dense>,
                                                                          const ProgramInfo&);
extern template std::shared_ptr<Dense> quantize<unsigned char, unsigned char>(std::shared_ptr<const Dense>,
                                                                              const ProgramInfo&);
extern template std::unique_ptr<Dense> dequantize<int>(const Dense&, const ProgramInfo&);
extern template std::unique_ptr<Dense> dequantize<short>(const Dense&, const ProgramInfo&);
extern template std::unique_ptr<Dense> dequantize<signed char>(const Dense&, const ProgramInfo&);

}  // namespace ops
}  // namespace lumeq
