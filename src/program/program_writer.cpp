/*
 * Serializes records into two FlatBuffers builders. serialize_record writes each record into the
 * data builder as it arrives. pass_records_ gathers record offsets until finalize_pass turns them
 * into a pass in pass_offsets_, while learning records and EPG registers are kept aside. finalize
 * closes the data part and reads it back, then builds the information part. In that part every
 * track is located by a byte offset into the data part, and the output is the information part
 * followed by the data part. After finalize the data builder is released, and each writing call
 * throws through check_open.
 */
#include "program/program_writer.h"

#include <stdexcept>

#include "mapping/mapping_status.h"
#include "program/dma_config_ops.h"

namespace lumeq {
namespace program {

namespace {

constexpr size_t kInitialBuilderBytes = 1024;
constexpr uint32_t kDummyHeaderWords = 2;

using flatbuffers::FlatBufferBuilder;
using flatbuffers::Offset;

fb::NpPosition position_of(const hw::Ident& ident) {
  return fb::NpPosition(ident.col, ident.row, ident.id);
}

// The span of a word vector of the data part that starts at `data`.
fb::TrackSpan span_of(const flatbuffers::Vector<uint32_t>* words, const uint8_t* data) {
  // An absent vector yields the span (0, 0).
  if (words == nullptr) {
    return fb::TrackSpan(0, 0);
  }
  // The offset is in bytes from the start of the data buffer, size prefix included, while the
  // length is a count of 32-bit words. Words starting 40 bytes into the buffer give offset 40.
  const auto offset = reinterpret_cast<const uint8_t*>(words->data()) - data;
  return fb::TrackSpan(static_cast<uint32_t>(offset), words->size());
}

fb::TrackSpan first_track_span(const fb::Record* record, const uint8_t* data) {
  // Only the first NP track of a learning record is reported, and a record without one is refused.
  if (record == nullptr || record->np_tracks() == nullptr || record->np_tracks()->size() == 0) {
    throw std::runtime_error("A learning record holds no NP track.");
  }
  return span_of(record->np_tracks()->Get(0)->words(), data);
}

std::optional<fb::Fnp2TrackSpan> fnp2_span_of(const fb::Record& record, const uint8_t* data) {
  const auto* fnp2 = record.fnp2_filters_track();
  if (fnp2 == nullptr) {
    return std::nullopt;
  }
  // A missing position falls back to a default-constructed NpPosition.
  const fb::NpPosition position = fnp2->position() ? *fnp2->position() : fb::NpPosition();
  return fb::Fnp2TrackSpan(span_of(fnp2->words(), data), position);
}

// One fb::RecordSpans per record of the pass, then its skip-DMA channels.
Offset<fb::PassSpans> pass_spans(FlatBufferBuilder& b, const fb::Pass& pass, const PassSkipDmaTracks& skipdma,
                                 const uint8_t* data) {
  std::vector<Offset<fb::RecordSpans>> records;
  if (pass.records()) {
    for (const auto* record : *pass.records()) {
      std::vector<fb::TrackSpan> spans;
      if (record->np_tracks()) {
        for (const auto* track : *record->np_tracks()) {
          spans.push_back(span_of(track->words(), data));
        }
      }
      const auto fnp2 = fnp2_span_of(*record, data);
      records.push_back(fb::CreateRecordSpansDirect(b, &spans, fnp2 ? &*fnp2 : nullptr));
    }
  }
  // Empty channel lists are left out of the table rather than written as empty vectors.
  const auto* stores = skipdma.store_tracks.empty() ? nullptr : &skipdma.store_tracks;
  const auto* loads = skipdma.load_tracks.empty() ? nullptr : &skipdma.load_tracks;
  return fb::CreatePassSpansDirect(b, &records, stores, loads);
}

}  // namespace

ProgramWriter::ProgramWriter()
    : data_builder_(std::make_unique<FlatBufferBuilder>(kInitialBuilderBytes)),
      info_builder_(std::make_unique<FlatBufferBuilder>(kInitialBuilderBytes)) {}

ProgramWriter::~ProgramWriter() = default;

void ProgramWriter::serialize_version(const HwVersion& version) {
  check_open();
  device_version_offset_ = fb::CreateDeviceVersion(*info_builder_, version.vendor_id, version.product_id,
                                                   version.major_rev, version.minor_rev)
                               .o;
}

void ProgramWriter::record_dummy_desc_hdr(bool record) {
  if (record) {
    // An HRC register header of size 1 at address 0. Passing false keeps whatever was recorded
    // before.
    dummy_desc_hdr_words_ = format_config_header_fb(hw::HRC_IDENT, dma::Target::HrcRegisters, 1, 0);
  }
}

uint32_t ProgramWriter::serialize_record(const Record& record) {
  check_open();
  auto& b = *data_builder_;
  std::vector<Offset<fb::NpTrack>> tracks;
  tracks.reserve(record.tracks.size());
  for (const auto& track : record.tracks) {
    // The returned offsets are valid only inside data_builder_ until finalize reads the finished
    // buffer.
    tracks.push_back(fb::CreateNpTrackDirect(b, &track.words));
  }
  // Offset 0 leaves the field absent from the record table.
  Offset<fb::Fnp2FiltersTrack> fnp2 = 0;
  if (record.fnp2_filters_track) {
    const fb::NpPosition position = position_of(record.fnp2_filters_track->ident);
    fnp2 = fb::CreateFnp2FiltersTrackDirect(b, &position, &record.fnp2_filters_track->words);
  }
  return fb::CreateRecordDirect(b, &tracks, fnp2).o;
}

void ProgramWriter::finalize_pass() {
  check_open();
  std::vector<Offset<fb::Record>> records(pass_records_.begin(), pass_records_.end());
  // Even an empty pass_records_ produces a pass, and clearing it makes the next pass start empty.
  pass_offsets_.push_back(fb::CreatePassDirect(*data_builder_, &records).o);
  pass_records_.clear();
}

uint32_t ProgramWriter::add_scc_record(std::unique_ptr<Record> record) {
  pass_records_.push_back(serialize_record(*checked(std::move(record), "SCC record")));
  return 1;
}

SerializedRecord ProgramWriter::write_layer_record(std::unique_ptr<Record> record) {
  const auto owned = checked(std::move(record), "layer record");
  // The track count is cast to uint8_t, so 256 tracks report 0.
  return SerializedRecord{static_cast<uint8_t>(owned->tracks.size()), serialize_record(*owned)};
}

uint8_t ProgramWriter::add_layer_record(std::unique_ptr<Record> record) {
  const SerializedRecord written = write_layer_record(std::move(record));
  pass_records_.push_back(written.record_offset);
  return written.track_count;
}

uint8_t ProgramWriter::add_learning_records(LearnRecordsPtr records, const hw::Ident& position) {
  const auto on = checked(std::move(records.registers_learning_on), "learning record");
  const auto off = checked(std::move(records.registers_learning_off), "learning record");
  // All three records must be present before anything is written, so a null one leaves the data
  // builder untouched.
  const auto weights = checked(std::move(records.weights), "learning record");
  const auto on_offset = serialize_record(*on);
  const auto off_offset = serialize_record(*off);
  const auto weights_offset = serialize_record(*weights);
  const fb::NpPosition np = position_of(position);
  learning_records_offset_ = fb::CreateLearningRecords(*data_builder_, &np, Offset<fb::Record>(on_offset),
                                                       Offset<fb::Record>(off_offset),
                                                       Offset<fb::Record>(weights_offset), records.fnp_sram_words)
                                 .o;
  // The tracks of the learning-enabled registers are not counted.
  return static_cast<uint8_t>(off->tracks.size() + weights->tracks.size());
}

void ProgramWriter::add_epg_registers(const std::vector<fb::RegisterValue>& registers) {
  // Successive calls accumulate, and duplicates are kept.
  epg_list_.insert(epg_list_.end(), registers.begin(), registers.end());
}

void ProgramWriter::add_epg_registers(const std::vector<std::pair<uint32_t, uint32_t>>& registers) {
  for (const auto& reg : registers) {
    epg_list_.emplace_back(reg.first, reg.second);
  }
}

Offset<fb::LearningLayerInfo> ProgramWriter::learning_layer_info(const fb::Program& program, const uint8_t* data) {
  const auto* learning = program.learning_records();
  // Called only when learning_records() is non-null.
  const fb::TrackSpan on = first_track_span(learning->registers_learning_on(), data);
  const fb::TrackSpan off = first_track_span(learning->registers_learning_off(), data);
  const auto fnp2 = learning->weights() ? fnp2_span_of(*learning->weights(), data) : std::nullopt;
  Offset<fb::RecordSpans> weights;
  // FNP2 weights carry only a filter span and no NP track spans; otherwise the first NP track of
  // the weights record is used.
  if (fnp2) {
    weights = fb::CreateRecordSpans(*info_builder_, 0, &*fnp2);
  } else {
    const std::vector<fb::TrackSpan> spans{first_track_span(learning->weights(), data)};
    weights = fb::CreateRecordSpansDirect(*info_builder_, &spans, nullptr);
  }
  const fb::NpPosition position = learning->position() ? *learning->position() : fb::NpPosition();
  return fb::CreateLearningLayerInfo(*info_builder_, &on, &off, weights, &position);
}

void ProgramWriter::finalize(const ProgramValues& values, const std::vector<PassSkipDmaTracks>& passes,
                             std::vector<uint8_t>* program) {
  check_open();
  // serialize_version must have been called first.
  if (!device_version_offset_) {
    throw std::runtime_error("The program has no hardware version.");
  }
  // Each finalized pass needs exactly one entry of skip-DMA channels, matched by index.
  if (passes.size() != pass_offsets_.size()) {
    throw std::invalid_argument("The program holds " + std::to_string(pass_offsets_.size()) + " passes, not " +
                                std::to_string(passes.size()) + ".");
  }
  // Data part.
  auto& data_b = *data_builder_;
  std::vector<Offset<fb::Pass>> pass_tables(pass_offsets_.begin(), pass_offsets_.end());
  const auto pass_vector = data_b.CreateVector(pass_tables);
  // Holds 0 unless record_dummy_desc_hdr(true) was called.
  const fb::DescHeader dummy(dummy_desc_hdr_words_);
  // The size prefix places a 4-byte length at the start of the data part, and every span offset
  // counts from before it.
  data_b.FinishSizePrefixed(
      fb::CreateProgram(data_b, pass_vector, Offset<fb::LearningRecords>(learning_records_offset_), &dummy));
  const flatbuffers::DetachedBuffer data_part = data_b.Release();
  // Release leaves the builder unusable, so the writer closes before the data part is read.
  finalized_ = true;
  const uint8_t* data = data_part.data();
  // Reading the finished root gives the final positions of every vector, which the spans need.
  const auto* root = flatbuffers::GetSizePrefixedRoot<fb::Program>(data);

  // Information part.
  auto& b = *info_builder_;
  std::vector<Offset<fb::PassSpans>> spans;
  for (size_t i = 0; i < passes.size(); ++i) {
    spans.push_back(pass_spans(b, *root->passes()->Get(static_cast<uint32_t>(i)), passes[i], data));
  }
  const Offset<fb::LearningLayerInfo> learning = root->learning_records() ? learning_layer_info(*root, data) : 0;
  // The dummy header is a struct stored inline in the Program table; its span always covers
  // kDummyHeaderWords words.
  const auto dummy_offset = reinterpret_cast<const uint8_t*>(root->dummy_desc_hdr()) - data;
  const fb::TrackSpan dummy_span(static_cast<uint32_t>(dummy_offset), kDummyHeaderWords);
  const auto input_dims = values.input_shape.to_vector();
  const auto output_dims = values.output_shape.to_vector();
  const auto info = fb::CreateProgramInfoDirect(
      b, values.version.c_str(), Offset<fb::DeviceVersion>(*device_version_offset_), &input_dims, &output_dims,
      values.inputs_type, values.outputs_type, values.output_bits, values.activation_enabled,
      values.dense_input_window_width, values.dense_input_window_height, &values.output_shift, &values.output_scales,
      values.number_of_descriptors_per_pass, epg_list_.empty() ? nullptr : &epg_list_, &spans, learning,
      &dummy_span, values.input_bits, values.input_sign, values.input_channels_first, &values.input_scales,
      &values.input_zero_points, values.anomaly_detection);
  b.FinishSizePrefixed(info);

  program->assign(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
  // The data part is appended directly after the information part, as the host-memory ProgramInfo
  // constructor expects.
  program->insert(program->end(), data, data + data_part.size());
}

void ProgramWriter::check_open() const {
  if (finalized_) {
    throw std::runtime_error("The program is already finalized.");
  }
}

void ProgramWriter::fail_layer(const Layer& layer, const char* what) {
  // throw_exception leaves this function only by throwing, as [[noreturn]] requires.
  MappingStatus::layer_error(layer, std::string("Error: ") + what + ".").throw_exception();
}

void ProgramWriter::refuse_missing(const char* what) {
  throw std::runtime_error(std::string("The recorder returned no ") + what + ".");
}

}  // namespace program
}  // namespace lumeq
