/*
 * Runs the device's inference loop on a simulated board that answers each input descriptor as soon
 * as it sees it. RunningBoard logs every descriptor as a Job and keeps the program bytes alive.
 * The plan helpers build programs of one or two passes, with or without a learning layer. Each
 * test goes in a fixed order: load a program, then set a batch size, then call forward, fit,
 * predict, enqueue or fetch. It then checks the outputs, the logged jobs and the register values
 * the board holds; the device refuses set_batch_size before a program and enqueue before a batch
 * size.
 */
#include <gtest/gtest.h>

#include <vector>

#include "common/expect_error.h"
#include "device/dma_events_ops.h"
#include "device/dma_registers.h"
#include "device/loader_fixture.h"
#include "device/program_memory.h"
#include "device/top_level_regs.h"

namespace lumeq {
namespace {

using device_test::Block;
using device_test::build_loader_program;
using device_test::DeviceFixture;
using device_test::LoaderPlan;
using device_test::RecordPlan;
using test::expect_error;

using device_test::Job;

// A board that answers every input at once (device_test::answer_inputs).
struct RunningBoard : DeviceFixture {
  // The base class and both members exist before this body runs, so the hook gets a pointer to a
  // live `jobs` vector and appends one Job for each descriptor the board answers.
  explicit RunningBoard(HwVersion version = Proto_v2) : DeviceFixture(version) {
    device_test::answer_inputs(&board, &jobs);
  }

  // The device views the loaded bytes until it is unprogrammed.
  void load(const LoaderPlan& plan) {
    // Unprogramming before `program` is reassigned means the device no longer views the vector's
    // old storage when that storage is freed.
    device->unprogram();
    program = build_loader_program(plan);
    device->program(program.data(), program.size());
  }

