// A board that a program of several passes leaves, whichever way it leaves
// (unloaded by hand, with its model destroyed, an unload the link refused
// at any transfer, a load that failed part way), is as a fresh board once
// the device views no program: the board keeps the engines' multi-pass
// registers through every reset, and a configuration engine left in
// multi-pass mode never takes the request of a device with no program, so
// register reads and mesh discovery would wait on it for seconds.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "device/host_device.h"
#include "device/model_board.h"

namespace lumeq {
namespace {

using device_test::ChainOnBoard;
using Fault = BoardModel::Fault;

constexpr int kTwoPasses = 16;  // convolutions of the chain

// From the register tables: the configuration, event and HRC engines'
// offsets from the top-level block, and in each the span from the pass mode
// (0x38) to the multi-pass label (0x90), which only programs of several
// passes set; the top-level control's multi-pass bits (1, and 2 cleared
// with it; a refused unload may leave its reset pulses up, which the next
// unload lowers).
constexpr uint32_t kEngines[] = {0x30000, 0x20000, 0x28000};
constexpr uint32_t kFirstMultiPass = 0x38, kLastMultiPass = 0x90;
constexpr uint32_t kTopControl = 0x04, kMultiPassBits = 0x6;

std::vector<uint32_t> multi_pass_registers(const SimulatedBoard& board) {
  const uint32_t top = board.top_level_reg();
  std::vector<uint32_t> words{board.peek(top + kTopControl) & kMultiPassBits};
  for (const uint32_t engine : kEngines) {
    for (uint32_t offset = kFirstMultiPass; offset <= kLastMultiPass; offset += 4) {
      words.push_back(board.peek(top + engine + offset));
    }
  }
  return words;
}

using Transfers = std::vector<std::tuple<char, uint32_t, size_t>>;

// What a board with no program answers: the first register of an NP as the
// device the program left reads it, beside the word the board holds (a
// program may have written it), and the memory that device has in use; the
// board's multi-pass registers then; a device list made afresh over the
// board (the NPs of the devices it lists, what it prints, its transfers)
// and the multi-pass registers after it.
struct NoProgram {
  std::string np_register, held;
  uint32_t in_use = 0;
  std::vector<uint32_t> registers;
  std::vector<std::vector<hw::Ident>> listed;
  std::string printed;
  Transfers discovery;
  std::vector<uint32_t> registers_after_discovery;

