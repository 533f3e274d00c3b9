// The one implementation of HardwareDevice.
#pragma once

#include <map>
#include <optional>

#include "device/dma_engine.h"
#include "device/external_mem_mgr.h"
#include "device/hardware_device.h"
#include "device/memory_mgr.h"
#include "device/multi_pass_memory.h"
#include "device/pipeline_state.h"

namespace lumeq {

class HardwareDeviceImpl final : public HardwareDevice {
 public:
  // Reads the hardware version (the only access to the board) and sets up
  // the engines and the scratch memory. Panics on the first Quill silicon.
  // Made only by HardwareDevice::create.
  explicit HardwareDeviceImpl(HardwareDriver* driver);
  // Returns the descriptor rings to the memory manager; leaves the board and
  // any loaded program as they are.
  ~HardwareDeviceImpl();
  HardwareDeviceImpl(const HardwareDeviceImpl&) = delete;
  HardwareDeviceImpl& operator=(const HardwareDeviceImpl&) = delete;

  HwVersion version() const override { return version_; }
  const char* desc() const override;
  void toggle_clock_counter(bool enable) override;
  uint32_t read_clock_counter() override;
  uint32_t read_config_clock_counter() override;
  std::pair<uint32_t, uint32_t> memory() const override { return memory_.report(); }
  void reset_top_memory() override { memory_.reset_top_usage(); }
  ProgramInfo program(const uint8_t* buffer, size_t size) override;
  ProgramInfo program_external_data(const uint8_t* info, size_t size, uint32_t address) override;
  const ProgramBuffer& program() const override { return program_; }
  void read_np_registers(uint32_t* out, const hw::Ident& np, uint32_t count) override;
  size_t set_batch_size(size_t count, bool allocate_inputs) override;
  void toggle_learn(bool enable) override;
  bool learn_enabled() const override { return learn_on_; }
  size_t learn_mem_size() const override;
  void learn_mem(uint32_t* out) override;
  void update_learn_mem(const uint32_t* words) override;
  void unprogram() override;
  Outputs fit(const Inputs& inputs, const std::vector<int>& labels) override;
  Outputs forward(const Inputs& inputs) override;
  Outputs predict(const Inputs& inputs) override;
  bool enqueue(const Tensor& input, const int* label) override;
  bool enqueue(uint32_t address, const int* label) override;
  uint32_t scratch_alloc(size_t size) override;
  void scratch_free(uint32_t address) override { memory_.free(address); }
  std::unique_ptr<Tensor> fetch() override;
  std::unique_ptr<Dense> dequantize(const Dense& raw) override;
  HardwareDriver* driver() const override { return driver_; }

  // Writes the input engines' timer bit again with the last state given to
  // toggle_clock_counter.
  void reset_clock_counter();
  // The event engine's timer bit as the board reports it.
  bool clock_counter_enabled();

  const dma::Config& config_engine() const { return config_; }
  const dma::Event& event_engine() const { return event_; }
  const dma::Hrc& hrc_engine() const { return hrc_; }
  const std::map<uint8_t, dma::Skip>& skip_channels() const { return skip_channels_; }
  const PipelineState& pipeline_state() const { return pipeline_; }
  const MultiPassMemory& multi_pass_memory() const { return multi_pass_memory_; }
  const ExternalMemoryMgr& external_memory() const { return external_memory_; }
  const ProgramInfo& program_info() const { return program_info_; }

 private:
  friend class DeviceProgrammer;
  friend void play_epg(HardwareDeviceImpl* device, const ProgramInfo& info);
  friend void toggle_multi_pass(HardwareDeviceImpl* device, bool on);

  bool has_hrc_engine() const;
  ProgramInfo load(ProgramInfo info, const uint8_t* buffer, size_t size);
  // Unloads, then loads `info`; a load that fails part way is dropped.
  void program(const ProgramInfo& info);
  void load_on_board(const ProgramInfo& info);
  // Back to no program after a load that failed part way, with the engines
  // as on a board just powered on.
  void drop_failed_load();
  void free_pipeline_buffers();
  void free_engine_rings();
  // Frees every block a loaded program and its batch hold.
  void release_scratch();
  // Drops every address of the window without freeing it.
  void forget_scratch();
  // Frees and forgets the program, everything it and its batch hold, the
  // configuration engine's set-up, the learning flags and the jobs, with no
  // transfer.
  void forget_program();
  // Puts the engines and the top-level control back in one-pass mode, as on
  // a board just powered on, when they may still be in multi-pass mode.
  void leave_multi_pass();
  uint32_t top(uint32_t offset) const;

  // Inference loop.
  dma::Input& select_input_dma(bool dense);
  void toggle_input_dma(bool dense);
  void pipeline(bool on);
  bool enqueue_checks(bool with_label) const;
  // Sends the recorded learning mode again after a switch that failed part
  // way, before the next job runs.
  void settle_learning();
  // Whether the skip-DMA channels are sized by the batch (else by the load).
  bool batch_owns_skip_channels() const;
  // Frees what the batch holds (input ring, channels sized by the batch,
  // input and output slots) and leaves no batch size set.
  void release_batch();
  // Takes and arms all of it for `size` slots; `several`: more than one
  // input was asked for.
  void arm_batch(size_t size, bool several, bool allocate_inputs);
  // Refuses an input that is not in the program's form or overflows a slot.
  void check_input_form(const Tensor& input) const;
  // The input in the program's form, checked as enqueue and its label would
  // check it; tensors made on the way are appended to `converted`.
  const Tensor* program_form(const std::shared_ptr<const Tensor>& input, const int* label,
                             std::vector<std::shared_ptr<const Tensor>>* converted) const;
  // The oldest job when the board has finished it, taken off the queue.
  std::optional<PipelineState::dma_job> take_finished_job();
  // Waits for the queued jobs and drops them; re-arms the input engine when
  // the board does not finish them.
  void drop_jobs_in_flight();
  bool enqueue(uint32_t address, size_t bytes, const int* label, std::optional<PipelineState::slot> slot);
  size_t next_slot();
  Outputs forward_loop(const Inputs& inputs, const std::vector<int>* labels);
  std::unique_ptr<Tensor> read_anomaly_status();

  HardwareDriver* driver_;
  HwVersion version_;
  dma::Config config_;
  dma::Event event_;
  dma::Hrc hrc_;
  std::map<uint8_t, dma::Skip> skip_channels_;
  MemoryMgr memory_;
  ProgramBuffer program_{nullptr, 0};
  ProgramInfo program_info_;
  bool learn_on_ = false;
  // A learning switch failed part way: the NP and the input engines may be
  // in either mode, whatever learn_on_ says.
  bool learn_unsettled_ = false;
  bool clock_counter_on_ = false;
  // The engines may hold a multi-pass set-up that no loaded program uses:
  // set before the first multi-pass register write of a load until they are
  // written back. Set from the start, as nothing says what an earlier user
  // of the board (another process, a device whose unload the link refused)
  // left there.
  bool engines_multi_pass_ = true;
  ExternalMemoryMgr external_memory_;
  MultiPassMemory multi_pass_memory_;
  PipelineState pipeline_;
};

}  // namespace lumeq
