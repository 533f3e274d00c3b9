/*
 * Validates a program buffer made of a size-prefixed flatbuffer information part followed by a
 * size-prefixed data part, and reads the validated table. A constructor first makes the buffer
 * 8-byte aligned, copying it when needed. verified_info then checks the prefix words, runs the
 * flatbuffer verifier, requires the parts the accessors dereference, matches the version string
 * and refuses spans that repeat or overlap. The two-argument constructor also locates the data
 * part and checks that every span lies inside it. Accessors all go through table(), and the memory
 * and descriptor counts come from the passes' spans.
 */
#include "program/program_info.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "model/helpers.h"
#include "model/version.h"

namespace lumeq {

namespace {

// Spans count 32-bit words; their byte sizes are words × 4.
constexpr size_t kWordBytes = 4;
constexpr uint32_t kVerifierMaxDepth = 64;
constexpr uint32_t kVerifierMaxTables = 1000000;

[[noreturn]] void refuse() {
  panic("Unable to parse program info");
}

// memcpy reads a word at any alignment, in host byte order.
uint32_t read_u32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

template <typename T>
ValueView<T> view_of(const flatbuffers::Vector<T>* vector) {
  // An absent vector reads as an empty view.
  if (vector == nullptr) {
    return {};
  }
  return {vector->data(), vector->size()};
}

// Structs are stored in place: a vector of them is a plain array.
template <typename T>
ValueView<T> struct_view_of(const flatbuffers::Vector<const T*>* vector) {
  if (vector == nullptr) {
    return {};
  }
  return {reinterpret_cast<const T*>(vector->Data()), vector->size()};
}

// Computed in 64 bits, so the largest word count, 2^32 − 1, cannot wrap when turned into bytes.
uint64_t span_bytes(const fb::TrackSpan& span) {
  return uint64_t{span.words()} * kWordBytes;
}

// The parts of a verified table that the accessors rely on. The schema keeps
// them optional; the serializer always writes them.
bool has_required_structure(const fb::ProgramInfo& info) {
  // collect_spans and the memory accessors dereference these without checking. They need at least
  // one pass and records in every pass. When learning info is present, they also need both
  // register spans and a weights record with an FNP2 span or at least one track span.
  if (info.passes() == nullptr || info.passes()->size() == 0) {
    return false;
  }
  for (const auto* pass : *info.passes()) {
    if (pass->records() == nullptr) {
      return false;
    }
  }
  const auto* learning = info.learning_layer_info();
  if (learning == nullptr) {
    return true;
  }
  const auto* weights = learning->weights();
  if (learning->registers_learning_on() == nullptr || learning->registers_learning_off() == nullptr ||
      weights == nullptr) {
    return false;
  }
  return weights->fnp2_span() != nullptr || (weights->track_spans() && weights->track_spans()->size() > 0);
}

// Every span into the data part. In a program the serializer wrote each
// span is a struct of its own in the information part, so there are at most
// `info_size` / 8 of them; more means stored tables were shared, and the
// walk stops there (false) instead of following them again and again.
bool collect_spans(const fb::ProgramInfo& info, uint64_t info_size, std::vector<fb::TrackSpan>* spans) {
  // Example: a 96-byte information part can hold at most 12 spans.
  const uint64_t most = info_size / sizeof(fb::TrackSpan);
  auto visit = [&](const fb::TrackSpan& span) {
    if (spans->size() >= most) {
      return false;
    }
    spans->push_back(span);
    return true;
  };
  auto visit_record = [&](const fb::RecordSpans& record) {
    if (record.track_spans()) {
      for (const auto* span : *record.track_spans()) {
        if (!visit(*span)) {
          return false;
        }
      }
    }
    return !record.fnp2_span() || visit(record.fnp2_span()->span());
  };
  for (const auto* pass : *info.passes()) {
    for (const auto* record : *pass->records()) {
      if (!visit_record(*record)) {
        return false;
      }
    }
  }
  if (const auto* learning = info.learning_layer_info()) {
    // Both register spans and the weights record exist here, as has_required_structure required.
    if (!visit(*learning->registers_learning_on()) || !visit(*learning->registers_learning_off()) ||
        !visit_record(*learning->weights())) {
      return false;
    }
  }
  return !info.dummy_desc_hdr_span() || visit(*info.dummy_desc_hdr_span());
}

[[noreturn]] void refuse_shared_spans(const char* detail, const fb::TrackSpan& first, const fb::TrackSpan& second) {
  panic("Program track spans overlap or repeat: %s (%u words at byte %u and %u words at byte %u)", detail,
        first.words(), first.offset(), second.words(), second.offset());
}

// The runtime sends every span to the device and keeps its device copy under
// the span's host address, so each span must have bytes of its own: a
// program pointing several spans at one track would load it once per span.
void check_distinct_spans(std::vector<fb::TrackSpan> spans) {
  // Sorting by offset, then size, puts spans that share a start next to each other.
  std::sort(spans.begin(), spans.end(), [](const fb::TrackSpan& a, const fb::TrackSpan& b) {
    return a.offset() < b.offset() || (a.offset() == b.offset() && a.words() < b.words());
  });
  // An offset plus a 64-bit byte count, so the end cannot wrap.
  const auto end_of = [](const fb::TrackSpan& span) { return span.offset() + span_bytes(span); };
  const fb::TrackSpan* reaching = nullptr;  // the span seen so far that ends last
  for (size_t i = 0; i < spans.size(); ++i) {
    const fb::TrackSpan& span = spans[i];
    if (i > 0 && span.offset() == spans[i - 1].offset()) {
      refuse_shared_spans("two spans start at one byte", spans[i - 1], span);
    }
    // A span must start at or after the end of every earlier span. Touching is allowed: a 100-byte
    // span at byte 0 and one at byte 100 both pass.
    if (reaching && span.offset() < end_of(*reaching)) {
      refuse_shared_spans("a span starts inside another", *reaching, span);
    }
    if (!reaching || end_of(span) > end_of(*reaching)) {
      reaching = &span;
    }
  }
}

bool spans_inside(const std::vector<fb::TrackSpan>& spans, uint64_t data_size) {
  return std::all_of(spans.begin(), spans.end(), [&](const fb::TrackSpan& span) {
    // Each span must start on a word boundary and end within data_size, which counts the data
    // part's size word too.
    return span.offset() % kWordBytes == 0 && uint64_t{span.offset()} + span_bytes(span) <= data_size;
  });
}

// Verifies the information part at `buffer` and returns its table; `spans`
// receives every span into the data part.
const fb::ProgramInfo* verified_info(const uint8_t* buffer, size_t length, std::vector<fb::TrackSpan>* spans) {
  if (buffer == nullptr) {
    panic("Program is null");
  }
  // The buffer needs at least two words: the size prefix and the table's root offset.
  if (length < 2 * kWordBytes) {
    refuse();
  }
  const uint64_t info_size = read_u32(buffer);
  const uint32_t root_offset = read_u32(buffer + kWordBytes);
  // The information part must be at least 8 bytes (info_size + 4 < 12 refuses less). It must hold
  // the root offset as a positive value inside it and fit in length together with its prefix; for
  // a 100-byte buffer, info_size may be at most 96.
  if (info_size == 0 || static_cast<int32_t>(root_offset) <= 0 || info_size + 4 < 12 ||
      root_offset > info_size - 1 || info_size + kWordBytes > length) {
    refuse();
  }
  // The verifier sees only the prefix and the information part, never the data part after it. The
  // last argument turns its alignment checks on.
  flatbuffers::Verifier verifier(buffer, static_cast<size_t>(info_size + kWordBytes), kVerifierMaxDepth,
                                 kVerifierMaxTables, true);
  if (!verifier.VerifySizePrefixedBuffer<fb::ProgramInfo>(nullptr)) {
    refuse();
  }
  const auto* info = flatbuffers::GetSizePrefixedRoot<fb::ProgramInfo>(buffer);
  // The version and the parts checked by has_required_structure are optional in the schema, so the
  // verifier accepts tables without them.
  if (info->version() == nullptr || !has_required_structure(*info)) {
    refuse();
  }
  if (std::strcmp(info->version()->c_str(), version()) != 0) {
    // The stored string may hold a NUL of its own: print what strcmp saw.
    panic("Program version [%s] does not match library version [%s]", info->version()->c_str(), version());
  }
  if (!collect_spans(*info, info_size, spans)) {
    panic("Program track spans overlap or repeat: the information part points at more spans than it holds");
  }
  // check_distinct_spans sorts its own copy, leaving spans in walk order.
  check_distinct_spans(*spans);
  return info;
}

Shape three_dims(const flatbuffers::Vector<uint32_t>* dims, const char* which) {
  // Dimensions past the third are ignored.
  if (dims == nullptr || dims->size() < 3) {
    throw std::runtime_error(std::string("The program holds no three ") + which + " dimensions.");
  }
  return Shape{dims->Get(0), dims->Get(1), dims->Get(2)};
}

using StoredSkipDmaTracks = flatbuffers::Vector<const fb::SKipDmaInfoTrack*>;

// An absent track vector gives no tracks. Each stored track becomes an entry whose info carries
// the track's column, row, id and channel and the given type.
std::vector<ProgramInfo::SkipDmaInfoTrack> skipdma_tracks(const StoredSkipDmaTracks* tracks, hw::Type type) {
  std::vector<ProgramInfo::SkipDmaInfoTrack> result;
  if (tracks == nullptr) {
    return result;
  }
  result.reserve(tracks->size());
  for (const auto* track : *tracks) {
    const auto& id = track->ident();
    ProgramInfo::SkipDmaInfoTrack out;
    out.info = np::Info(hw::Ident(id.column(), id.row(), id.id(), id.channel()), {type}, false);
    out.tnp_b = track->tnp_b();
    out.cont_size = track->cont_size();
    out.skip_id = track->skip_id();
    out.buffer_words = track->buffer_words();
    result.push_back(std::move(out));
  }
  return result;
}

}  // namespace

const uint8_t* ProgramInfo::aligned(const uint8_t* buffer, size_t length) {
  // The table's accessors load scalars of up to 8 bytes in place; the
  // verifier checks their alignment only relative to the buffer's start.
  if (buffer == nullptr || reinterpret_cast<uintptr_t>(buffer) % alignof(uint64_t) == 0) {
    // A null buffer passes through so that verified_info can panic with its own message.
    return buffer;
  }
  // length / 8 + 1 words always hold length bytes; 20 bytes, for example, take 3 words, or 24
  // bytes. The vector<uint64_t> storage is aligned for uint64_t.
  auto copy = std::make_shared<std::vector<uint64_t>>(length / sizeof(uint64_t) + 1);
  std::memcpy(copy->data(), buffer, length);
  // The copy lives in aligned_copy_, so the returned pointer and the table in info_ stay valid as
  // long as this object, or a copy sharing it, does.
  aligned_copy_ = copy;
  return reinterpret_cast<const uint8_t*>(copy->data());
}

ProgramInfo::ProgramInfo(const uint8_t* buffer, size_t length, uint32_t program_data_address)
    : program_data_address_(program_data_address) {
  // Only the information part is verified here: the collected spans are dropped and no data part
  // is located.
  std::vector<fb::TrackSpan> spans;
  info_ = verified_info(aligned(buffer, length), length, &spans);
}

ProgramInfo::ProgramInfo(const uint8_t* buffer, size_t length) {
  buffer = aligned(buffer, length);
  std::vector<fb::TrackSpan> spans;
  info_ = verified_info(buffer, length, &spans);
  // The data part starts right after the information part and its prefix word.
  const uint64_t data_at = uint64_t{read_u32(buffer)} + kWordBytes;
  // Room for the data part's size word is checked before it is read.
  if (data_at + kWordBytes > length) {
    refuse();
  }
  // data_size counts the data part's own size word. With info_size 96 the data part starts at 100;
  // a prefix of 400 gives 404 bytes, and length must reach 504.
  const uint64_t data_size = uint64_t{read_u32(buffer + data_at)} + kWordBytes;
  if (data_at + data_size > length || !spans_inside(spans, data_size)) {
    refuse();
  }
  program_data_ = buffer + data_at;
  program_data_size_ = data_size;
}

const fb::ProgramInfo& ProgramInfo::table() const {
  if (info_ == nullptr) {
    throw std::runtime_error("The program information is empty.");
  }
  return *info_;
}

HwVersion ProgramInfo::device_version() const {
  const auto* v = table().device_version();
  // An absent device version gives a default HwVersion.
  if (v == nullptr) {
    return HwVersion{};
  }
  return HwVersion{v->vendor_id(), v->product_id(), v->major_rev(), v->minor_rev()};
}

Shape ProgramInfo::input_dims() const { return three_dims(table().input_dims(), "input"); }
Shape ProgramInfo::output_dims() const { return three_dims(table().output_dims(), "output"); }
fb::IoType ProgramInfo::inputs_type() const { return table().inputs_type(); }
fb::IoType ProgramInfo::outputs_type() const { return table().outputs_type(); }
bool ProgramInfo::activation_enabled() const { return table().activation_enabled(); }
bool ProgramInfo::input_sign() const { return table().input_sign(); }
bool ProgramInfo::input_channels_first() const { return table().input_channels_first(); }
bool ProgramInfo::anomaly_detection() const { return table().anomaly_detection(); }
uint32_t ProgramInfo::dense_input_window_width() const { return table().dense_input_window_width(); }
uint32_t ProgramInfo::dense_input_window_height() const { return table().dense_input_window_height(); }
uint8_t ProgramInfo::input_bits() const { return table().input_bits(); }
uint8_t ProgramInfo::output_bits() const { return table().output_bits(); }
uint8_t ProgramInfo::number_of_descriptors_per_pass() const { return table().number_of_descriptors_per_pass(); }
ValueView<float> ProgramInfo::input_scales() const { return view_of(table().input_scales()); }
ValueView<float> ProgramInfo::output_scales() const { return view_of(table().output_scales()); }
ValueView<uint8_t> ProgramInfo::input_zero_points() const { return view_of(table().input_zero_points()); }
ValueView<int32_t> ProgramInfo::output_shift() const { return view_of(table().output_shift()); }

ValueView<fb::RegisterValue> ProgramInfo::epg_registers() const {
  return struct_view_of(table().epg_registers());
}

fb::TrackSpan ProgramInfo::dummy_desc_hdr_span() const {
  const auto* span = table().dummy_desc_hdr_span();
  // An absent span reads as a default TrackSpan.
  return span ? *span : fb::TrackSpan{};
}

// passes() is never null here, because has_required_structure refused such programs.
uint32_t ProgramInfo::number_of_passes() const { return table().passes()->size(); }

const fb::PassSpans& ProgramInfo::pass(uint32_t index) const {
  if (index >= number_of_passes()) {
    throw std::out_of_range("Pass " + std::to_string(index) + " is beyond the " +
                            std::to_string(number_of_passes()) + " passes of the program.");
  }
  return *table().passes()->Get(index);
}

std::vector<ProgramInfo::SkipDmaInfoTrack> ProgramInfo::skipdma_store_track(uint32_t index) const {
  return skipdma_tracks(pass(index).store_tracks(), hw::Type::SKIP_DMA_STORE);
}

std::vector<ProgramInfo::SkipDmaInfoTrack> ProgramInfo::skipdma_load_track(uint32_t index) const {
  return skipdma_tracks(pass(index).load_tracks(), hw::Type::SKIP_DMA_LOAD);
}

const fb::LearningLayerInfo* ProgramInfo::learning_layer_info() const { return table().learning_layer_info(); }

bool ProgramInfo::can_learn() const { return learning_layer_info() != nullptr; }

bool ProgramInfo::learning_on_fnp3() const {
  const auto* learning = learning_layer_info();
  // has_required_structure guarantees that weights is present whenever learning info is, so only
  // its members need checks.
  return learning != nullptr && learning->weights()->track_spans() != nullptr &&
         learning->weights()->fnp2_span() == nullptr;
}

uint32_t ProgramInfo::learn_weights_word_size() const {
  const auto* learning = learning_layer_info();
  if (learning == nullptr) {
    return 0;
  }
  const auto* weights = learning->weights();
  // The FNP2 span is used when present; otherwise only the first track span's size is returned.
  if (weights->fnp2_span() != nullptr) {
    return weights->fnp2_span()->span().words();
  }
  return weights->track_spans()->Get(0)->words();
}

uint32_t ProgramInfo::number_of_program_descriptors_required() const {
  // Example: one pass needs 2 descriptors whatever number_of_descriptors_per_pass holds, while 3
  // passes of 4 need 12.
  if (number_of_passes() < 2) {
    return 2;
  }
  return number_of_passes() * number_of_descriptors_per_pass();
}

uint32_t ProgramInfo::number_of_extra_program_descriptors_required() const {
  // Only a multi-pass program that learns on FNP3 needs one more.
  return number_of_passes() >= 2 && learning_on_fnp3() ? 1 : 0;
}

uint64_t ProgramInfo::program_data_required_memory() const {
  // One pass is sent track by track through one buffer as large as its
  // largest track; several passes keep every track on the device at once.
  const bool single_pass = number_of_passes() < 2;
  uint64_t result = 0;
  auto count = [&](const fb::TrackSpan& span) {
    // Spans of 40, 100 and 60 bytes give 100 for one pass and 200 for several. FNP2 spans are left
    // to fnp2_required_memory.
    result = single_pass ? std::max(result, span_bytes(span)) : result + span_bytes(span);
  };
  // A single-pass program has exactly pass 0, since zero passes were refused.
  const uint32_t counted_passes = single_pass ? 1 : number_of_passes();
  for (uint32_t p = 0; p < counted_passes; ++p) {
    for (const auto* record : *pass(p).records()) {
      if (record->track_spans()) {
        for (const auto* span : *record->track_spans()) {
          count(*span);
        }
      }
    }
  }
  // Learning spans follow the same rule, taking part in the maximum or adding to the sum.
  if (const auto* learning = learning_layer_info()) {
    count(*learning->registers_learning_on());
    count(*learning->registers_learning_off());
    if (const auto* spans = learning->weights()->track_spans()) {
      for (const auto* span : *spans) {
        count(*span);
      }
    }
  }
  return result;
}

uint64_t ProgramInfo::fnp2_required_memory() const {
  uint64_t result = 0;
  // The FNP2 spans of every pass are summed, for single-pass programs too, plus the learning
  // weights' FNP2 span.
  for (const auto* pass_spans : *table().passes()) {
    for (const auto* record : *pass_spans->records()) {
      if (record->fnp2_span()) {
        result += span_bytes(record->fnp2_span()->span());
      }
    }
  }
  const auto* learning = learning_layer_info();
  if (learning != nullptr && learning->weights()->fnp2_span()) {
    result += span_bytes(learning->weights()->fnp2_span()->span());
  }
  return result;
}

}  // namespace lumeq
