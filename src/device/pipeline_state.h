// The jobs in flight on a hardware device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

namespace lumeq {

struct PipelineState {
  struct dma_job {
    uint32_t output_address;  // the job's output slot
    uint16_t job_id;
  };
  // A job id and slot chosen by the caller.
  struct slot {
    uint16_t job_id;
    size_t index;
  };

  uint32_t input_buffer = 0;   // input slots; 0 when not allocated
  uint32_t output_buffer = 0;  // output slots; 0 when not allocated
  std::deque<dma_job> jobs;    // queued, oldest first
  uint16_t last_job_id = 0;    // wraps at 65536
  uint16_t last_fetched_job_id = 0;
  size_t slot_index = 0;  // slot of the last queued job
  size_t batch_size = 0;  // slots and most jobs in flight; 0: not set

  // Job ids and slots back to the start; the buffers are left alone.
  void reset_jobs() {
    jobs.clear();
    last_job_id = 0;
    last_fetched_job_id = 0;
    slot_index = 0;
    batch_size = 0;
  }
};

}  // namespace lumeq
