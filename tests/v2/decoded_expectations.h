// Expectations on decoded second-generation blocks, shared by the recorder
// tests and the program-content tests: a record's blocks in order, and memory
// images compared value by value with the layer's variables. Nothing here
// calls the library's formatters.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "common/hrc_weights.h"
#include "common/program_decoder.h"
#include "common/v2_program_view.h"
#include "mapping/hw_ident.h"
#include "model/dense.h"
#include "model/layer.h"
#include "program/program_record.h"

namespace lumeq {
namespace v2_test {

using testing::expect_hrc_weights3;

// Target codes of the configuration header, by target.
constexpr uint8_t kCodeWeights0 = 0, kCodeWeights1 = 1, kCodeInputShift = 2, kCodeMergeShift = 3,
                  kCodeVariables = 4, kCodeLut = 5, kCodeFnpMemory = 6, kCodeRegisters = 8;

// Element of a tensor at up to four coordinates, through its strides.
inline int element(const Dense& t, std::initializer_list<uint32_t> coords) {
  uint64_t at = 0;
  size_t i = 0;
  for (uint32_t c : coords) at += uint64_t{c} * t.strides().at(i++);
  switch (t.type()) {
    case TensorType::uint8:
    case TensorType::uint4:
    case TensorType::uint2: return t.data<uint8_t>()[at];
    case TensorType::int32: return t.data<int32_t>()[at];
    default: return t.data<int8_t>()[at];
  }
}

inline int var(const Layer& layer, const char* name, uint32_t i) {
  return element(*layer.variables().get(name), {i});
}

// 8- or 4-bit ordinary convolution weights of filters start .. start + n - 1,
// weights tensor (kernel x, kernel y, channel, filter).
inline void expect_conv_weights(const std::vector<uint32_t>& payload, const Dense& w, uint32_t start, uint32_t n,
                                uint32_t bits = 8) {
  const uint32_t k = w.dimensions()[0], channels = w.dimensions()[2];
  const auto got = bits == 4 ? decoded::v2::conv_weights4(payload, k, n, channels)
                             : decoded::v2::conv_weights8(payload, k, n, channels);
  for (uint32_t c = 0; c < channels; ++c)
    for (uint32_t f = 0; f < n; ++f)
      for (uint32_t y = 0; y < k; ++y)
        for (uint32_t x = 0; x < k; ++x)
          ASSERT_EQ(got[((size_t{c} * n + f) * k + y) * k + x], element(w, {x, y, c, start + f}))
              << "channel " << c << " filter " << start + f << " at " << x << "," << y;
}

// 8- or 4-bit depthwise weights of channels start .. start + n - 1, weights tensor
// (kernel x, kernel y, 1, channel) or (kernel x, kernel y, channel, 1).
inline void expect_depthwise_weights(const std::vector<uint32_t>& payload, const Dense& w, uint32_t start,
                                     uint32_t n, uint32_t bits = 8) {
  const uint32_t k = w.dimensions()[0];
  const bool channel_last = w.dimensions()[2] == 1;
  const auto got = bits == 4 ? decoded::v2::depthwise_weights4(payload, k, n)
                             : decoded::v2::depthwise_weights8(payload, k, n);
  for (uint32_t i = 0; i < n; ++i)
    for (uint32_t y = 0; y < k; ++y)
      for (uint32_t x = 0; x < k; ++x)
        ASSERT_EQ(got[(size_t{i} * k + y) * k + x],
                  channel_last ? element(w, {x, y, 0, start + i}) : element(w, {x, y, start + i, 0}))
            << "channel " << start + i << " at " << x << "," << y;
}

// The variable records of neurons start .. start + n - 1.
inline void expect_variables(const std::vector<uint32_t>& payload, const Layer& layer, uint32_t start, uint32_t n) {
  const auto vars = decoded::v2::neuron_variables(payload);
  ASSERT_EQ(vars.size(), n);
  auto value = [&](const char* name, uint32_t i) { return layer.variables().has(name) ? var(layer, name, i) : 0; };
  for (uint32_t j = 0; j < n; ++j) {
    EXPECT_EQ(vars[j].output_scale, value("output_scales", start + j)) << "neuron " << start + j;
    EXPECT_EQ(vars[j].bias, value("bias", start + j)) << "neuron " << start + j;
    EXPECT_EQ(vars[j].bias_shift, value("bias_shift", start + j)) << "neuron " << start + j;
    EXPECT_EQ(vars[j].output_shift, value("output_shift", start + j)) << "neuron " << start + j;
  }
}

// Input shifts of channels first .. first + n - 1: one byte each, zero
// bytes up to 2 words per 8 channels.
inline void expect_input_shifts(const std::vector<uint32_t>& payload, const Layer& layer, uint32_t first, uint32_t n) {
  ASSERT_EQ(payload.size(), 2 * ((size_t{n} + 7) / 8));
  const auto shifts = decoded::v2::bytes(payload, static_cast<uint32_t>(payload.size() * 4));
  for (uint32_t k = 0; k < shifts.size(); ++k) {
    EXPECT_EQ(shifts[k], k < n ? var(layer, "input_shift", first + k) : 0) << "channel " << first + k;
  }
}

// TNP-B weights of filters start .. start + n - 1: weights tensor
// (1, 1, fifo x channels, filters), row t * channels + c.
inline void expect_buffer_temp_weights(const std::vector<uint32_t>& payload, const Dense& w, uint32_t fifo,
                                       uint32_t start, uint32_t n) {
  const uint32_t channels = w.dimensions()[2] / fifo;
  ASSERT_EQ(payload.size(), size_t{6} * ((n + 23) / 24) * fifo * channels);
  const auto got = decoded::v2::buffer_temp_weights(payload, fifo, n, channels);
  for (uint32_t c = 0; c < channels; ++c)
    for (uint32_t t = 0; t < fifo; ++t)
      for (uint32_t f = 0; f < n; ++f)
        ASSERT_EQ(got[(size_t{c} * fifo + t) * n + f], element(w, {0, 0, t * channels + c, start + f}))
            << "channel " << c << " tap " << t << " filter " << start + f;
}

// Depthwise TNP-B weights of channels start .. start + n - 1: weights tensor
// (1, 1, fifo, channels); fifo + 1 weight words a channel.
inline void expect_depthwise_buffer_temp_weights(const std::vector<uint32_t>& payload, const Dense& w,
                                                 uint32_t start, uint32_t n) {
  const uint32_t fifo = w.dimensions()[2];
  ASSERT_EQ(payload.size(), size_t{3} * (fifo + 1) * n);
  const auto got = decoded::v2::depthwise_buffer_temp_weights(payload, fifo, n);
  for (uint32_t i = 0; i < n; ++i)
    for (uint32_t t = 0; t < fifo; ++t)
      ASSERT_EQ(got[size_t{i} * fifo + t], element(w, {0, 0, t, start + i})) << "channel " << start + i << " tap " << t;
}

inline int sign_extended(uint32_t value, uint32_t width) {
  const uint32_t sign = 1u << (width - 1);
  return static_cast<int>(value ^ sign) - static_cast<int>(sign);
}

// The input block's output-stage records, two words per filter: output
// shift (6-bit signed), scale, max-value shift and max value (bit 0 in the
// low word, bits 1-7 in the high one), bias shift, bias.
inline void expect_hrc_output_stage(const std::vector<uint32_t>& payload, const Layer& layer, uint32_t filters) {
  using decoded::v2::bits;
  ASSERT_EQ(payload.size(), 2 * size_t{filters});
  const bool has_max = layer.variables().has("max_value");
  for (uint32_t n = 0; n < filters; ++n) {
    const uint32_t low = payload[2 * n], high = payload[2 * n + 1];
    EXPECT_EQ(sign_extended(bits(low, 0, 6), 6), var(layer, "output_shift", n)) << n;
    EXPECT_EQ(static_cast<int>(bits(low, 6, 8)), var(layer, "output_scales", n)) << n;
    EXPECT_EQ(static_cast<int>(bits(low, 14, 5)), has_max ? var(layer, "max_value_shift", n) : 0) << n;
    EXPECT_EQ(static_cast<int>(bits(low, 19, 1) | bits(high, 0, 7) << 1), has_max ? var(layer, "max_value", n) : 0);
    EXPECT_EQ(static_cast<int>(bits(high, 7, 5)), var(layer, "bias_shift", n)) << n;
    EXPECT_EQ(sign_extended(bits(high, 12, 8), 8), var(layer, "bias", n)) << n;
    EXPECT_EQ(low >> 20, 0u);
    EXPECT_EQ(high >> 20, 0u);
  }
}

// What one block of a record must hold: destination, target code, address,
// and either exactly `words` or whatever `check` accepts.
struct ExpectedBlock {
  hw::Ident ident;
  uint8_t code;
  std::vector<uint32_t> words;
  std::function<void(const std::vector<uint32_t>&)> check = nullptr;
  uint16_t address = 0;
};

// The record's blocks, decoded track by track, one after the other.
inline std::vector<decoded::Block> decoded_blocks(const program::Record& record) {
  std::vector<decoded::Block> blocks;
  for (const auto& track : record.tracks) {
    for (auto& b : decoded::decode_track(track.words)) blocks.push_back(std::move(b));
  }
  return blocks;
}

inline void expect_blocks(const program::Record& record, const std::vector<ExpectedBlock>& expected) {
  const auto blocks = decoded_blocks(record);
  ASSERT_EQ(blocks.size(), expected.size());
  for (size_t i = 0; i < blocks.size(); ++i) {
    const auto& b = blocks[i];
    const auto& e = expected[i];
    SCOPED_TRACE("block " + std::to_string(i));
    EXPECT_EQ(b.column, e.ident.col);
    EXPECT_EQ(b.row, e.ident.row);
    EXPECT_EQ(b.np_id, e.ident.id);
    EXPECT_EQ(b.code, e.code);
    EXPECT_EQ(b.address, e.address);
    if (e.check) {
      e.check(b.payload);
    } else {
      EXPECT_EQ(b.payload, e.words);
    }
  }
}

}  // namespace v2_test
}  // namespace lumeq
