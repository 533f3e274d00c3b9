/*
 * Loads a compiled program's configuration onto a hardware device and manages its learning memory.
 * Track spans are placed in device memory, or addressed directly when the program data is
 * external, then sent as configuration blocks. Single-pass programming sends and waits on each
 * block. Multi-pass programming queues each pass's descriptors, pads every pass to a fixed
 * descriptor count with a filler and leaves the replay to run them. unprogram releases device
 * copies in reverse order. Learning mode and learning memory are switched, written and read by
 * different routes for FNP2 filters, single pass and multi pass.
 */
#include "device/device_programmer.h"

#include <cstring>

#include "device/dma_engine_ops.h"
#include "device/hardware_device_impl.h"
#include "device/skipdma.h"
#include "device/top_level_regs.h"
#include "drivers/register_access.h"
#include "model/helpers.h"
#include "program/dma_config_ops.h"
#include "program/dma_desc_ops.h"

namespace lumeq {

namespace {

constexpr uint32_t kWordBytes = 4;
// Every configuration track starts with this many header words; learning_track and
// update_learn_memory require at least that many.
constexpr uint32_t kHeaderWords = 2;
// Bytes between the address registers of successive FNP2 ids: id 3 writes TOP_FNP2_ADDR + 12.
constexpr uint32_t kFnp2AddrStride = 4;
// Register writes a store channel queues when not pipelined (ring, output
// buffer, reset control, payload clear), and a load channel (ring).
constexpr uint32_t kStoreChannelWrites = 4;
constexpr uint32_t kLoadChannelWrites = 1;

// A record with no track list counts as zero descriptors.
uint32_t track_count(const fb::RecordSpans& record) {
  return record.track_spans() ? record.track_spans()->size() : 0;
}

// A learning layer with no position yields a default Ident.
hw::Ident learning_np(const fb::LearningLayerInfo& learning) {
  const fb::NpPosition* p = learning.position();
  return p ? hw::Ident(p->column(), p->row(), p->id(), 0) : hw::Ident();
}

// The first NP track of the learning record, which holds its memory image.
const fb::TrackSpan& learning_track(const fb::LearningLayerInfo& learning) {
  // Panics instead of returning null, so callers may hold the result as a reference.
  const auto* spans = learning.weights()->track_spans();
  if (spans == nullptr || spans->size() == 0 || spans->Get(0)->words() < kHeaderWords) {
    panic("The learning record of the program has no memory track");
  }
  return *spans->Get(0);
}

}  // namespace

std::pair<const void*, uint32_t> DeviceProgrammer::write_on_device_if_required(const fb::TrackSpan& span) {
  // With external data nothing is copied: the host pointer is null and the address is the program
  // data base plus the span offset.
  if (external_data()) return {nullptr, info_->program_data_address() + span.offset()};
  const void* host = host_words(span.offset());
  const uint32_t address =
      device_->external_memory_.track_and_put_on_device_if_required(host, size_t{span.words()} * kWordBytes);
  return {host, address};
}

uint32_t DeviceProgrammer::get_address_from_offset(uint32_t offset) const {
  if (external_data()) return info_->program_data_address() + offset;
  // Looks up words already placed on the device, so the span must first have gone through
  // write_on_device_if_required.
  return device_->external_memory_.tracked(host_words(offset));
}

uint32_t DeviceProgrammer::program_track(const fb::TrackSpan& span, bool wait) {
  const auto copy = write_on_device_if_required(span);
  return dma::send_config_block(device_->driver_, device_->config_, &device_->external_memory_, copy.first,
                                copy.second, span.words(), wait);
}

// Returns the value from the last track sent, or 0 when the record has none; program_multi_pass
// stores it as the learn descriptor address.
uint32_t DeviceProgrammer::program_record(const fb::RecordSpans& record, bool wait) {
  uint32_t slot = 0;
  if (record.track_spans()) {
    for (const fb::TrackSpan* span : *record.track_spans()) slot = program_track(*span, wait);
  }
  if (const fb::Fnp2TrackSpan* filters = record.fnp2_span()) {
    // The FNP2 reads its filters from device memory while it runs.
    const uint32_t address = write_on_device_if_required(filters->span()).second;
    // Each FNP2 id has its own address register.
    const uint32_t reg = device_->top(TOP_FNP2_ADDR + kFnp2AddrStride * filters->position().id());
    write_reg(*device_->driver_, reg, address);
  }
  return slot;
}

void DeviceProgrammer::program_single_pass() {
  // Each record is sent with wait set, so blocks complete in program order.
  for (const fb::RecordSpans* record : *info_->pass(0).records()) program_record(*record, true);
  if (const fb::LearningLayerInfo* learning = info_->learning_layer_info()) {
    // Learning mode is set from the device's learn_on_ flag before the learning weights are sent.
    configure_learning_mode_single_pass(device_->learn_on_);
    program_record(*learning->weights(), true);
  }
  play_epg(device_, *info_);
}

// Counts exactly what program_multi_pass queues, so an oversized pass panics before any descriptor
// is enqueued. Records with 2, 1 and 4 tracks, one store track and two load tracks give 7 + 4 + 2
// = 13, which fails against 12 descriptors per pass.
void DeviceProgrammer::check_pass_sizes() const {
  const uint32_t passes = info_->number_of_passes();
  const uint32_t per_pass = info_->number_of_descriptors_per_pass();
  for (uint32_t i = 0; i < passes; ++i) {
    uint64_t count = 0;
    for (const fb::RecordSpans* record : *info_->pass(i).records()) count += track_count(*record);
    count += uint64_t{kStoreChannelWrites} * info_->skipdma_store_track(i).size();
    count += uint64_t{kLoadChannelWrites} * info_->skipdma_load_track(i).size();
    const fb::LearningLayerInfo* learning = info_->learning_layer_info();
    // On the last pass the learning layer adds one descriptor for its learning-off registers plus
    // its weight tracks.
    if (learning != nullptr && i + 1 == passes) count += 1 + track_count(*learning->weights());
    if (count > per_pass) {
      panic("Pass %u of the program needs %llu configuration descriptors, more than the %u of a pass", i,
            static_cast<unsigned long long>(count), per_pass);
    }
  }
}

void DeviceProgrammer::program_multi_pass(MultiPassMemory* memory) {
  check_pass_sizes();
  HardwareDriver* driver = device_->driver_;
  const dma::Engine& ring = device_->config_.engine;
  // The filler header is placed once and reused as the source of every padding descriptor.
  const uint32_t filler_source = write_on_device_if_required(info_->dummy_desc_hdr_span()).second;
  const uint32_t passes = info_->number_of_passes();
  const fb::LearningLayerInfo* learning = info_->learning_layer_info();
  for (uint32_t i = 0; i < passes; ++i) {
    uint32_t count = 0;
    for (const fb::RecordSpans* record : *info_->pass(i).records()) {
      program_record(*record, false);
      count += track_count(*record);
    }
    // The skip DMA descriptors of pass i are queued here and their count added to the pass total.
    count += skipdma::program_ext_mem(*info_, device_->config_, &device_->memory_, &device_->external_memory_,
                                      driver, 1, false, i, false, &device_->skip_channels_);
    if (learning != nullptr && i + 1 == passes) {
      count += 1 + track_count(*learning->weights());
      // The learning-off registers take one queued descriptor, whose returned address
      // configure_learning_mode_multi_pass later rewrites.
      memory->update_learn_descriptor_addr(program_track(*learning->registers_learning_off(), false));
      // The learning-on registers are only placed in device memory, not queued, so
      // get_address_from_offset can find them when learning is switched on.
      write_on_device_if_required(*learning->registers_learning_on());
      program_record(*learning->weights(), false);
    }
    const auto filler = dma::format_config_desc(false, filler_source, memory->scratch_word, kHeaderWords);
    // Pads the pass to its fixed size: count 13 with 16 per pass queues 3 fillers.
    for (uint32_t n = count; n < info_->number_of_descriptors_per_pass(); ++n) {
      dma::enqueue_descriptor(driver, ring, filler);
    }
  }
  if (info_->learning_on_fnp3()) {
    // Replayed with extra descriptors on, it reads the learning NP's memory
    // back into the device copy of its track, after the header.
    const uint32_t track = get_address_from_offset(learning_track(*learning).offset());
    // Source is the device copy of the learning track; destination starts just past its two header
    // words.
    const auto readback = dma::format_config_desc(false, track, track + kHeaderWords * kWordBytes, kHeaderWords);
    dma::enqueue_extra_descriptor(driver, device_->config_, readback);
  }
  play_epg(device_, *info_);
}

void DeviceProgrammer::release(const fb::TrackSpan& span) {
  device_->external_memory_.release(host_words(span.offset()));
}

void DeviceProgrammer::release_record(const fb::RecordSpans& record) {
  if (record.fnp2_span()) release(record.fnp2_span()->span());
  // FNP2 filter copies are released in every mode, track copies only in multi-pass, last track
  // first.
  if (!multi_pass() || record.track_spans() == nullptr) return;
  for (uint32_t i = record.track_spans()->size(); i-- > 0;) release(*record.track_spans()->Get(i));
}

void DeviceProgrammer::unprogram() {
  // External data placed nothing on the device, so nothing is released.
  if (external_data()) return;
  if (const fb::LearningLayerInfo* learning = info_->learning_layer_info()) {
    if (multi_pass()) {
      release(*learning->registers_learning_on());
      release(*learning->registers_learning_off());
    }
    release_record(*learning->weights());
  }
  const uint32_t passes = info_->number_of_passes();
  // Counts down from passes - 1 to 0; with zero passes the loop body never runs.
  for (uint32_t p = passes; p-- > 0;) {
    const auto* records = info_->pass(p).records();
    for (uint32_t r = records->size(); r-- > 0;) release_record(*records->Get(r));
  }
  // The filler header is only placed in multi-pass programming.
  if (multi_pass()) release(info_->dummy_desc_hdr_span());
}

void DeviceProgrammer::configure_learning_mode_single_pass(bool on) {
  const fb::LearningLayerInfo& l = learning("Cannot toggle learning mode on this program, it cannot learn");
  program_track(on ? *l.registers_learning_on() : *l.registers_learning_off(), true);
}

void DeviceProgrammer::configure_learning_mode_multi_pass(const MultiPassMemory& memory, bool on) {
  const fb::LearningLayerInfo& l = learning("Cannot toggle learning mode on this program, it cannot learn");
  const fb::TrackSpan& span = on ? *l.registers_learning_on() : *l.registers_learning_off();
  // Overwrites the learn descriptor slot in device memory so the replay sends the chosen register
  // track.
  const auto desc = dma::format_config_desc(true, get_address_from_offset(span.offset()), 0, span.words());
  device_->driver_->write(memory.learn_descriptor, desc.data(), desc.size() * kWordBytes);
}

const fb::LearningLayerInfo& DeviceProgrammer::learning(const char* missing_message) const {
  const fb::LearningLayerInfo* l = info_->learning_layer_info();
  if (l == nullptr) panic("%s", missing_message);
  return *l;
}

void DeviceProgrammer::update_learn_memory(const uint32_t* words) {
  const fb::LearningLayerInfo& l = learning("Learn memory update requires a device programmed with learning layers");
  // For FNP2 the image is written straight over the filter copy the FNP2 reads.
  const uint32_t size = info_->learn_weights_word_size();
  if (const fb::Fnp2TrackSpan* filters = l.weights()->fnp2_span()) {
    device_->driver_->write(get_address_from_offset(filters->span().offset()), words, size_t{size} * kWordBytes);
    return;
  }
  if (size < kHeaderWords) panic("The learning record of the program has no memory track");
  uint32_t header[kHeaderWords];
  // The first two words of the caller's image must equal the header built for the learning NP and
  // size - 2 payload words.
  dma::format_config_header(header, learning_np(l), dma::Target::FnpMemory, size - kHeaderWords, 0, false);
  if (std::memcmp(header, words, sizeof(header)) != 0) panic("weigths header do not match model ");
  if (multi_pass()) {
    // The configuration ring belongs to the replay: a write queued on it
    // would take the place of a program descriptor and never be answered.
    // The replay sends the learning track from its device copy, so the new
    // image goes there, where get_learn_memory reads it too.
    const fb::TrackSpan& track = learning_track(l);
    if (track.words() < size) panic("The learning record of the program has no memory track");
    device_->driver_->write(get_address_from_offset(track.offset()), words, size_t{size} * kWordBytes);
    return;
  }
  // Single pass sends the whole image, header included, over configuration DMA and waits.
  dma::dma_config_write(words, size, device_->config_, &device_->external_memory_, device_->driver_, true);
}

void DeviceProgrammer::get_learn_memory(uint32_t* out) {
  const fb::LearningLayerInfo& l = learning("Learn memory retrieval requires a program from learning layers");
  HardwareDriver* driver = device_->driver_;
  if (const fb::Fnp2TrackSpan* filters = l.weights()->fnp2_span()) {
    const fb::TrackSpan& span = filters->span();
    driver->read(get_address_from_offset(span.offset()), out, size_t{span.words()} * kWordBytes);
    return;
  }
  const fb::TrackSpan& track = learning_track(l);
  if (multi_pass()) {
    driver->read(get_address_from_offset(track.offset()), out, size_t{track.words()} * kWordBytes);
    return;
  }
  // `out` must hold track.words() words: a header describing n payload words is built first, then
  // the payload is read in after it.
  const uint32_t n = track.words() - kHeaderWords;
  dma::format_config_header(out, learning_np(l), dma::Target::FnpMemory, n, 0, false);
  dma::dma_config_read(out + kHeaderWords, n, out, device_->config_, &device_->memory_, driver, true);
}

void play_epg(HardwareDeviceImpl* device, const ProgramInfo& info) {
  for (const fb::RegisterValue& reg : info.epg_registers()) {
    // Each EPG register value is written at the EPG window plus its offset.
    write_reg(*device->driver_, device->top(TOP_EPG_WINDOW + reg.offset()), reg.value());
  }
}

void toggle_multi_pass(HardwareDeviceImpl* device, bool on) {
  const uint32_t address = device->top(TOP_CONTROL);
  uint32_t control = read_reg(*device->driver_, address);
  control = on ? control | TOP_CONTROL_MULTI_PASS : control & ~TOP_CONTROL_MULTI_PASS;
  // The AUX bit is cleared on every write, whichever way the multi-pass bit is set.
  write_reg(*device->driver_, address, control & ~TOP_CONTROL_MULTI_PASS_AUX);
}

}  // namespace lumeq
