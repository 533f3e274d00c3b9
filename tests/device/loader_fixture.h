// Program buffers whose tracks are real configuration blocks, so that a
// simulated board fills its NP memories from them, with the passes, FNP2
// filters, learning layer, register list and skip-DMA channels the device
// runtime reads.
#pragma once

#include <flatbuffers/flatbuffers.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "device/hardware_device_impl.h"
#include "device/sim/simulated_board.h"
#include "mapping/hw_ident.h"
#include "mapping/hw_version.h"
#include "model/version.h"
#include "program/dma_config_ops.h"
#include "program/dma_target.h"
#include "program/program_info.h"
#include "schemas/program_generated.h"

namespace lumeq {
namespace device_test {

// One configuration block: header for (np, target, address), then payload.
struct Block {
  // Written into the block header, together with the target, the payload's word count and the
  // address.
  hw::Ident np;
  dma::Target target = dma::Target::NpRegisters;
  uint16_t address = 0;
  std::vector<uint32_t> payload;
};

struct RecordPlan {
  std::vector<Block> tracks;
  // Filter words are appended to the data part as a separate span, tied to their NP position.
  std::optional<std::pair<hw::Ident, std::vector<uint32_t>>> fnp2;  // NP and filter words
};

struct LearningPlan {
  Block on;
  Block off;
  RecordPlan weights;  // an FNP3 learning layer: one FnpMemory track
  hw::Ident np;
};

struct SkipPlan {
  hw::Ident ident;
  bool temporal = false;
  uint8_t cont = 0;
  uint8_t skip_id = 0;
  uint32_t words = 0;
};

struct LoaderPlan {
  HwVersion device = Proto_v2;
  std::vector<uint32_t> input_dims{4, 4, 3};
  std::vector<uint32_t> output_dims{2, 2, 3};
  fb::IoType inputs_type = fb::IoType_Dense;
  fb::IoType outputs_type = fb::IoType_Dense;
  uint8_t input_bits = 8;
  uint8_t output_bits = 8;
  bool activation_enabled = true;
  bool anomaly_detection = false;
  std::vector<float> output_scales{0.5f, 0.5f, 0.5f};
  std::vector<int32_t> output_shift{0, 0, 0};
  uint8_t descriptors_per_pass = 0;
  // One list of records per pass; the default is one pass with no records.
  std::vector<std::vector<RecordPlan>> passes{{}};
  std::vector<std::vector<SkipPlan>> stores;  // per pass
  std::vector<std::vector<SkipPlan>> loads;   // per pass
  std::optional<LearningPlan> learning;
  // Register and value pairs, stored in the program as its EPG register list.
  std::vector<std::pair<uint32_t, uint32_t>> epg;
};

inline std::vector<uint32_t> block_words(const Block& block) {
  // Two header words from format_config_header, followed by the payload, so a one-word payload
  // gives three words.
  std::vector<uint32_t> words(2);
  dma::format_config_header(words.data(), block.np, block.target, static_cast<uint32_t>(block.payload.size()),
                            block.address, false);
  words.insert(words.end(), block.payload.begin(), block.payload.end());
  return words;
}

// Builds a size-prefixed ProgramInfo flatbuffer followed by a data part. The data part is a size
// word and then every track's words, and each span records a byte offset within the data part plus
// a word count. build resets data_ first, so a builder can be used again.
class ProgramBuilder {
 public:
  std::vector<uint8_t> build(const LoaderPlan& plan) {
    data_ = {0};  // the data part's size word, filled in at the end
    flatbuffers::FlatBufferBuilder b(1024);
    std::vector<flatbuffers::Offset<fb::PassSpans>> passes;
    // Store and load skip tracks are picked by pass index; a pass beyond the plan's lists gets
    // none.
    for (size_t p = 0; p < plan.passes.size(); ++p) {
      std::vector<flatbuffers::Offset<fb::RecordSpans>> records;
      for (const RecordPlan& record : plan.passes[p]) records.push_back(record_spans(b, record));
      const auto stores = skip_tracks(plan.stores, p);
      const auto loads = skip_tracks(plan.loads, p);
      passes.push_back(fb::CreatePassSpansDirect(b, &records, &stores, &loads));
    }
    // An offset of 0 leaves the learning layer absent from the program.
    flatbuffers::Offset<fb::LearningLayerInfo> learning = 0;
    if (plan.learning) {
      // The on and off blocks become plain track spans, and the weights become a record of their
      // own.
      const fb::TrackSpan on = append(block_words(plan.learning->on));
      const fb::TrackSpan off = append(block_words(plan.learning->off));
      const auto weights = record_spans(b, plan.learning->weights);
      const fb::NpPosition position(plan.learning->np.col, plan.learning->np.row, plan.learning->np.id);
      learning = fb::CreateLearningLayerInfo(b, &on, &off, weights, &position);
    }
    // Two zero words appended after every other track.
    const fb::TrackSpan filler = append({0, 0});
    std::vector<fb::RegisterValue> epg;
    for (const auto& reg : plan.epg) epg.emplace_back(reg.first, reg.second);
    // Three input scales of 1 and zero points of 0, which PredictDequantizesAndNeedsActivationsOff
    // relies on when quantizing 6.2 to 6.
    const std::vector<float> input_scales(3, 1.0f);
    const std::vector<uint8_t> zero_points(3, 0);
    const auto device = fb::CreateDeviceVersion(b, plan.device.vendor_id, plan.device.product_id,
                                                plan.device.major_rev, plan.device.minor_rev);
    const std::string version = lumeq::version();
    const auto info = fb::CreateProgramInfoDirect(
        b, version.c_str(), device, &plan.input_dims, &plan.output_dims, plan.inputs_type, plan.outputs_type,
        plan.output_bits, plan.activation_enabled, 0, 0, &plan.output_shift, &plan.output_scales,
        plan.descriptors_per_pass, &epg, &passes, learning, &filler, plan.input_bits, false, false, &input_scales,
        &zero_points, plan.anomaly_detection);
    b.FinishSizePrefixed(info);
    std::vector<uint8_t> program(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
    // The size word counts the bytes after itself. For one_pass, a three-word block and the
    // two-word filler give 5 words, or 20; the block's span starts at byte 4 and the filler at 16.
    data_[0] = static_cast<uint32_t>((data_.size() - 1) * 4);
    const auto* bytes = reinterpret_cast<const uint8_t*>(data_.data());
    // The words are copied in host byte order, right after the flatbuffer.
    program.insert(program.end(), bytes, bytes + data_.size() * 4);
    return program;
  }

 private:
  fb::TrackSpan append(const std::vector<uint32_t>& words) {
    // Offsets include the leading size word, so the first track starts at byte 4.
    const fb::TrackSpan span(static_cast<uint32_t>(data_.size() * 4), static_cast<uint32_t>(words.size()));
    data_.insert(data_.end(), words.begin(), words.end());
    return span;
  }

  flatbuffers::Offset<fb::RecordSpans> record_spans(flatbuffers::FlatBufferBuilder& b, const RecordPlan& record) {
    std::vector<fb::TrackSpan> spans;
    for (const Block& block : record.tracks) spans.push_back(append(block_words(block)));
    std::optional<fb::Fnp2TrackSpan> fnp2;
    if (record.fnp2) {
      const hw::Ident& np = record.fnp2->first;
      fnp2 = fb::Fnp2TrackSpan(append(record.fnp2->second), fb::NpPosition(np.col, np.row, np.id));
    }
    return fb::CreateRecordSpansDirect(b, &spans, fnp2 ? &*fnp2 : nullptr);
  }

  static std::vector<fb::SKipDmaInfoTrack> skip_tracks(const std::vector<std::vector<SkipPlan>>& all, size_t pass) {
    std::vector<fb::SKipDmaInfoTrack> tracks;
    // Plans listing fewer passes than the program has give empty skip-track lists to the later
    // passes.
    if (pass >= all.size()) return tracks;
    for (const SkipPlan& s : all[pass]) {
      tracks.emplace_back(fb::HwIdent(s.ident.col, s.ident.row, s.ident.id, s.ident.channel), s.temporal, s.cont,
                          s.skip_id, s.words);
    }
    return tracks;
  }

  std::vector<uint32_t> data_;
};

inline std::vector<uint8_t> build_loader_program(const LoaderPlan& plan) {
  // A fresh builder each time, so no data part carries over between programs.
  return ProgramBuilder().build(plan);
}

// A board of the plan's version with a device on it.
struct DeviceFixture {
  explicit DeviceFixture(HwVersion version = Proto_v2) : board(options(version)) {
    device = HardwareDevice::create(&board);
    // Gives tests access to the pipeline state and program info behind the public interface.
    impl = static_cast<HardwareDeviceImpl*>(device.get());
  }

