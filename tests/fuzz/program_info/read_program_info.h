// What the program information fuzz target and the robustness tests run on
// each input: read it as a whole program buffer and ask every question the
// view answers. A std::exception is a clean refusal; anything else (a crash,
// a sanitizer report) is a finding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>

#include "program/program_info.h"

namespace lumeq {
namespace fuzzing {

inline void read_program_info(const uint8_t* data, size_t size) {
  const ProgramInfo info(data, size);
  // Accessors that may refuse what a verified buffer lacks.
  auto guarded = [](auto f) {
    try {
      f();
    } catch (const std::exception&) {
    }
  };
  guarded([&] { info.input_dims(); });
  guarded([&] { info.output_dims(); });
  info.device_version();
  info.input_scales().to_vector();
  info.output_scales().to_vector();
  info.output_shift().to_vector();
  info.input_zero_points().to_vector();
  info.epg_registers().to_vector();
  info.dummy_desc_hdr_span();
  info.learn_weights_word_size();
  info.program_data_required_memory();
  info.fnp2_required_memory();
  info.number_of_program_descriptors_required();
  info.number_of_extra_program_descriptors_required();
  for (uint32_t p = 0; p < info.number_of_passes(); ++p) {
    info.skipdma_store_track(p);
    info.skipdma_load_track(p);
  }
}

}  // namespace fuzzing
}  // namespace lumeq
