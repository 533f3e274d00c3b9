// Small per-generation objects for the mapping tests: a checker whose
// memories are plain word budgets, a sizer and an I/O recorder that report
// what they were asked.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "mapping/compatibility_checker.h"
#include "mapping/io_recorder.h"
#include "mapping/memory_sizer.h"
#include "model/layer.h"
#include "schemas/program_generated.h"

namespace lumeq {
namespace testing {

// Inputs fit when height x width x channels + words taken stays within a
// budget (one per buffer mode); weights fit up to a number of filters per
// NP; margins are half the kernel, like the second generation's.
inline const HardwareConstraints kNoLimits{};

// Each check passes and each budget is unlimited until a test lowers one of the public fields; the
// mutable logs record what the const overrides were asked, in call order.
class FakeChecker : public CompatibilityChecker {
 public:
  explicit FakeChecker(const HardwareConstraints* constraints = &kNoLimits, const Device* device = nullptr)
      : CompatibilityChecker(device, constraints) {}

  // UINT64_MAX lets any input fit in either buffer mode until a test sets a smaller budget.
  uint64_t dual_buffer_words = UINT64_MAX;
  uint64_t single_buffer_words = UINT64_MAX;
  uint32_t max_filters_per_np = UINT32_MAX;
  bool fnp3_fits = true;
  // Mutable because the const override appends to it; one entry per is_weights_size_fit_np call.
  mutable std::vector<uint32_t> weight_questions;  // filters asked
  mutable std::vector<std::vector<uint32_t>> input_questions;  // height, width, channels, fifo, bits, taken

  MappingStatus check_layer_compatibility(const Layer&, const Layer*, HwVersion) const override {
    return MappingStatus::success();
  }
  MappingStatus check_layer_sequence(std::vector<std::shared_ptr<Layer>>::const_iterator,
                                     std::vector<std::shared_ptr<Layer>>::const_iterator, HwVersion) const override {
    return MappingStatus::success();
  }
  MappingStatus check_layer_mappings(const Layer&, const std::vector<hw::Component>&, bool) const override {
    return MappingStatus::success();
  }
  // Single and dual buffer questions differ only in the budget they use; the hw::Type is ignored.
  bool is_sram_input_fit_single_buffer(hw::Type, uint32_t height, uint32_t width, uint32_t channels,
                                       uint32_t fifo, uint8_t bits, uint32_t taken) const override {
    return fits(single_buffer_words, height, width, channels, fifo, bits, taken);
  }
  bool is_sram_input_fit_dual_buffer(hw::Type, uint32_t height, uint32_t width, uint32_t channels, uint32_t fifo,
                                     uint8_t bits, uint32_t taken) const override {
    return fits(dual_buffer_words, height, width, channels, fifo, bits, taken);
  }
  bool is_weights_size_fit_np(const Layer&, uint32_t filters) const override {
    weight_questions.push_back(filters);
    // E.g. with max_filters_per_np at 16, 16 filters fit and 17 do not.
    return filters <= max_filters_per_np;
  }
  NpSplitParamsInterface np_split_params(hw::Type type, const LayerParams& params) const override {
    NpSplitParamsInterface p;
    // Integer half of kernel_size: 3 gives 1, 5 gives 2. A TNP_B component, or params without
    // kernel_size, gets zero margins on all four sides.
    const uint32_t half = type == hw::Type::TNP_B || !params.has("kernel_size") ? 0 : params.get("kernel_size") / 2;
    p.margin_left = p.margin_right = p.margin_top = p.margin_bottom = half;
    // Pool settings and filters read 0 when the params lack them.
    p.pool_type = params.has("pool_type") ? params.get("pool_type") : 0;
    p.pool_width = p.pool_height = params.has("pool_size") ? params.get("pool_size") : 0;
    p.filters = params.has("filters") ? params.get("filters") : 0;
    return p;
  }
  bool check_fnp3_sram_size(const HardwareConstraints& constraints, const Layer&) const override {
    // Keeps the address of the caller's constraints, not a copy, so a test can compare it with the
    // object it expected the checker to be given.
    fnp3_constraints_seen = &constraints;
    return fnp3_fits;
  }
  mutable const HardwareConstraints* fnp3_constraints_seen = nullptr;

 private:
  bool fits(uint64_t budget, uint32_t height, uint32_t width, uint32_t channels, uint32_t fifo, uint8_t bits,
            uint32_t taken) const {
    input_questions.push_back({height, width, channels, fifo, bits, taken});
    // Widened to 64 bits before multiplying; fifo and bits are logged but never change the answer.
    // E.g. 4x4x4 with 10 words taken needs 74, which fits a budget of 74 but not 73.
    return uint64_t{height} * width * channels + taken <= budget;
  }
};

// Sizes are fixed numbers; every question is logged by name.
class FakeSizer : public MemorySizer {
 public:
  mutable std::vector<std::string> asked;

  uint32_t get_input_memory_size(const std::shared_ptr<Layer>&, const hw::Component&,
                                 const std::shared_ptr<Layer>&) const override {
    return note("input", 1);
  }
  uint32_t get_weight_memory_size(const std::shared_ptr<Layer>&, const hw::Component&) const override {
    return note("weight", 2);
  }
  uint32_t get_external_memory_size(const std::shared_ptr<Layer>&, const hw::Component&, bool dual,
                                    bool several) const override {
    // Each flag adds a distinct amount, so the size shows which flags were set: dual alone gives
    // 13, several alone 103, both 113.
    return note("external", 3 + (dual ? 10 : 0) + (several ? 100 : 0));
  }
  uint32_t get_fsram_64b_memory_size(const std::shared_ptr<Layer>&) const override { return note("fsram", 5); }
  uint32_t get_tsram_51b_memory_size(const std::shared_ptr<Layer>&) const override { return note("tsram", 6); }
  uint32_t get_evsram_32b_memory_size(const std::shared_ptr<Layer>&) const override { return note("evsram", 7); }
  uint32_t get_stsram_32b_memory_size(const std::shared_ptr<Layer>&) const override { return note("stsram", 4); }

 private:
  // Logs the question's name and hands back the fixed size.
  uint32_t note(const char* what, uint32_t value) const {
    asked.push_back(what);
    return value;
  }
};

class FakeIoRecorder : public IoRecorder {
 public:
  explicit FakeIoRecorder(const Device* device) : device(device) {}
  const Device* device;

  std::unique_ptr<program::Record> record_scc(bool, bool, bool, bool, bool, Shape, Shape) const override {
    // Throws on any call; FakeProgramIo in fake_backend.h overrides it to return a one-track
    // record.
    throw std::runtime_error("no SCC in the fake recorder");
  }
  std::unique_ptr<EpgList> record_epg(const Layer&, uint8_t low, uint8_t high, uint8_t, bool, bool,
                                      bool) const override {
    // One EPG entry holding just the low and high arguments; the other arguments are ignored.
    return std::make_unique<EpgList>(EpgList{{low, high}});
  }
  fb::IoType get_input_type(const Layer&) const override { return static_cast<fb::IoType>(0); }
  // The input type is always enum value 0, and the output type echoes whatever input type is
  // passed.
  fb::IoType get_output_type(const Layer&, fb::IoType input) const override { return input; }
};

}  // namespace testing
}  // namespace lumeq
