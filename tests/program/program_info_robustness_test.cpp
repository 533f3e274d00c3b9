// The program information reader on damaged and random buffers: each one is
// either refused or read strictly within its bytes. The bounds are checked
// by this file in every build, not left to the address sanitizer.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <stdexcept>
#include <string>

#include "fuzz/program_info/read_program_info.h"
#include "program/program_info.h"
#include "program/program_info_fixture.h"
#include "schemas/program_generated.h"

namespace lumeq {
namespace {

using program_test::build_program;
using program_test::InfoPlan;
using program_test::LearningPlan;

// The bytes placed at the end of a readable mapping whose next page is
// inaccessible, so that a read past them faults even without a sanitizer.
// The start is kept 8-byte aligned; the few bytes of slack after the copy
// are covered by the explicit bounds checks below.
class GuardedCopy {
 public:
  explicit GuardedCopy(const std::vector<uint8_t>& bytes) {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t padded = (bytes.size() + 7) / 8 * 8;
    pages_ = (padded + page_ - 1) / page_ + 1;
    void* map = mmap(nullptr, pages_ * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) throw std::runtime_error("mmap failed");
    base_ = static_cast<uint8_t*>(map);
    mprotect(base_ + (pages_ - 1) * page_, page_, PROT_NONE);
    data_ = base_ + (pages_ - 1) * page_ - padded;
    if (!bytes.empty()) std::memcpy(data_, bytes.data(), bytes.size());
    size_ = bytes.size();
  }
  ~GuardedCopy() { munmap(base_, pages_ * page_); }
  GuardedCopy(const GuardedCopy&) = delete;
  GuardedCopy& operator=(const GuardedCopy&) = delete;
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  size_t page_ = 0, pages_ = 0, size_ = 0;
  uint8_t* base_ = nullptr;
  uint8_t* data_ = nullptr;
};

enum class Outcome { Refused, ReadInBounds };

// Why an accepted buffer was read out of bounds; empty when it was not.
std::string out_of_bounds(const ProgramInfo& info, const uint8_t* start, size_t length) {
  const uint8_t* end = start + length;
  auto inside = [&](const void* p, size_t bytes) {
    const auto* b = static_cast<const uint8_t*>(p);
    return bytes == 0 || (b >= start && b <= end && bytes <= static_cast<size_t>(end - b));
  };
  if (!inside(info.program_data(), info.program_data_size())) return "data part outside the buffer";
  if (!inside(info.input_scales().data, info.input_scales().size() * 4)) return "input scales";
  if (!inside(info.output_scales().data, info.output_scales().size() * 4)) return "output scales";
  if (!inside(info.output_shift().data, info.output_shift().size() * 4)) return "output shift";
  if (!inside(info.input_zero_points().data, info.input_zero_points().size())) return "zero points";
  if (!inside(info.epg_registers().data, info.epg_registers().size() * 8)) return "EPG registers";
  // Every span the runtime would send from must lie in the data part.
  const auto& table = *flatbuffers::GetSizePrefixedRoot<fb::ProgramInfo>(start);
  std::string bad;
  auto check = [&](const fb::TrackSpan* span, const char* what) {
    if (span != nullptr && uint64_t{span->offset()} + uint64_t{span->words()} * 4 > info.program_data_size()) {
      bad = what;
    }
  };
  auto check_record = [&](const fb::RecordSpans* record) {
    if (record == nullptr) return;
    if (record->track_spans()) {
      for (const auto* span : *record->track_spans()) check(span, "track span");
    }
    if (record->fnp2_span()) check(&record->fnp2_span()->span(), "FNP2 span");
  };
  if (table.passes()) {
    for (const auto* pass : *table.passes()) {
      if (pass->records()) {
        for (const auto* record : *pass->records()) check_record(record);
      }
    }
  }
  if (const auto* learning = table.learning_layer_info()) {
    check(learning->registers_learning_on(), "learning span");
    check(learning->registers_learning_off(), "learning span");
    check_record(learning->weights());
  }
  check(table.dummy_desc_hdr_span(), "dummy header span");
  return bad;
}

Outcome read_outcome(const std::vector<uint8_t>& bytes) {
  const GuardedCopy copy(bytes);
  try {
    fuzzing::read_program_info(copy.data(), copy.size());
    const ProgramInfo info(copy.data(), copy.size());
    const std::string why = out_of_bounds(info, copy.data(), copy.size());
    EXPECT_EQ(why, "") << "an accepted buffer of " << bytes.size() << " bytes";
    return Outcome::ReadInBounds;
  } catch (const std::runtime_error&) {
    return Outcome::Refused;
  }
}

void put_u32(std::vector<uint8_t>* bytes, size_t at, uint32_t value) {
  std::memcpy(bytes->data() + at, &value, 4);
}

std::vector<uint8_t> rich_program() {
  InfoPlan plan;
  plan.passes = {{{10, 4}, {6}}, {{8}}};
  plan.fnp2_words = 5;
  plan.store_tracks = {fb::SKipDmaInfoTrack(fb::HwIdent(1, 2, 0, 1), true, 6, 1, 768)};
  plan.load_tracks = {fb::SKipDmaInfoTrack(fb::HwIdent(3, 1, 0, 1), false, 6, 1, 0)};
  static const LearningPlan learning{3, 3, {4}, false, 0};
  plan.learning = &learning;
  plan.data_bytes = 256;
  return build_program(plan);
}

TEST(ProgramInfoRobustness, TruncatedBuffersAreRefused) {
  const auto program = rich_program();
  ASSERT_EQ(read_outcome(program), Outcome::ReadInBounds);
  for (size_t length = 0; length < program.size(); ++length) {
    const std::vector<uint8_t> cut(program.begin(), program.begin() + length);
    EXPECT_EQ(read_outcome(cut), Outcome::Refused) << "length " << length;
  }
}

TEST(ProgramInfoRobustness, BitFlipsAreRefusedOrReadInBounds) {
  const auto program = rich_program();
  const uint32_t info_size = program[0] | program[1] << 8 | program[2] << 16 | program[3] << 24;
  const auto* table = flatbuffers::GetSizePrefixedRoot<fb::ProgramInfo>(program.data());
  const size_t version_at = static_cast<size_t>(table->version()->data() - reinterpret_cast<const char*>(program.data()));
  size_t refused = 0;
  // Every bit of the information part and of the data part's size word.
  for (size_t byte = 0; byte < info_size + 8; ++byte) {
    for (int bit = 0; bit < 8; ++bit) {
      auto flipped = program;
      flipped[byte] ^= static_cast<uint8_t>(1u << bit);
      const Outcome outcome = read_outcome(flipped);
      refused += outcome == Outcome::Refused;
      // A damaged size word or version string never passes.
      if (byte < 4 || (byte >= version_at && byte < version_at + table->version()->size())) {
        EXPECT_EQ(outcome, Outcome::Refused) << "byte " << byte << " bit " << bit;
      }
    }
  }
  EXPECT_GT(refused, 0u);
}

TEST(ProgramInfoRobustness, RandomBuffersAreRefusedOrReadInBounds) {
  std::mt19937 random(1234);
  const auto program = rich_program();
  size_t noise_accepted = 0;
  for (int round = 0; round < 3000; ++round) {
    std::vector<uint8_t> bytes;
    const bool noise = round % 2 == 0;
    if (noise) {
      bytes.resize(random() % 600);
      for (auto& b : bytes) {
        b = static_cast<uint8_t>(random());
      }
      if (bytes.size() >= 8 && round % 4 == 0) {
        // A plausible size word, so that the verifier itself is exercised.
        put_u32(&bytes, 0, static_cast<uint32_t>(bytes.size() - 4));
        put_u32(&bytes, 4, static_cast<uint32_t>(random() % (bytes.size() - 4)) & ~3u);
      }
    } else {
      // A valid program with a few random bytes overwritten.
      bytes = program;
      for (int k = 0; k < 4; ++k) {
        bytes[random() % bytes.size()] = static_cast<uint8_t>(random());
      }
    }
    noise_accepted += read_outcome(bytes) == Outcome::ReadInBounds && noise;
  }
  // Pure noise never carries this library's version string.
  EXPECT_EQ(noise_accepted, 0u);
}

}  // namespace
}  // namespace lumeq