  // Owned by the fixture because the device reads these bytes in place for as long as they stay
  // programmed.
  std::vector<uint8_t> program;
  std::vector<Job> jobs;
};

LoaderPlan one_pass() {
  LoaderPlan plan;
  // A single pass with one record holding one track: an NpRegisters block for NP (1, 2, 0) at
  // address 0 with the one-word payload {1}.
  plan.passes = {{RecordPlan{{Block{hw::Ident(1, 2, 0), dma::Target::NpRegisters, 0, {1}}}}}};
  return plan;
}

LoaderPlan learning_pass() {
  // Starts from one_pass and adds a learning layer on NP (2, 1, 0). Its on and off blocks write 1
  // or 0 at register address 8, and its weights are one FnpMemory track of two zero words.
  LoaderPlan plan = one_pass();
  device_test::LearningPlan learning;
  learning.np = hw::Ident(2, 1, 0);
  learning.on = Block{learning.np, dma::Target::NpRegisters, 8, {1}};
  learning.off = Block{learning.np, dma::Target::NpRegisters, 8, {0}};
  learning.weights.tracks = {Block{learning.np, dma::Target::FnpMemory, 0, {0, 0}}};
  plan.learning = learning;
  return plan;
}

// The plan's pass run twice.
LoaderPlan two_passes(LoaderPlan plan, uint8_t descriptors_per_pass) {
  // Copies pass 0, so the plan given must already hold at least one pass.
  plan.passes.push_back(plan.passes[0]);
  plan.descriptors_per_pass = descriptors_per_pass;
  return plan;
}

// Input i is filled with i, cast to uint8, so it wraps past 255. The default shape of 4 x 4 x 3
// gives 48 bytes, matching LoaderPlan's default input_dims.
HardwareDevice::Inputs uint8_inputs(size_t count, const Shape& shape = Shape{4, 4, 3}) {
  HardwareDevice::Inputs inputs;
  for (size_t i = 0; i < count; ++i) {
    auto x = Dense::create(TensorType::uint8, shape, Dense::Layout::RowMajor);
    std::fill(x->data<uint8_t>(), x->data<uint8_t>() + x->size(), static_cast<uint8_t>(i));
    inputs.push_back(std::move(x));
  }
  return inputs;
}

TEST(InferenceLoop, ForwardRunsEveryInputInOrder) {
  RunningBoard f;
  f.load(one_pass());
  // Asking for 20 is granted 16, the same cap BatchSizes meets when asking for 40. forward still
  // runs all 20 inputs through the smaller batch.
  EXPECT_EQ(f.device->set_batch_size(20, true), 16u);
  const auto outputs = f.device->forward(uint8_inputs(20));
  ASSERT_EQ(outputs.size(), 20u);
  for (size_t i = 0; i < outputs.size(); ++i) {
    ASSERT_EQ(outputs[i]->type(), TensorType::int8);
    const auto* values = conversion::as_dense(*outputs[i])->data<int8_t>();
    // answer_inputs makes output byte k the input's first byte plus k, so input i, filled with i,
    // gives i at byte 0 and i + 11 at byte 11.
    EXPECT_EQ(values[0], static_cast<int8_t>(i));
    EXPECT_EQ(values[11], static_cast<int8_t>(i + 11));
  }
  ASSERT_EQ(f.jobs.size(), 20u);
  EXPECT_TRUE(f.jobs[0].hrc);
  // The label logged is the descriptor's label field shifted down by 16; a plain forward leaves it
  // 0.
  EXPECT_EQ(f.jobs[0].label, 0u);
  // Pipelined single-pass program, outputs cleared before they are written.
  const uint32_t hrc = f.top(TOP_HRC_DMA);
  EXPECT_EQ(f.board.peek(hrc + dma::DMA_BUFFER_END_CFG) >> 8 & 3u, 1u);
  EXPECT_EQ(f.board.peek(hrc + dma::DMA_OB_CLEAR), 0x80000003u);
}

TEST(InferenceLoop, JobsCycleThroughTheSlots) {
  RunningBoard f;
  f.load(one_pass());
  f.device->set_batch_size(3, true);
  f.device->forward(uint8_inputs(5));
  // Output slots lie back to back from the pipeline's output buffer, each output_memory_required
  // bytes long.
  const uint32_t base = f.impl->pipeline_state().output_buffer;
  const uint32_t slot = output_memory_required(f.impl->program_info());
  // With 3 slots the first job lands in slot 1, not 0, and job j uses slot (j + 1) mod 3, wrapping
  // after slot 2.
  const size_t expected[] = {1, 2, 0, 1, 2};
  ASSERT_EQ(f.jobs.size(), 5u);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(f.jobs[i].output, base + expected[i] * slot) << i;
}

TEST(InferenceLoop, BatchSizes) {
  RunningBoard f;
  // Refused before any program is loaded.
  expect_error<std::runtime_error>([&] { f.device->set_batch_size(1, true); },
                                   "Cannot set batch size if device is not programmed");
  f.load(one_pass());
  // What the program alone takes; the difference after set_batch_size is what the batch allocates.
  const uint32_t loaded = f.device->memory().first;
  EXPECT_EQ(f.device->set_batch_size(40, true), 16u);
  const ProgramInfo& info = f.impl->program_info();
  // 16 ring slots of 64 bytes, 16 output and 16 input slots.
  EXPECT_EQ(f.device->memory().first - loaded,
            16u * 64 + 16u * output_memory_required(info) + 16u * input_memory_required(info));
  f.board.clear_accesses();
  // Asking again for the size already granted, with false as the second argument, makes no board
  // access at all.
  EXPECT_EQ(f.device->set_batch_size(16, false), 16u);
  EXPECT_TRUE(f.board.accesses().empty());
  EXPECT_EQ(f.device->set_batch_size(1, true), 1u);
  EXPECT_EQ(f.board.peek(f.top(TOP_HRC_DMA) + dma::DMA_DESC_CFG) >> 16 & 0xFFu, 1u);  // two slots

  f.load(two_passes(one_pass(), 2));
  // A program of two passes with 2 descriptors per pass is granted a batch of 1 when 5 is asked,
  // and asking 0 gives 0.
  EXPECT_EQ(f.device->set_batch_size(5, true), 1u);
  EXPECT_EQ(f.device->set_batch_size(0, true), 0u);
}

TEST(InferenceLoop, EnqueueStopsAtTheBatchSize) {
  RunningBoard f;
  f.load(one_pass());
  const auto inputs = uint8_inputs(1);
  expect_error<std::runtime_error>([&] { f.device->enqueue(*inputs[0], nullptr); },
                                   "A batch size must be defined before enqueuing inputs");
  f.device->set_batch_size(2, true);
  // With DMA stalled the board answers no job, so both queued jobs keep their slots and nothing
  // can be fetched.
  f.board.stall_dma(true);
  EXPECT_TRUE(f.device->enqueue(*inputs[0], nullptr));
  EXPECT_TRUE(f.device->enqueue(*inputs[0], nullptr));
  // The third enqueue returns false instead of throwing, because both slots of the batch of 2 are
  // taken.
  EXPECT_FALSE(f.device->enqueue(*inputs[0], nullptr));
  EXPECT_EQ(f.device->fetch(), nullptr);
  // The batch size stays locked while queued jobs wait to be fetched.
  expect_error<std::runtime_error>([&] { f.device->set_batch_size(4, true); },
                                   "Cannot set batch size while all jobs have not been fetched");
  const int label = 1;
  expect_error<std::runtime_error>([&] { f.device->enqueue(*inputs[0], &label); },
                                   "Learn must be enable to call enqueue with a label");
}

// An input that already lies in device memory runs from where it lies, in
// the next slot, and its result is fetched like any other.
TEST(InferenceLoop, EnqueueByAddressRunsAnInputAlreadyOnTheDevice) {
  RunningBoard f;
  f.load(one_pass());
  f.device->set_batch_size(2, false);
  // An address 0x100 bytes below the end of the board's scratch memory. Poking 42 there makes 42
  // the input's first byte, which answer_inputs echoes into the output.
  const uint32_t address = f.board.scratch_memory() + f.board.scratch_size() - 0x100;
  f.board.poke(address, 42);
  const int label = 0;
  expect_error<std::runtime_error>([&] { f.device->enqueue(address, &label); },
                                   "Learn must be enable to call enqueue with a label");
  ASSERT_TRUE(f.device->enqueue(address, nullptr));
  ASSERT_EQ(f.jobs.size(), 1u);
  EXPECT_TRUE(f.jobs[0].hrc);
  EXPECT_EQ(f.jobs[0].input, address);
  // As the first job, it takes slot 1, one slot past the output buffer, as in
  // JobsCycleThroughTheSlots.
  EXPECT_EQ(f.jobs[0].output,
            f.impl->pipeline_state().output_buffer + output_memory_required(f.impl->program_info()));
  const auto output = f.device->fetch();
  ASSERT_NE(output, nullptr);
  const auto* values = conversion::as_dense(*output)->data<int8_t>();
  EXPECT_EQ(values[0], 42);
  // Byte 11 is 42 + 11.
  EXPECT_EQ(values[11], 53);
}

TEST(InferenceLoop, InputsOfAnotherShapeWithTheSameCount) {
  RunningBoard f;
  f.load(one_pass());
  f.device->set_batch_size(1, true);
  // Shape {2, 8, 3} holds the same 48 values as the program's {4, 4, 3} and is accepted, while {4,
  // 4, 2} holds only 32 and is refused.
  EXPECT_EQ(f.device->forward(uint8_inputs(1, Shape{2, 8, 3})).size(), 1u);
  expect_error<std::runtime_error>([&] { f.device->forward(uint8_inputs(1, Shape{4, 4, 2})); },
                                   "Invalid input dimensions for this program");
  const std::shared_ptr<const Tensor> wide = Dense::create(TensorType::int32, Shape{4, 4, 3}, Dense::Layout::RowMajor);
  // Forty-eight int32 values take 192 bytes, four times the 48-byte slot sized for uint8 inputs.
  expect_error<std::runtime_error>([&] { f.device->forward({wide}); },
                                   "Input of 192 bytes does not fit an input slot of 48 bytes");
}

TEST(InferenceLoop, FitAppliesOneLabelToEveryInput) {
  RunningBoard f;
  f.load(learning_pass());
  f.device->set_batch_size(3, true);
  expect_error<std::runtime_error>([&] { f.device->fit(uint8_inputs(1), {1}); },
                                   "Learn must be enabled to call the fit method.");
  f.device->toggle_learn(true);
  // Learning runs one job at a time.
  EXPECT_EQ(f.board.peek(f.top(TOP_HRC_DMA) + dma::DMA_BUFFER_END_CFG) >> 8 & 3u, 0u);
  EXPECT_EQ(f.device->fit(uint8_inputs(3), {4}).size(), 3u);
  // One label is applied to all three inputs and reaches the board as 4 + 1 = 5.
  for (const Job& job : f.jobs) EXPECT_EQ(job.label, 5u);
  f.jobs.clear();
  // Two labels for two inputs go one to each input: 1 and 2 reach the board as 2 and 3.
  f.device->fit(uint8_inputs(2), {1, 2});
  EXPECT_EQ(f.jobs[0].label, 2u);
  EXPECT_EQ(f.jobs[1].label, 3u);
  expect_error<std::runtime_error>([&] { f.device->forward(uint8_inputs(1)); },
                                   "Learn must be disabled to call the forward method.");
  // Two labels fit neither one input's worth nor three.
  expect_error<std::runtime_error>([&] { f.device->fit(uint8_inputs(3), {1, 2}); }, "Expected 1 or 3 labels, got 2");
}

TEST(InferenceLoop, PredictDequantizesAndNeedsActivationsOff) {
  RunningBoard f;
  f.load(one_pass());
  f.device->set_batch_size(1, true);
  f.board.clear_accesses();
  expect_error<std::runtime_error>([&] { f.device->predict(uint8_inputs(1)); },
                                   "predict requires activations to be disabled");
  // The refusal comes before any job is queued and before any board access.
  EXPECT_TRUE(f.jobs.empty());
  EXPECT_TRUE(f.board.accesses().empty());

  LoaderPlan plan = one_pass();
  plan.activation_enabled = false;
  f.load(plan);
  f.device->set_batch_size(1, true);
  // A float input is quantized (scale 1, zero point 0) before it is queued.
  auto x = Dense::create(TensorType::float32, Shape{4, 4, 3}, Dense::Layout::RowMajor);
  std::fill(x->data<float>(), x->data<float>() + x->size(), 6.2f);
  const auto outputs = f.device->predict({std::move(x)});
  ASSERT_EQ(outputs.size(), 1u);
  ASSERT_EQ(outputs[0]->type(), TensorType::float32);
  const float* values = conversion::as_dense(*outputs[0])->data<float>();
  EXPECT_FLOAT_EQ(values[0], 3.0f);  // (6) x 0.5
  // Byte 1 is the quantized 6 plus one, 7, and the plan's output scale of 0.5 turns it into 3.5.
  EXPECT_FLOAT_EQ(values[1], 3.5f);
}

TEST(InferenceLoop, EventProgramsTakeEventsOnTheEventEngine) {
  RunningBoard f;
  LoaderPlan plan = one_pass();
  plan.inputs_type = fb::IoType_CnpEvents;
  f.load(plan);
  f.device->set_batch_size(2, true);
  auto x = Dense::create(TensorType::uint8, Shape{4, 4, 3}, Dense::Layout::RowMajor);
  x->data<uint8_t>()[5] = 9;
  x->data<uint8_t>()[7] = 3;
  f.device->forward({std::move(x)});
  ASSERT_EQ(f.jobs.size(), 1u);
  EXPECT_FALSE(f.jobs[0].hrc);
  // Event words start at the input address, two per event, with the value in bits 16 to 23 of the
  // second word. Row-major index 5 of {4, 4, 3} is (0, 1, 2) and sorts before index 7 at (0, 2,
  // 1), so 9 comes first.
  const uint32_t input = f.jobs[0].input;
  EXPECT_EQ(f.board.peek(input + 4) >> 16 & 0xFFu, 9u);  // first event's value
  EXPECT_EQ(f.board.peek(input + 12) >> 16 & 0xFFu, 3u);
  EXPECT_EQ(f.jobs[0].words, 4u);  // two events of two words, no more, no less
}

TEST(InferenceLoop, MultiPassWaitsForTheLastBurst) {
  RunningBoard f;
  f.load(two_passes(one_pass(), 2));
  f.device->set_batch_size(3, true);
  const uint32_t hrc = f.top(TOP_HRC_DMA);
  EXPECT_EQ(f.board.peek(hrc + dma::DMA_MULTIPASS), 0x10031u);
  EXPECT_EQ(f.board.peek(hrc + dma::DMA_PASS_DESC), 0x02020000u);
  const auto outputs = f.device->forward(uint8_inputs(3));
  ASSERT_EQ(outputs.size(), 3u);
  // The third input, filled with 2, comes back with 2 at byte 0.
  EXPECT_EQ(conversion::as_dense(*outputs[2])->data<int8_t>()[0], 2);
  // After the forward, the multi-pass output address register holds the last job's output slot.
  EXPECT_EQ(f.board.peek(hrc + dma::DMA_MP_OUTPUT_ADDR), f.jobs.back().output);
}

TEST(InferenceLoop, AnomalyStatusOfASmallEditionProgram) {
  RunningBoard f(Wisp_FPGA);
  LoaderPlan plan = one_pass();
  plan.device = Wisp_FPGA;
  plan.anomaly_detection = true;
  plan.output_dims = {1, 1, 4};
  f.load(plan);
  // Its dense samples travel with channels aligned to 32 bits: 4 x 4 x 4.
  EXPECT_EQ(input_memory_required(f.impl->program_info()), 64u);
  f.device->set_batch_size(1, true);
  // Setting bit 12 of the anomaly status register before the forward makes the first output byte
  // read 1. The device then writes 0x100 to the acknowledge register.
  f.board.poke(f.top(TOP_ANOMALY_STATUS), 1u << 12);
  const auto outputs = f.device->forward(uint8_inputs(1));
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(conversion::as_dense(*outputs[0])->data<uint8_t>()[0], 1u);
  EXPECT_EQ(f.board.peek(f.top(TOP_ANOMALY_ACK)), 0x100u);
  // The small edition has no HRC engine: dense inputs go to the event engine.
  EXPECT_FALSE(f.jobs[0].hrc);
}

// First input byte of each dense output, as answer_inputs writes them.
std::vector<int> first_bytes(const HardwareDevice::Outputs& outputs) {
  // Reads byte 0 as int8, so a first byte above 127 would come back negative; the tests use 40 and
  // 50.
  std::vector<int> firsts;
  for (const auto& output : outputs) firsts.push_back(conversion::as_dense(*output)->data<int8_t>()[0]);
  return firsts;
}

HardwareDevice::Inputs inputs_filled(const std::vector<uint8_t>& values) {
  HardwareDevice::Inputs inputs;
  for (uint8_t value : values) {
    auto x = Dense::create(TensorType::uint8, Shape{4, 4, 3}, Dense::Layout::RowMajor);
    std::fill(x->data<uint8_t>(), x->data<uint8_t>() + x->size(), value);
    inputs.push_back(std::move(x));
  }
  return inputs;
}

TEST(InferenceLoop, AnInputRefusedLateQueuesNothing) {
  struct Case {
    const char* name;
    std::shared_ptr<const Tensor> bad;
    const char* message;
  };
  const Case cases[] = {
      {"dimensions", Dense::create(TensorType::uint8, Shape{4, 4, 2}, Dense::Layout::RowMajor),
       "Invalid input dimensions for this program"},
      {"slot size", Dense::create(TensorType::int32, Shape{4, 4, 3}, Dense::Layout::RowMajor),
       "Input of 192 bytes does not fit an input slot of 48 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunningBoard f;
    f.load(one_pass());
    f.device->set_batch_size(4, true);
    // Two good inputs come before the bad one, so anything queued ahead of the refusal would show
    // up as a logged job.
    HardwareDevice::Inputs inputs = inputs_filled({10, 20});
    inputs.push_back(c.bad);
    expect_error<std::runtime_error>([&] { f.device->forward(inputs); }, c.message);
    EXPECT_TRUE(f.jobs.empty());
    EXPECT_TRUE(f.impl->pipeline_state().jobs.empty());
    // A fresh forward gives 40 and 50 and nothing from 10 or 20, so no earlier result is left
    // waiting to be fetched.
    EXPECT_EQ(first_bytes(f.device->forward(inputs_filled({40, 50}))), (std::vector<int>{40, 50}));
  }
}

TEST(InferenceLoop, LabelTooWideForAMultiPassJobQueuesNothing) {
  RunningBoard f;
  f.load(two_passes(learning_pass(), 3));
  f.device->set_batch_size(1, true);
  f.device->toggle_learn(true);
  // A label travels as label + 1 in a 10-bit field.
  expect_error<std::runtime_error>(
      [&] { f.device->fit(uint8_inputs(2), {1, 1023}); },
      "Attempted to write value 1024 into a 10-bit field, which will cause an overflow.");
  // The board sees no job, not even for the first input, whose label 1 fits.
  EXPECT_TRUE(f.jobs.empty());
  EXPECT_EQ(f.device->fit(uint8_inputs(2), {1, 1022}).size(), 2u);
}

// With an event output, one event per job carrying the input's first byte
// as its x; the job of input 30 claims more words than its slot holds, and
// with `stall_after` the board takes no job after it.
void answer_with_a_bad_slot(RunningBoard* f, bool stall_after) {
  LoaderPlan plan = one_pass();
  plan.outputs_type = fb::IoType_CnpEvents;
  f->load(plan);
  f->board.on_input_descriptor([f, stall_after](BoardModel& b, bool hrc, const std::vector<uint32_t>& desc) {
    // The input address sits in descriptor word 1. The output address sits in word 7 for the HRC
    // engine and word 3 for the event engine.
    const uint32_t input = desc[1], output = hrc ? desc[7] : desc[3];
    f->jobs.push_back({hrc, input, output, 0});
    const uint32_t first = b.peek(input) & 0xFFu;
    // The header word at the output counts the payload words: 2 for one event, or 1000 for input
    // 30, which is more than its 24-word slot.
    b.poke(output, first == 30 ? 1000u : 2u);
    // The event's two words start 32 bytes past the header: the input's first byte, then 0.
    b.poke(output + 32, first);
    b.poke(output + 36, 0);
    if (first == 30 && stall_after) b.stall_dma(true);
  });
}

TEST(InferenceLoop, AResultThatCannotBeReadLeavesNoJobBehind) {
  // Jobs queued behind the failure are waited for, or, when the board never
  // finishes them, the input engine is armed afresh.
  for (const bool stall_after : {false, true}) {
    SCOPED_TRACE(stall_after);
    RunningBoard f;
    answer_with_a_bad_slot(&f, stall_after);
    f.device->set_batch_size(4, true);
    // Input 30 fails at the third job. Input 40 is either answered already or, with stall_after,
    // never taken.
    expect_error<std::runtime_error>([&] { f.device->forward(inputs_filled({10, 20, 30, 40})); },
                                     "Output buffer header counts 1000 words, more than the 24 of its slot");
    EXPECT_TRUE(f.impl->pipeline_state().jobs.empty());
    // The failure frees the jobs but keeps the granted batch of 4.
    EXPECT_EQ(f.impl->pipeline_state().batch_size, 4u);
    f.board.stall_dma(false);
    const auto outputs = f.device->forward(inputs_filled({50, 60}));
    ASSERT_EQ(outputs.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      const auto* events = dynamic_cast<const DmaEvents*>(outputs[i].get());
      ASSERT_NE(events, nullptr);
      // Each output's first event word is its own input's first byte, 50 and then 60, so neither
      // result is left over from the failed call.
      EXPECT_EQ(events->buffer()->words()[0], 50u + 10 * i);
    }
  }
}

TEST(InferenceLoop, BoardThatNeverAnswersTimesOutAndUnprograms) {
  RunningBoard f;
  f.load(one_pass());
  f.device->set_batch_size(2, true);
  f.board.stall_dma(true);
  // With a batch of 2 and no job ever finishing, only two of the three inputs get queued before
  // the fetch times out.
  expect_error<std::runtime_error>(
      [&] { f.device->forward(uint8_inputs(3)); },
      "Fatal error: timed out while fetching output. Inputs queued: 2/3. Results fetched: 0/3.");
  // The timeout leaves the device unprogrammed and holding no board memory.
  EXPECT_EQ(f.device->program().first, nullptr);
  EXPECT_EQ(f.device->memory().first, 0u);
}

}  // namespace
}  // namespace lumeq
