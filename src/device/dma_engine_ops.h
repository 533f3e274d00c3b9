// Set-up, descriptor queues, waits and configuration transfers of the DMA
// engines. Every access is one 32-bit register read or write through the
// driver; bit and field changes read, change and write back the register.
// A value too wide for its field panics with the overflow message before the
// register is written.
#pragma once

#include <cstdint>
#include <vector>

#include "device/dma_engine.h"
#include "device/dma_registers.h"
#include "device/external_mem_mgr.h"
#include "device/memory_mgr.h"
#include "program/program_info.h"

namespace lumeq {

class HardwareDriver;

namespace dma {

// Interrupt masks: a multi-pass engine is interrupted by descriptor burst
// done, a single-pass one by the output buffer.
void mask_interrupts(HardwareDriver* driver, uint32_t base, bool multi_pass);
// Ring address and geometry (slots from 1 to 256).
void configure_descriptors_buffer(HardwareDriver* driver, const Engine& engine, uint32_t slots);
void toggle_engine(HardwareDriver* driver, uint32_t base, bool enable);
// Resets the engine and sets it up disabled with a ring of `slots`; `flag`
// is true for the input engines.
void init_default_dma(HardwareDriver* driver, const Engine& engine, uint32_t slots, bool flag);
// Prepares the configuration engine for one program (one pass or several)
// and records the set-up in `config`.
void init_config_dma(HardwareDriver* driver, Config& config, const ProgramInfo& info);
// Sets the configuration engine up with a ring of `slots` of its own for
// requests made while no program is loaded (init_default_dma, flag false),
// and records the set-up in `config`.
void init_temporary_config_dma(HardwareDriver* driver, Config& config, uint32_t slots);
// Resets the configuration engine and sets it up again as its recorded
// set-up did.
void arm_config_dma(HardwareDriver* driver, const Config& config);

// Writes the descriptor into the next ring slot and publishes it; returns
// the slot's device address. The caller never queues more descriptors than
// the ring has free slots.
uint32_t enqueue_descriptor(HardwareDriver* driver, const Engine& engine, const std::vector<uint32_t>& words);
// Writes the descriptor into the slot after the ring's last one.
void enqueue_extra_descriptor(HardwareDriver* driver, const Config& config, const std::vector<uint32_t>& words);
// Queues a configuration descriptor and, when `wait`, waits for it; returns
// the slot's device address. A waited request made while the engine needs a
// reset (config.needs_reset: a request failed since the last one completed)
// first resets and re-arms the engine with arm_config_dma. The flag is set
// before the request's first transfer and cleared once a waited request
// completes, so a recovery the link refuses is done by the next request.
// When the request fails, the engine is reset where the link allows.
// Descriptors queued without waiting belong to a set-up that has just armed
// the engine, which a later wait or the multi-pass start completes.
uint32_t process(HardwareDriver* driver, Config& config, const std::vector<uint32_t>& words, bool wait);
// Runs the configuration engine until the output-buffer interrupt (5000 ms,
// then panic "Timed out while processing dma configuration request") for
// the one request last queued on a ring that was idle before it.
void wait_config_dma_descriptor_complete(HardwareDriver* driver, const Config& config);
// Starts the multi-pass replay and waits for the first burst (5000 ms, then
// panic "Timed out while dma was configuring NPs for multipass"); a start
// that fails leaves the engine needing a reset.
void enable_config_dma_multipass(HardwareDriver* driver, Config& config);

uint16_t get_last_job_id_processed(HardwareDriver* driver, const Input& input);
void toggle_buffer_timer(HardwareDriver* driver, const Engine& engine, bool on);
uint32_t read_buffer_timer(HardwareDriver* driver, const Engine& engine);
bool is_buffer_timer_enabled(HardwareDriver* driver, const Input& input);
void toggle_pipeline(HardwareDriver* driver, const Input& input, bool on);
bool check_for_interrupt(HardwareDriver* driver, const Engine& engine, const RegDetail& bit);
void clear_interrupts(HardwareDriver* driver, const Engine& engine);
void toggle_extra_descriptors(HardwareDriver* driver, const Config& config, bool on);
// Clears `bytes` of every output buffer before it is written (0: off).
void set_output_buffer_clear(HardwareDriver* driver, const Input& input, uint32_t bytes);
// Sets an input engine up to replay `passes` passes per input.
void prepare_engine_multi_pass(HardwareDriver* driver, const Input& input, uint32_t descriptor_area, uint32_t scratch,
                               uint32_t passes);
// Sets an input engine up to run each input once: its multi-pass registers
// back to their one-pass values. The reset of init_default_dma is not known
// to clear them, and an engine still in multi-pass mode never finishes a
// job of a program of one pass.
void prepare_engine_single_pass(HardwareDriver* driver, const Input& input);
// Write every multi-pass register of the configuration engine (pass mode,
// extra descriptors, multi-pass, descriptors per pass, multi-pass
// configuration) or of an input engine (multi-pass, passes, both
// descriptor-area addresses, output address, scratch address, label) back
// to 0, as on a board just powered on. The board keeps them through every
// reset: a configuration engine left in multi-pass mode takes no request.
void clear_config_multi_pass(HardwareDriver* driver, const Config& config);
void clear_input_multi_pass(HardwareDriver* driver, const Input& input);

// Sends one configuration block of `count` words from device `address`, the
// copy of `host` that `external` tracks (null: words already in device
// memory, nothing to give back); returns the descriptor's slot address.
// With `wait` the copy is released once the engine is done, else it stays
// tracked; when the send fails, it is released either way.
uint32_t send_config_block(HardwareDriver* driver, Config& config, ExternalMemoryMgr* external,
                           const void* host, uint32_t address, uint32_t count, bool wait);
// Sends one configuration block (header and payload, `count` words) to the
// mesh from a device copy of `words`; with `wait` the copy is released once
// the engine is done, else it stays tracked under `words`. When the write
// fails, the copy is released either way.
void dma_config_write(const uint32_t* words, uint32_t count, Config& config, ExternalMemoryMgr* external,
                      HardwareDriver* driver, bool wait);
// Reads `count` words of an NP memory named by the two-word configuration
// `header` into `out`. More than 16382 words: panic "Unsupported buffer size
// in config read".
void dma_config_read(uint32_t* out, uint32_t count, const uint32_t* header, Config& config, MemoryMgr* memory,
                     HardwareDriver* driver, bool wait);

}  // namespace dma
}  // namespace lumeq
