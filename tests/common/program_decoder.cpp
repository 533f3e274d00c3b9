/*
 * Decodes a hardware program buffer into passes of records of tracks of blocks, checking bounds
 * and consistency at each step. decode_program checks the two size prefixes, copies each part into
 * aligned storage and verifies both as FlatBuffers. It then walks the information part's passes
 * alongside the data part's passes by index. Each span is resolved through checked_span and
 * spanned_words against the stored word vector it must address, and decode_track cuts each track
 * into blocks through read_header. Every failed check calls fail, so a test sees one
 * std::runtime_error naming the fault.
 */
#include "common/program_decoder.h"

#include <flatbuffers/flatbuffers.h>

#include <cstring>
#include <stdexcept>

#include "common/config_header.h"
#include "schemas/program_generated.h"

namespace lumeq {
namespace decoded {

namespace {

// The prefix tells a test's failure output that the buffer, not the test's own expectation, was
// rejected.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("program decoder: " + what);
}

// memcpy reads the word in host byte order from any byte offset, since spans and prefixes need not
// lie on a 4-byte boundary of the caller's buffer.
uint32_t u32_at(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

// A size-prefixed FlatBuffers buffer copied to storage aligned for its
// widest scalar, so that the verifier's alignment checks judge the writer's
// layout and not where the caller's bytes happen to lie.
class AlignedPart {
 public:
  // Rounds up to whole 64-bit words: 13 bytes take 2 words (16 bytes), the last 3 left zero by the
  // vector. size_ keeps 13, so the verifier sees only the part itself.
  AlignedPart(const uint8_t* bytes, size_t size) : storage_((size + 7) / 8), size_(size) {
    if (size > 0) std::memcpy(storage_.data(), bytes, size);
  }
  const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(storage_.data()); }
  size_t size() const { return size_; }

 private:
  std::vector<uint64_t> storage_;
  size_t size_;
};

// A block header read through the header table (common/config_header.h).
Block read_header(uint32_t w0, uint32_t w1) {
  // header_fault rejects set reserved bits, more than one NP-select bit, and an input-block bit
  // combined with an NP select.
  if (const char* fault = testing::header_fault(w0, w1)) {
    fail(std::string(fault) + " in header " + std::to_string(w0) + " " + std::to_string(w1));
  }
  Block b;
  b.header[0] = w0;
  b.header[1] = w1;
  b.column = static_cast<uint8_t>(w0 >> 24);
  b.row = static_cast<uint8_t>(w0 >> 16);
  // After the check above, select has at most one bit set: 0b0100 gives np_id 2, and 0 leaves the
  // default -1.
  const uint32_t select = (w0 >> 8) & 0xF;
  for (int id = 0; id < 4; ++id) {
    if (select == (1u << id)) b.np_id = id;
  }
  b.input_block = (w0 & 0x80u) != 0;
  b.code = static_cast<uint8_t>(w0 & 0xF);
  b.xl = (w1 & 0x80000000u) != 0;
  // Fourteen bits, so the stored size ranges from 0 to 16383; decode_track turns it into a word
  // count.
  b.size_field = (w1 >> 16) & 0x3FFF;
  b.address = static_cast<uint16_t>(w1 & 0xFFFF);
  return b;
}

const uint8_t* checked_span(const AlignedPart& data, const fb::TrackSpan& span, const std::string& what) {
  // Computed in 64 bits so that a large offset plus words * 4 cannot wrap past the size check.
  const uint64_t end = uint64_t{span.offset()} + uint64_t{span.words()} * 4;
  if (span.offset() % 4 != 0 || end > data.size()) {
    fail(what + " span [" + std::to_string(span.offset()) + ", " + std::to_string(span.words()) +
         " words] lies outside the data part of " + std::to_string(data.size()) + " bytes");
  }
  return data.data() + span.offset();
}

std::vector<uint32_t> words_at(const uint8_t* p, uint32_t count) {
  std::vector<uint32_t> words(count);
  // The words are copied out, so the result stays valid after the aligned parts are gone.
  if (count > 0) std::memcpy(words.data(), p, size_t{count} * 4);
  return words;
}

// The words a span points at; they must be exactly `stored`, the vector the
// data part's tables reference.
std::vector<uint32_t> spanned_words(const AlignedPart& data, const fb::TrackSpan& span,
                                    const flatbuffers::Vector<uint32_t>* stored, const std::string& what) {
  // Bounds come first, so the pointer comparison below only sees addresses inside the data part.
  // Equal words at another offset do not pass: the span must address the very bytes of the stored
  // vector.
  const uint8_t* p = checked_span(data, span, what);
  if (stored == nullptr) fail(what + ": data part has no words");
  const auto* first = reinterpret_cast<const uint8_t*>(stored->data());
  if (first != p || stored->size() != span.words()) {
    fail(what + ": span does not point at the stored track (offset " + std::to_string(span.offset()) + " vs " +
         std::to_string(first - data.data()) + ", words " + std::to_string(span.words()) + " vs " +
         std::to_string(stored->size()) + ")");
  }
  return words_at(p, span.words());
}

// Blocks are decoded before `words` is moved into the track; in the other order decode_track would
// read a moved-from vector.
Track make_track(std::vector<uint32_t> words) {
  Track t;
  t.blocks = decode_track(words);
  t.words = std::move(words);
  return t;
}

Position position_of(const fb::NpPosition& p) {
  return {p.column(), p.row(), p.id()};
}

bool same_position(const fb::NpPosition* a, const fb::NpPosition* b) {
  // Two absent positions count as equal, one absent and one present as different.
  if (a == nullptr || b == nullptr) return a == b;
  return a->column() == b->column() && a->row() == b->row() && a->id() == b->id();
}

Record read_record(const AlignedPart& data, const fb::RecordSpans& spans, const fb::Record& stored,
                   const std::string& what) {
  Record record;
  const auto* track_spans = spans.track_spans();
  const auto* tracks = stored.np_tracks();
  // An absent vector counts as zero entries, so a record with neither spans nor tracks is accepted
  // as empty.
  const size_t n_spans = track_spans ? track_spans->size() : 0;
  const size_t n_tracks = tracks ? tracks->size() : 0;
  if (n_spans != n_tracks) {
    fail(what + ": " + std::to_string(n_spans) + " spans for " + std::to_string(n_tracks) + " tracks");
  }
  for (size_t t = 0; t < n_spans; ++t) {
    const std::string name = what + " track " + std::to_string(t);
    record.tracks.push_back(
        make_track(spanned_words(data, *track_spans->Get(t), tracks->Get(t)->words(), name)));
  }
  const auto* fnp2_span = spans.fnp2_span();
  const auto* fnp2 = stored.fnp2_filters_track();
  // Both the span and the stored filters must be present, or both absent.
  if ((fnp2_span == nullptr) != (fnp2 == nullptr)) fail(what + ": FNP2 span and FNP2 track disagree");
  if (fnp2 != nullptr) {
    if (!same_position(&fnp2_span->position(), fnp2->position())) fail(what + ": FNP2 positions differ");
    record.fnp2 = Fnp2Filters{position_of(fnp2_span->position()),
                              spanned_words(data, fnp2_span->span(), fnp2->words(), what + " FNP2 filters")};
  }
  return record;
}

std::vector<SkipDmaChannel> read_channels(const flatbuffers::Vector<const fb::SKipDmaInfoTrack*>* list) {
  std::vector<SkipDmaChannel> channels;
  if (list == nullptr) return channels;
  for (const auto* c : *list) {
    channels.push_back({c->ident().column(), c->ident().row(), c->ident().id(), c->ident().channel(),
                        c->tnp_b(), c->cont_size(), c->skip_id(), c->buffer_words()});
  }
  return channels;
}

// The learning records: the two register spans name the first track of
// their records, the weights are one track or the FNP2 filters.
Learning read_learning(const AlignedPart& data, const fb::LearningLayerInfo& info, const fb::LearningRecords& stored) {
  // Each register record and a weights track must have at least one track; only track 0 is read,
  // through the given span.
  auto first_track = [&](const fb::TrackSpan* span, const fb::Record* record, const char* what) {
    if (span == nullptr || record == nullptr || record->np_tracks() == nullptr || record->np_tracks()->size() == 0) {
      fail(std::string("learning ") + what + " missing");
    }
    return make_track(spanned_words(data, *span, record->np_tracks()->Get(0)->words(), what));
  };
  Learning learning;
  if (info.position() == nullptr || !same_position(info.position(), stored.position())) {
    fail("learning NP position missing or different in the two parts");
  }
  learning.position = position_of(*info.position());
  learning.registers_on = first_track(info.registers_learning_on(), stored.registers_learning_on(), "registers on");
  learning.registers_off = first_track(info.registers_learning_off(), stored.registers_learning_off(), "registers off");
  if (info.weights() == nullptr || stored.weights() == nullptr) fail("learning weights missing");
  const auto* spans = info.weights()->track_spans();
  if (spans != nullptr && spans->size() > 1) fail("learning weights with more than one span");
  // Fails both when neither a track span nor an FNP2 span exists and when both do.
  if ((spans == nullptr || spans->size() == 0) == (info.weights()->fnp2_span() == nullptr)) {
    fail("learning weights need exactly one of a track and FNP2 filters");
  }
  if (spans != nullptr && spans->size() == 1) {
    learning.weights.tracks.push_back(first_track(spans->Get(0), stored.weights(), "weights"));
  } else {
    // Reaching here means there was no track span, so the check above guarantees an FNP2 span.
    const auto* fnp2 = stored.weights()->fnp2_filters_track();
    const auto* span = info.weights()->fnp2_span();
    if (fnp2 == nullptr) fail("learning FNP2 filters missing from the data part");
    learning.weights.fnp2 = Fnp2Filters{position_of(span->position()),
                                        spanned_words(data, span->span(), fnp2->words(), "learning FNP2 filters")};
  }
  return learning;
}

template <typename T>
std::vector<T> copy_vector(const flatbuffers::Vector<T>* v) {
  // An absent FlatBuffers vector yields an empty one.
  return v ? std::vector<T>(v->begin(), v->end()) : std::vector<T>{};
}

}  // namespace

std::vector<Block> decode_track(const std::vector<uint32_t>& words) {
  std::vector<Block> blocks;
  size_t i = 0;
  while (i < words.size()) {
    // A header needs two words; a single trailing word cannot start a block.
    if (words.size() - i < 2) fail("track ends inside a block header at word " + std::to_string(i));
    Block b = read_header(words[i], words[i + 1]);
    i += 2;
    // With XL the size counts 16-word units: a size field of 3 means 48 payload words, padding
    // included.
    size_t n = b.xl ? size_t{b.size_field} * 16 : b.size_field;
    if (b.size_field == 0) {
      if (b.xl) fail("XL block without size");
      n = words.size() - i;  // recorded without its size: the block runs to the track's end
    }
    // Compared against the remaining words by subtraction, so that i + n cannot overflow.
    if (n > words.size() - i) {
      fail("block of " + std::to_string(n) + " words at word " + std::to_string(i - 2) + " overruns a track of " +
           std::to_string(words.size()) + " words");
    }
    b.payload.assign(words.begin() + static_cast<std::ptrdiff_t>(i), words.begin() + static_cast<std::ptrdiff_t>(i + n));
    i += n;
    blocks.push_back(std::move(b));
  }
  return blocks;
}

Program decode_program(const uint8_t* bytes, size_t length) {
  // The layout is [a][a bytes of information][b][b bytes of data]. For example, a = 100 and b =
  // 200 need length 308, and b is read at byte 104.
  if (bytes == nullptr || length < 8) fail("buffer shorter than two size words");
  const uint64_t a = u32_at(bytes);
  // Requires the data part's size word to lie inside the buffer before it is read; the 64-bit sum
  // cannot wrap.
  if (a + 8 > length) fail("information part of " + std::to_string(a) + " bytes overruns the buffer");
  const uint64_t b = u32_at(bytes + 4 + a);
  if (a + 8 + b != length) {
    fail("parts of " + std::to_string(a) + " and " + std::to_string(b) + " bytes in a buffer of " +
         std::to_string(length));
  }
  // Each part keeps its own 4-byte size prefix, which VerifySizePrefixedBuffer and
  // GetSizePrefixedRoot expect to find at the start.
  const AlignedPart info_part(bytes, a + 4);
  const AlignedPart data(bytes + 4 + a, b + 4);

  flatbuffers::Verifier info_verifier(info_part.data(), info_part.size());
  // Both parts are verified before any accessor is used, so the table reads below stay within
  // their parts.
  if (!info_verifier.VerifySizePrefixedBuffer<fb::ProgramInfo>(nullptr)) fail("information part does not verify");
  flatbuffers::Verifier data_verifier(data.data(), data.size());
  if (!data_verifier.VerifySizePrefixedBuffer<fb::Program>(nullptr)) fail("data part does not verify");
  const auto& info = *flatbuffers::GetSizePrefixedRoot<fb::ProgramInfo>(info_part.data());
  const auto& stored = *flatbuffers::GetSizePrefixedRoot<fb::Program>(data.data());

  Program program;
  if (info.version() != nullptr) program.version = info.version()->str();
  if (const auto* v = info.device_version()) {
    program.device_version[0] = v->vendor_id();
    program.device_version[1] = v->product_id();
    program.device_version[2] = v->major_rev();
    program.device_version[3] = v->minor_rev();
  }
  program.input_dims = copy_vector(info.input_dims());
  program.output_dims = copy_vector(info.output_dims());
  program.descriptors_per_pass = info.number_of_descriptors_per_pass();
  if (const auto* epg = info.epg_registers()) {
    for (const auto* r : *epg) program.epg_registers.emplace_back(r->offset(), r->value());
  }

  // Passes are paired by index, so both parts must list the same number of them.
  const size_t n_info = info.passes() ? info.passes()->size() : 0;
  const size_t n_data = stored.passes() ? stored.passes()->size() : 0;
  if (n_info != n_data) fail(std::to_string(n_info) + " passes of spans for " + std::to_string(n_data) + " passes");
  for (size_t p = 0; p < n_info; ++p) {
    const auto& spans = *info.passes()->Get(p);
    const auto& pass_data = *stored.passes()->Get(p);
    const size_t n_spans = spans.records() ? spans.records()->size() : 0;
    const size_t n_records = pass_data.records() ? pass_data.records()->size() : 0;
    if (n_spans != n_records) fail("pass " + std::to_string(p) + ": record counts differ");
    Pass pass;
    for (size_t r = 0; r < n_spans; ++r) {
      const std::string what = "pass " + std::to_string(p) + " record " + std::to_string(r);
      pass.records.push_back(read_record(data, *spans.records()->Get(r), *pass_data.records()->Get(r), what));
    }
    // The skip-DMA store and load channels are read from the information part alone; the data part
    // has no counterpart to check them against.
    pass.stores = read_channels(spans.store_tracks());
    pass.loads = read_channels(spans.load_tracks());
    program.passes.push_back(std::move(pass));
  }

  // A learning layer must appear in both parts or in neither.
  if ((info.learning_layer_info() == nullptr) != (stored.learning_records() == nullptr)) {
    fail("learning layer present in only one part");
  }
  if (info.learning_layer_info() != nullptr) {
    program.learning = read_learning(data, *info.learning_layer_info(), *stored.learning_records());
  }

  const auto* dummy_span = info.dummy_desc_hdr_span();
  const auto* dummy = stored.dummy_desc_hdr();
  if (dummy_span == nullptr || dummy == nullptr) fail("dummy descriptor header or its span missing");
  const auto* dummy_bytes = reinterpret_cast<const uint8_t*>(dummy);
  // The span must cover exactly the two words of the stored header struct, at its own address
  // within the data part.
  if (dummy_span->words() != 2 || checked_span(data, *dummy_span, "dummy header") != dummy_bytes) {
    fail("dummy descriptor header span does not point at the stored header");
  }
  program.dummy_header[0] = u32_at(dummy_bytes);
  program.dummy_header[1] = u32_at(dummy_bytes + 4);
  return program;
}

Program decode_program(const std::vector<uint8_t>& bytes) {
  return decode_program(bytes.data(), bytes.size());
}

// The pointers refer into `program`'s blocks, so they stay valid only while it lives unchanged.
// Learning tracks and FNP2 filter words are not blocks of a record's tracks and are not listed.
std::vector<PlacedBlock> blocks_of(const Program& program) {
  std::vector<PlacedBlock> out;
  for (size_t p = 0; p < program.passes.size(); ++p) {
    for (const auto& record : program.passes[p].records) {
      for (const auto& track : record.tracks) {
        for (const auto& block : track.blocks) out.push_back({p, &block});
      }
    }
  }
  return out;
}

}  // namespace decoded
}  // namespace lumeq