  void expect_as(const NoProgram& fresh) const {
    EXPECT_EQ(np_register, held);
    EXPECT_EQ(in_use, fresh.in_use);
    EXPECT_EQ(registers, fresh.registers);
    EXPECT_EQ(listed, fresh.listed);
    EXPECT_EQ(printed, fresh.printed);
    // Busy polling a request the engine never takes reads for seconds.
    EXPECT_EQ(discovery.size(), fresh.discovery.size());
    EXPECT_TRUE(discovery == fresh.discovery);
    EXPECT_EQ(registers_after_discovery, fresh.registers_after_discovery);
  }
};

NoProgram no_program(device_test::ModelBoard& on) {
  SimulatedBoard& board = on.board;
  HardwareDevice& hw = *on.device->hardware();
  const hw::Ident np = on.device->mesh().nps.at(0).ident;
  NoProgram seen;
  try {
    uint32_t word = 0;
    hw.read_np_registers(&word, np, 1);
    seen.np_register = std::to_string(word);
  } catch (const std::exception& e) {
    seen.np_register = std::string("refused: ") + e.what();
  }
  seen.held = std::to_string(board.np_memory(np, dma::Target::NpRegisters, 0, 1).at(0));
  seen.in_use = hw.memory().first;
  seen.registers = multi_pass_registers(board);
  board.clear_accesses();
  ::testing::internal::CaptureStdout();
  for (const auto& device : populate_devices({&board})) {
    seen.listed.emplace_back();
    for (const np::Info& info : device->mesh().nps) seen.listed.back().push_back(info.ident);
  }
  seen.printed = ::testing::internal::GetCapturedStdout();
  for (const BoardModel::Access& a : board.accesses()) seen.discovery.emplace_back(a.kind, a.address, a.size);
  seen.registers_after_discovery = multi_pass_registers(board);
  return seen;
}

// The bytes of a forward of one sample.
std::string output(ChainOnBoard& on) {
  const auto out = on.model().forward(device_test::filled(on.model(), 10), 0);
  return std::string(reinterpret_cast<const char*>(out->buffer()->data()), out->buffer()->size());
}

// A board of the chain's version that no program ever reached.
const NoProgram& fresh() {
  static const NoProgram seen = [] {
    device_test::ModelBoard board(Proto_v2);
    return no_program(board);
  }();
  return seen;
}

// The chain of two passes on a board of its own, after one forward (the
// load and a batch, which sets the input engine up for two passes).
struct Ran : ChainOnBoard {
  Ran() : ChainOnBoard(kTwoPasses) {
    EXPECT_EQ(passes(), 2u);
    output(*this);
    EXPECT_NE(multi_pass_registers(board.board), fresh().registers) << "the program set up two passes";
  }
};

TEST(MultiPassExit, AProgramUnloadedByHandOrWithItsModelLeavesAFreshBoard) {
  ASSERT_EQ(fresh().listed.size(), 1u);
  ASSERT_EQ(fresh().np_register, fresh().held);
  const std::pair<const char*, std::function<void(Ran&)>> ways[] = {
      {"unprogram", [](Ran& on) { on.hw().unprogram(); }},
      {"the model destroyed", [](Ran& on) { on.graph.reset(); }},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.first);
    Ran on;
    way.second(on);
    EXPECT_EQ(on.hw().program().first, nullptr);
    // Written back at once, not only when a later call needs them.
    EXPECT_EQ(multi_pass_registers(on.board.board), fresh().registers);
    no_program(on.board).expect_as(fresh());
  }
}

// Whichever transfer of the unload fails (refused, or served and then
// reported failed), and with the model destroyed while the link is down:
// the calls after it find a fresh board.
TEST(MultiPassExit, AnUnloadRefusedAtAnyTransferLeavesAFreshBoard) {
  size_t transfers = 0;
  {
    Ran probe;
    probe.board.board.clear_accesses();
    probe.hw().unprogram();
    transfers = probe.board.board.accesses().size();
  }
  for (const Fault fault : {Fault::Refused, Fault::ServedButReported}) {
    for (size_t k = 0; k < transfers; ++k) {
      SCOPED_TRACE((fault == Fault::Refused ? "refused at " : "reported failed at ") + std::to_string(k));
      Ran on;
      on.board.board.inject_fault(fault, k);
      EXPECT_THROW(on.hw().unprogram(), std::runtime_error);
      no_program(on.board).expect_as(fresh());
    }
  }
  SCOPED_TRACE("the model destroyed with the link down");
  Ran on;
  on.board.board.fail_transfers(true);
  on.graph.reset();
  on.board.board.fail_transfers(false);
  no_program(on.board).expect_as(fresh());
}

// A load of the two passes failing at each of its transfers (the
// multi-pass start among them), in each way, leaves the device viewing no
// program; the calls after it find a fresh board, and the model then loads
// and runs as it did.
TEST(MultiPassExit, ALoadFailedAtAnyTransferLeavesAFreshBoard) {
  ChainOnBoard on(kTwoPasses);
  SimulatedBoard& board = on.board.board;
  const ByteView program = on.model().sequences().at(0)->program();
  board.clear_accesses();
  on.hw().program(program.data, program.size);
  const size_t transfers = board.accesses().size();
  on.hw().unprogram();
  const std::string sound = output(on);
  on.hw().unprogram();

  for (const Fault fault : {Fault::Refused, Fault::ServedButReported}) {
    for (size_t k = 0; k < transfers; ++k) {
      SCOPED_TRACE((fault == Fault::Refused ? "refused at " : "reported failed at ") + std::to_string(k));
      board.inject_fault(fault, k);
      EXPECT_THROW(on.hw().program(program.data, program.size), std::runtime_error);
      EXPECT_EQ(on.hw().program().first, nullptr);
      no_program(on.board).expect_as(fresh());
    }
  }
  EXPECT_EQ(output(on), sound);
  EXPECT_GT(transfers, 100u);
}

// The next load after the program of two passes ran (one of one pass, or
// the two passes again), failing at each of its transfers in each way,
// leaves the device viewing no program and the engines as on a fresh
// board: reads, an unload, a read again and device lists all find a fresh
// board, and the model then loads and runs as it did.
TEST(MultiPassExit, ALoadFailedAfterAMultiPassProgramLeavesAFreshBoard) {
  ChainOnBoard on(kTwoPasses);
  SimulatedBoard& board = on.board.board;
  testing::Graph one_pass;
  device_test::conv_chain(&one_pass, 1);
  one_pass.model().map(on.board.device, true, nullptr);
  const std::string sound = output(on);
  const std::pair<const char*, ByteView> loads[] = {
      {"one pass", one_pass.model().sequences().at(0)->program()},
      {"two passes", on.model().sequences().at(0)->program()},
  };
  ASSERT_EQ(ProgramInfo(loads[0].second.data, loads[0].second.size).number_of_passes(), 1u);
  ASSERT_EQ(on.passes(), 2u);
  const std::pair<const char*, Fault> faults[] = {
      {"refused", Fault::Refused}, {"reported failed", Fault::ServedButReported}, {"link down", Fault::LinkDown}};
  for (const auto& load : loads) {
    const ByteView program = load.second;
    output(on);
    board.clear_accesses();
    on.hw().program(program.data, program.size);
    const size_t transfers = board.accesses().size();
    EXPECT_GT(transfers, 50u);
    for (const auto& fault : faults) {
      for (size_t k = 0; k < transfers; ++k) {
        SCOPED_TRACE(std::string(load.first) + ", " + fault.first + " at " + std::to_string(k));
        output(on);
        board.inject_fault(fault.second, k);
        EXPECT_THROW(on.hw().program(program.data, program.size), std::runtime_error);
        board.fail_transfers(false);
        EXPECT_EQ(on.hw().program().first, nullptr);
        // Written back at once wherever the link let the failed load do it.
        if (fault.second != Fault::LinkDown) EXPECT_EQ(multi_pass_registers(board), fresh().registers);
        // Twice: a read the engine never answers would have the next one
        // re-arm it as the earlier program had it.
        no_program(on.board).expect_as(fresh());
        no_program(on.board).expect_as(fresh());
        on.hw().unprogram();
        no_program(on.board).expect_as(fresh());
      }
    }
  }
  EXPECT_EQ(output(on), sound);
}

}  // namespace
}  // namespace lumeq