  static SimulatedBoard::Options options(HwVersion version, const char* desc = "Simulated board") {
    SimulatedBoard::Options o;
    o.version = version;
    o.desc = desc;
    return o;
  }

  // Whatever a test did, the runtime kept the board's DMA contract.
  ~DeviceFixture() {
    // Every fault the board recorded during the test becomes a test failure at teardown.
    for (const std::string& fault : board.faults()) ADD_FAILURE() << "board fault: " << fault;
  }

  // Register address is the board's top-level base plus the given offset.
  uint32_t top(uint32_t offset) const { return board.top_level_reg() + offset; }

  SimulatedBoard board;
  // Declared after `board`, so the fixture releases its reference before the board is destroyed.
  std::shared_ptr<HardwareDevice> device;
  HardwareDeviceImpl* impl;
};

// What the board saw of one input descriptor.
struct Job {
  bool hrc;
  uint32_t input;
  uint32_t output;
  uint32_t label;
  uint32_t words = 0;  // of an event input, from its size word
};

// Makes the board answer every input at once with a 12-byte dense output
// (2 x 2 x 3 at 8 bits) whose byte k is the input's first byte plus k, and
// log each job.
inline void answer_inputs(SimulatedBoard* board, std::vector<Job>* jobs) {
  constexpr uint32_t kOutputWords = 3;
  board->on_input_descriptor([jobs](BoardModel& b, bool hrc, const std::vector<uint32_t>& desc) {
    // Input in word 1. Output in word 7 for HRC and word 3 for events. Label in the top 16 bits of
    // word 8 or word 4. For events only, word 2 gives the size in words.
    const Job job{hrc, desc[1], hrc ? desc[7] : desc[3], (hrc ? desc[8] : desc[4]) >> 16, hrc ? 0 : desc[2]};
    jobs->push_back(job);
    const uint32_t first = b.peek(job.input) & 0xFFu;
    // The header word at the output holds the payload's word count, 3; the payload starts 32 bytes
    // past it.
    b.poke(job.output, kOutputWords);
    for (uint32_t w = 0; w < kOutputWords; ++w) {
      uint32_t word = 0;
      // Byte k of word w is first + 4w + k mod 256, packed low byte first. For a first byte of 5,
      // word 1 holds 9, 10, 11 and 12.
      for (uint32_t k = 0; k < 4; ++k) word |= ((first + 4 * w + k) & 0xFFu) << (8 * k);
      b.poke(job.output + 32 + 4 * w, word);
    }
  });
}

}  // namespace device_test
}  // namespace lumeq
