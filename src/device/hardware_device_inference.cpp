// The inference loop of a hardware device: batch set-up, input queueing,
// result fetching, learning mode and learning memory.
#include <algorithm>
#include <typeinfo>

#include "device/channel_alignment.h"
#include "device/device_programmer.h"
#include "device/dma_engine_ops.h"
#include "device/dma_events_ops.h"
#include "device/hardware_device_impl.h"
#include "device/output_readback.h"
#include "device/program_memory.h"
#include "device/quantization.h"
#include "device/skipdma.h"
#include "device/top_level_regs.h"
#include "drivers/register_access.h"
#include "model/helpers.h"
#include "program/dma_desc_ops.h"

namespace lumeq {

namespace {

// One-pass batches are capped here: set_batch_size(40) on a one-pass program arms 16 slots and
// returns 16.
constexpr size_t kMaxSinglePassBatch = 16;
// Input ring length when the batch is one input or the program is multi-pass; arm_batch uses the
// batch size instead only for one-pass batches asked for with more than one input.
constexpr uint32_t kMinInputRingSlots = 2;
// Subtracted from a slot's output size to get the byte count the input engine is told to clear,
// used only for dense outputs on a board with the HRC engine.
constexpr uint32_t kSlotHeaderBytes = 32;
constexpr uint32_t kBufferAlignment = 4;
// Milliseconds with no fetched result after which forward_loop unprograms and panics;
// drop_jobs_in_flight also waits this long for the board to drain its queue.
constexpr int64_t kNoProgressLimitMs = 5000;
// read_anomaly_status takes this bit of the anomaly status register as its single result value,
// then writes kAnomalyAck to the acknowledge register.
constexpr uint32_t kAnomalyBit = 12;
constexpr uint32_t kAnomalyAck = 0x100;
// Boards reporting this product id let one-pass batches own their skip-DMA channels (see
// batch_owns_skip_channels).
constexpr uint8_t kSecondGenerationProductId = 0xA2;
// Field of the multi-pass label register word that carries the encoded label.
constexpr RegDetail kMultiPassLabel{16, 10};

// A job's label travels as label + 1, 0 meaning none.
uint32_t label_value(int label) {
  // Example: label 0 travels as 1 and label 4 as 5; a label of -1 would encode as 0 and so read as
  // no label.
  return static_cast<uint32_t>(label + 1);
}

// All bits outside the label field stay zero.
uint32_t multi_pass_label_word(uint32_t value) {
  uint32_t word = 0;
  set_field(&word, kMultiPassLabel, value);
  return word;
}

// Accumulated in 64 bits so that large shapes do not wrap; an empty shape counts as one element.
uint64_t element_count(const Shape& shape) {
  uint64_t count = 1;
  for (size_t i = 0; i < shape.size(); ++i) count *= shape[i];
  return count;
}

// Panics rather than truncate when the product passes UINT32_MAX.
uint32_t checked_element_count(const Shape& shape) {
  const uint64_t count = element_count(shape);
  if (count > UINT32_MAX) {
    panic("Tensor shape size %lu exceeds maximum shape size (%u)", static_cast<unsigned long>(count), UINT32_MAX);
  }
  return static_cast<uint32_t>(count);
}

// The label of input `index`: none, the only one, or its own.
const int* label_of(const std::vector<int>* labels, size_t index) {
  if (labels == nullptr || labels->empty()) return nullptr;
  if (labels->size() == 1) return &labels->front();
  if (index >= labels->size()) panic("%zu labels given for more inputs", labels->size());
  return &(*labels)[index];
}

// The input in the program's 8-bit form, when it needs quantizing.
std::shared_ptr<const Tensor> quantized(const std::shared_ptr<const Tensor>& x, const ProgramInfo& info) {
  const bool is_float = x->type() == TensorType::float32;
  if (!is_float && !info.input_channels_first()) return x;
  const std::shared_ptr<const Dense> d = Tensor::as_dense(x);
  if (!d || d->layout() != Dense::Layout::RowMajor) panic("quantize expects a RowMajor Dense");
  if (info.input_sign()) {
    return is_float ? ops::quantize<float, signed char>(d, info) : ops::quantize<signed char, signed char>(d, info);
  }
  return is_float ? ops::quantize<float, unsigned char>(d, info) : ops::quantize<unsigned char, unsigned char>(d, info);
}

}  // namespace

// Dense inputs use the HRC engine only where the board has one; sparse inputs, and every input on
// a board without it, use the event engine.
dma::Input& HardwareDeviceImpl::select_input_dma(bool dense) {
  if (!has_hrc_engine() || !dense) return event_;
  return hrc_;
}

// With an HRC engine exactly one of the two input engines is left on, the same one
// select_input_dma picks for the same flag.
void HardwareDeviceImpl::toggle_input_dma(bool dense) {
  if (!has_hrc_engine()) {
    dma::toggle_engine(driver_, event_.engine.register_base, true);
    return;
  }
  dma::toggle_engine(driver_, hrc_.engine.register_base, dense);
  dma::toggle_engine(driver_, event_.engine.register_base, !dense);
}

// Pipelining is set the same way on every input engine the board has.
void HardwareDeviceImpl::pipeline(bool on) {
  dma::toggle_pipeline(driver_, event_, on);
  if (has_hrc_engine()) dma::toggle_pipeline(driver_, hrc_, on);
}

size_t HardwareDeviceImpl::set_batch_size(size_t count, bool allocate_inputs) {
  if (!program_info_.is_valid()) panic("Cannot set batch size if device is not programmed");
  if (!pipeline_.jobs.empty()) panic("Cannot set batch size while all jobs have not been fetched");
  const bool one_pass = program_info_.number_of_passes() < 2;
  // Example: count 20 on a one-pass program gives 16; on a multi-pass program any nonzero count
  // gives 1, and 0 gives 0.
  const size_t size = one_pass ? std::min(count, kMaxSinglePassBatch) : (count == 0 ? 0 : 1);
  // An unchanged size keeps the current ring and buffers as they are, whatever allocate_inputs
  // asks.
  if (size == pipeline_.batch_size) return size;
  // Everything the last batch took goes back before the new one takes
  // anything: the allocator reclaims only at its top, so a block freed
  // between two new ones would stay lost until unprogram. A refused
  // allocation then leaves nothing freed in use, and the size is recorded
  // only once the whole batch is armed.
  release_batch();
  try {
    arm_batch(size, count > 1, allocate_inputs);
  } catch (...) {
    release_batch();
    throw;
  }
  return size;
}

// Only one-pass programs on boards with kSecondGenerationProductId size these channels per batch;
// otherwise the load sized them and release_batch leaves them in place.
bool HardwareDeviceImpl::batch_owns_skip_channels() const {
  return program_info_.number_of_passes() < 2 && version_.product_id == kSecondGenerationProductId;
}

void HardwareDeviceImpl::release_batch() {
  // Addresses are zeroed after freeing, so the second call that set_batch_size makes after a
  // failed arm does not free the ring or the buffers twice.
  free_pipeline_buffers();
  if (batch_owns_skip_channels()) skipdma::free_channels(&memory_, &skip_channels_);
  dma::Engine& engine = select_input_dma(program_info_.input_is_dense()).engine;
  if (engine.descriptors_address != 0) memory_.free(engine.descriptors_address);
  engine.descriptors_address = 0;
  pipeline_.batch_size = 0;
}

void HardwareDeviceImpl::arm_batch(size_t size, bool several, bool allocate_inputs) {
  const ProgramInfo& info = program_info_;
  const bool one_pass = info.number_of_passes() < 2;
  dma::Input& input = select_input_dma(info.input_is_dense());
  // Example: a one-pass batch of 8 asked for 8 inputs gets an 8-slot ring; a batch of 1, or any
  // multi-pass batch, gets kMinInputRingSlots (2).
  const uint32_t slots = one_pass && several ? static_cast<uint32_t>(size) : kMinInputRingSlots;
  dma::alloc_dma_descriptors(&input.engine, &memory_, slots);
  dma::init_default_dma(driver_, input.engine, slots, true);
  if (batch_owns_skip_channels()) {
    // Skip channels are laid out for `size` slots; the current learning mode is passed in negated.
    skipdma::program_ext_mem(info, config_, &memory_, &external_memory_, driver_, size, !learn_on_, 0, true,
                             &skip_channels_);
  }
  // Written after the ring is initialized, so the timer bit keeps the last state given to
  // toggle_clock_counter.
  reset_clock_counter();
  if (version_ != Quill_v2) {
    const bool clear = info.output_is_dense() && has_hrc_engine();
    // Clear size is the slot's output bytes less the 32-byte header when outputs are dense on an
    // HRC board, else 0; Quill_v2 boards are given no clear size at all.
    dma::set_output_buffer_clear(driver_, input, clear ? output_memory_required(info) - kSlotHeaderBytes : 0);
  }
  // Same rule as toggle_learn: pipelining is on only for one-pass programs with learning off.
  pipeline(one_pass && !learn_on_);
  if (one_pass) {
    dma::prepare_engine_single_pass(driver_, input);
  } else {
    dma::prepare_engine_multi_pass(driver_, input, multi_pass_memory_.input_descriptor,
                                   multi_pass_memory_.scratch_word_2, info.number_of_passes());
  }
  // Job ids continue from the last one the board reports: the first job queued gets last + 1, and
  // take_finished_job sees no finished one-pass job until the board reports another id.
  const uint16_t last = dma::get_last_job_id_processed(driver_, input);
  pipeline_.slot_index = 0;
  pipeline_.last_job_id = last;
  pipeline_.last_fetched_job_id = last;
  pipeline_.jobs.clear();
  // Sized in size_t before allocating so the per-slot product does not wrap in 32 bits; for
  // example 1024 output bytes per slot and 16 slots take one 16384-byte block.
  pipeline_.output_buffer = memory_.alloc(size_t{output_memory_required(info)} * size, kBufferAlignment);
  // Only host tensors need an input area; enqueue(Tensor) panics without it, while
  // enqueue(address) points the board at the caller's memory in place.
  if (allocate_inputs) {
    pipeline_.input_buffer = memory_.alloc(size_t{input_memory_required(info)} * size, kBufferAlignment);
  }
  // Recorded last, so a throw anywhere above leaves the 0 that release_batch set.
  pipeline_.batch_size = size;
}

void HardwareDeviceImpl::toggle_learn(bool on) {
  if (!program_info_.is_valid()) panic("Cannot toggle learn if device is not programmed");
  if (!program_info_.can_learn()) panic("Cannot toggle learning mode on this program, it cannot learn");
  const bool one_pass = program_info_.number_of_passes() < 2;
  DeviceProgrammer programmer(program_info_, this);
  // Set until the switch is whole: a refused transfer after the NP took it
  // leaves the NP in the new mode and learn_on_ in the old one.
  learn_unsettled_ = true;
  if (one_pass) {
    programmer.configure_learning_mode_single_pass(on);
  } else {
    programmer.configure_learning_mode_multi_pass(multi_pass_memory_, on);
    // Extra program descriptors run only while learning is on and the program needs some.
    dma::toggle_extra_descriptors(driver_, config_,
                                  on && program_info_.number_of_extra_program_descriptors_required() > 0);
  }
  // One-pass pipelining is on only while learning is off, the same rule arm_batch applies.
  pipeline(one_pass && !on);
  learn_on_ = on;
  learn_unsettled_ = false;
}

// Replays the recorded mode through toggle_learn; if that throws too, learn_unsettled_ stays set
// and the next enqueue tries again.
void HardwareDeviceImpl::settle_learning() {
  if (learn_unsettled_) toggle_learn(learn_on_);
}

// Panics on a missing program, a label without learning, or no batch; returns false, without
// panicking, when the queue already holds batch_size jobs, so callers fetch before queueing more.
bool HardwareDeviceImpl::enqueue_checks(bool with_label) const {
  if (!program_info_.is_valid()) panic("Device must be programmed before enqueuing inputs");
  if (with_label && !learn_on_) panic("Learn must be enable to call enqueue with a label");
  if (pipeline_.batch_size == 0) panic("A batch size must be defined before enqueuing inputs");
  return pipeline_.jobs.size() < pipeline_.batch_size;
}

size_t HardwareDeviceImpl::next_slot() {
  // Rotates through 0..batch_size-1; as arm_batch leaves slot_index at 0, a batch of 4 fills slots
  // 1, 2, 3, 0, 1 and so on, and a batch of 1 always uses slot 0. Both enqueue paths share this
  // index.
  const size_t index = pipeline_.slot_index + 1 >= pipeline_.batch_size ? 0 : pipeline_.slot_index + 1;
  pipeline_.slot_index = index;
  return index;
}

bool HardwareDeviceImpl::enqueue(uint32_t address, size_t bytes, const int* label,
                                 std::optional<PipelineState::slot> slot) {
  if (!enqueue_checks(label != nullptr)) return false;
  const ProgramInfo& info = program_info_;
  const bool dense = info.input_is_dense();
  dma::Input& input = select_input_dma(dense);
  toggle_input_dma(dense);
  // enqueue(Tensor) passes the id and slot it already used for the input copy; the address path
  // takes the next ones here.
  const uint16_t job_id = slot ? slot->job_id : ++pipeline_.last_job_id;
  const size_t index = slot ? slot->index : next_slot();
  // Example: slot 2 with 512 output bytes per slot has its results written at output_buffer +
  // 1024.
  const uint32_t out = static_cast<uint32_t>(pipeline_.output_buffer + index * output_memory_required(info));
  const uint32_t value = label ? label_value(*label) : 0;
  // The input length is given in 32-bit words, bytes / 4 rounded down.
  const auto desc = dma::format_input_desc(input, job_id, address, static_cast<uint32_t>(bytes / 4), out, value,
                                           info.input_dims(), info.dense_input_window_width(),
                                           info.dense_input_window_height());
  // Multi-pass programs also take the output address and the label through the input engine's
  // registers.
  if (info.number_of_passes() > 1) {
    const uint32_t base = input.engine.register_base;
    write_reg(*driver_, base + dma::DMA_MP_OUTPUT_ADDR, out);
    if (label != nullptr) write_reg(*driver_, base + dma::DMA_MP_LABEL, multi_pass_label_word(value));
  }
  // Recorded once the board has it: a job whose descriptor was refused would
  // be waited for in vain.
  dma::enqueue_descriptor(driver_, input.engine, desc);
  pipeline_.jobs.push_back({out, job_id});
  return true;
}

bool HardwareDeviceImpl::enqueue(uint32_t address, const int* label) {
  if (!enqueue_checks(label != nullptr)) return false;
  settle_learning();
  // The element count of the program's input dims is passed as the byte count; the data at
  // `address` is neither checked nor copied.
  return enqueue(address, element_count(program_info_.input_dims()), label, std::nullopt);
}

void HardwareDeviceImpl::check_input_form(const Tensor& input) const {
  if (program_info_.input_is_dense() && conversion::as_dense(input) == nullptr) {
    panic("Input should be converted to Dense format before calling enqueue");
  }
  if (!program_info_.input_is_dense() && conversion::as_sparse(input) == nullptr) {
    panic("Input should be converted to Sparse format before calling enqueue");
  }
  const size_t bytes = input.buffer()->size();
  const uint32_t slot_bytes = input_memory_required(program_info_);
  if (bytes > slot_bytes) panic("Input of %zu bytes does not fit an input slot of %u bytes", bytes, slot_bytes);
}

bool HardwareDeviceImpl::enqueue(const Tensor& input, const int* label) {
  // The form check needs a program, so without one enqueue_checks panics instead; a full queue
  // returns false only after the input passed the check.
  if (program_info_.is_valid()) check_input_form(input);
  if (!enqueue_checks(label != nullptr)) return false;
  settle_learning();
  if (pipeline_.input_buffer == 0) panic("Input is not accessible by lumeq, but no memory has been allocated for it");
  const Tensor::Buffer* buffer = input.buffer();
  const uint32_t slot_bytes = input_memory_required(program_info_);
  const uint16_t job_id = ++pipeline_.last_job_id;
  const size_t index = next_slot();
  // The same slot index picks the output slot in the private enqueue, so one job's input and
  // output slots match.
  const uint32_t address = static_cast<uint32_t>(pipeline_.input_buffer + index * slot_bytes);
  driver_->write(address, buffer->data(), buffer->size());
  return enqueue(address, buffer->size(), label, PipelineState::slot{job_id, index});
}

std::optional<PipelineState::dma_job> HardwareDeviceImpl::take_finished_job() {
  if (pipeline_.jobs.empty()) return std::nullopt;
  dma::Input& input = select_input_dma(program_info_.input_is_dense());
  // Multi-pass jobs count as finished on the burst-done interrupt; one-pass jobs when the board's
  // last processed id differs from the last fetched one. Jobs are always taken oldest first.
  if (program_info_.number_of_passes() > 1) {
    if (!dma::check_for_interrupt(driver_, input.engine, dma::DMA_BUFFER_END_STATUS_DESC_BURST_DONE)) {
      return std::nullopt;
    }
  } else if (dma::get_last_job_id_processed(driver_, input) == pipeline_.last_fetched_job_id) {
    return std::nullopt;
  }
  dma::clear_interrupts(driver_, input.engine);
  const PipelineState::dma_job job = pipeline_.jobs.front();
  pipeline_.jobs.pop_front();
  pipeline_.last_fetched_job_id = job.job_id;
  return job;
}

void HardwareDeviceImpl::drop_jobs_in_flight() {
  if (pipeline_.jobs.empty()) return;
  // Size and input choice are saved so the same batch can be armed again below.
  const size_t size = pipeline_.batch_size;
  const bool with_inputs = pipeline_.input_buffer != 0;
  try {
    // Let the board finish what it holds, so that its job ids and the output
    // slots agree with the queue again; their results are not wanted.
    const int64_t start = time_ms();
    while (!pipeline_.jobs.empty() && time_ms() - start <= kNoProgressLimitMs) take_finished_job();
    if (pipeline_.jobs.empty()) return;
    // Jobs the board never finished: arm the input engine afresh.
    pipeline_.jobs.clear();
    pipeline_.batch_size = 0;
    set_batch_size(size, with_inputs);
  } catch (const std::exception&) {
    // The board cannot be reached now; the next set_batch_size arms it again.
    pipeline_.jobs.clear();
    pipeline_.batch_size = 0;
  }
}

std::unique_ptr<Tensor> HardwareDeviceImpl::fetch() {
  // Null while no job is queued or the oldest one is unfinished.
  const std::optional<PipelineState::dma_job> job = take_finished_job();
  if (!job) return nullptr;
  // Anomaly-detection programs return the status register instead of reading the job's output
  // slot.
  if (program_info_.anomaly_detection()) return read_anomaly_status();
  return dma_events_read_outputs(driver_, job->output_address, program_info_);
}

std::unique_ptr<Tensor> HardwareDeviceImpl::read_anomaly_status() {
  if (!program_info_.output_is_dense()) panic("Wisp anomaly status can only be read for dense output type");
  const uint32_t status = read_reg(*driver_, top(TOP_ANOMALY_STATUS));
  // Only element 0 of the output-dims tensor is written; the status is acknowledged after it is
  // read.
  auto result = Dense::create(TensorType::uint8, program_info_.output_dims(), Dense::Layout::RowMajor);
  result->data<uint8_t>()[0] = static_cast<uint8_t>(status >> kAnomalyBit & 1u);
  write_reg(*driver_, top(TOP_ANOMALY_ACK), kAnomalyAck);
  return result;
}

const Tensor* HardwareDeviceImpl::program_form(const std::shared_ptr<const Tensor>& input, const int* label,
                                               std::vector<std::shared_ptr<const Tensor>>* converted) const {
  const ProgramInfo& info = program_info_;
  // Only element counts are compared, so a 28x28x1 input passes for a program expecting 784
  // elements.
  if (checked_element_count(input->dimensions()) != checked_element_count(info.input_dims())) {
    panic("Invalid input dimensions for this program");
  }
  // Every tensor made on the way stays alive until the loop ends: an aligned
  // view may point into the one before it.
  converted->push_back(quantized(input, info));
  const Tensor* p = converted->back().get();
  // Dense programs convert sparse inputs to dense and then, without the HRC engine, align channels
  // to 32 bits; sparse programs convert dense inputs with the program info.
  if (info.input_is_dense()) {
    if (conversion::as_dense(*p) == nullptr) {
      converted->push_back(conversion::to_dense(dynamic_cast<const Sparse&>(*p)));
      p = converted->back().get();
    }
    if (!has_hrc_engine()) {
      converted->push_back(conversion::align_channels_to_32b(static_cast<const Dense*>(p)));
      p = converted->back().get();
    }
  } else if (conversion::as_sparse(*p) == nullptr) {
    converted->push_back(conversion::to_sparse(dynamic_cast<const Dense&>(*p), info));
    p = converted->back().get();
  }
  // The final form goes through the same check enqueue makes, so a bad input panics here before
  // any job is queued.
  check_input_form(*p);
  if (label != nullptr && info.number_of_passes() > 1) multi_pass_label_word(label_value(*label));
  return p;
}

HardwareDevice::Outputs HardwareDeviceImpl::forward_loop(const Inputs& inputs, const std::vector<int>* labels) {
  const size_t total = inputs.size();
  // Every input is checked and converted before the first is queued, so that
  // a refused input leaves no job on the board.
  std::vector<std::shared_ptr<const Tensor>> converted;
  std::vector<const Tensor*> ready;
  ready.reserve(total);
  for (size_t i = 0; i < total; ++i) ready.push_back(program_form(inputs[i], label_of(labels, i), &converted));

  Outputs outputs;
  outputs.reserve(total);
  size_t queued = 0;
  // The timeout counts from the last fetched result, not from the call's start, so a long run that
  // keeps producing results never times out.
  int64_t last_progress = time_ms();
  try {
    // Example: 40 inputs on a batch of 16 queue 16, then each pass refills as many places as
    // results were fetched, until 40 outputs are back.
    while (outputs.size() < total) {
      kick_watchdog();
      while (queued < total && enqueue(*ready[queued], label_of(labels, queued))) ++queued;
      while (auto result = fetch()) {
        outputs.push_back(std::move(result));
        last_progress = time_ms();
      }
      if (time_ms() - last_progress > kNoProgressLimitMs) {
        // The device is unprogrammed before the panic, which then goes through the catch below.
        unprogram();
        panic("Fatal error: timed out while fetching output. Inputs queued: %u/%u. Results fetched: %u/%u.",
              static_cast<unsigned>(queued), static_cast<unsigned>(total), static_cast<unsigned>(outputs.size()),
              static_cast<unsigned>(total));
      }
    }
  } catch (...) {
    // A failed call leaves no job of its own for the next one to fetch.
    drop_jobs_in_flight();
    throw;
  }
  return outputs;
}

HardwareDevice::Outputs HardwareDeviceImpl::fit(const Inputs& inputs, const std::vector<int>& labels) {
  if (!program_info_.is_valid()) panic("Cannot fit without a program");
  if (!learn_on_) panic("Learn must be enabled to call the fit method.");
  // Labels may number 0 (no input gets one), 1 (shared by every input) or one per input.
  if (labels.size() > 1 && labels.size() != inputs.size()) {
    panic("Expected 1 or %zu labels, got %zu", inputs.size(), labels.size());
  }
  return forward_loop(inputs, &labels);
}

HardwareDevice::Outputs HardwareDeviceImpl::forward(const Inputs& inputs) {
  if (!program_info_.is_valid()) panic("Cannot forward without a program");
  if (learn_on_) panic("Learn must be disabled to call the forward method.");
  return forward_loop(inputs, nullptr);
}

HardwareDevice::Outputs HardwareDeviceImpl::predict(const Inputs& inputs) {
  if (!program_info_.is_valid()) panic("Cannot predict without a program");
  // Raw outputs are dequantized below, so activations must be off.
  if (program_info_.activation_enabled()) panic("predict requires activations to be disabled");
  if (learn_on_) panic("Learn must be disabled to call the predict method.");
  Outputs raw = forward_loop(inputs, nullptr);
  Outputs results;
  results.reserve(raw.size());
  // Each output must be dense; one that is not panics only after all inputs have run.
  for (const auto& output : raw) {
    const Dense* dense = conversion::as_dense(*output);
    if (dense == nullptr) panic("predict expects dense outputs");
    results.push_back(dequantize(*dense));
  }
  return results;
}

size_t HardwareDeviceImpl::learn_mem_size() const {
  // Zero without a valid program, rather than a panic.
  return program_info_.is_valid() ? program_info_.learn_weights_word_size() : 0;
}

void HardwareDeviceImpl::learn_mem(uint32_t* out) {
  // Needs learning on, which toggle_learn only sets with a valid program.
  if (!learn_on_) panic("learn is not enabled");
  DeviceProgrammer(program_info_, this).get_learn_memory(out);
}

void HardwareDeviceImpl::update_learn_mem(const uint32_t* words) {
  if (!program_info_.is_valid()) panic("Learn memory update requires a device programmed with learning layers");
  // Unlike learn_mem, the update needs only a program, not learning mode.
  DeviceProgrammer(program_info_, this).update_learn_memory(words);
}

}  // namespace lumeq
