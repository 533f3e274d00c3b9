// A board whose link fails part way through a call: refused transfers, the
// link down until the call ends, a transfer that reached the board but was
// reported failed, and two failures in a row. Whatever the failed call left
// on the board, the next call and every later one go as on a fresh board,
// because the device goes back to a known state (it forgets the program
// before unloading it; it resets and re-arms the configuration engine after
// a failed request) instead of guessing what the failed step left behind.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "device/model_board.h"

namespace lumeq {
namespace {

using device_test::ChainOnBoard;
using device_test::conv_chain;
using device_test::LearningOnBoard;
using device_test::ModelBoard;
using device_test::ResidualOnBoard;
using Fault = BoardModel::Fault;

// What a forward of one sample gives: the bytes of its output, or the
// message it was refused with.
std::string outcome(Model& model) {
  try {
    const auto output = model.forward(device_test::filled(model, 10), 0);
    const Tensor::Buffer* buffer = output->buffer();
    return std::string(reinterpret_cast<const char*>(buffer->data()), buffer->size());
  } catch (const std::exception& e) {
    return std::string("refused: ") + e.what();
  }
}

// A call as it goes on a fresh board: its outcome and the memory it leaves
// in use.
struct Call {
  std::string output;
  uint32_t in_use;
  bool operator==(const Call& o) const { return output == o.output && in_use == o.in_use; }
  friend std::ostream& operator<<(std::ostream& out, const Call& c) {
    return out << c.output.size() << " bytes" << (c.output.rfind("refused: ", 0) == 0 ? " (" + c.output + ")" : "")
               << ", " << c.in_use << " bytes in use";
  }
};

Call call(ChainOnBoard& on) {
  const std::string output = outcome(on.model());
  return {output, on.hw().memory().first};
}

// Whichever transfer of the unload of a program of two passes fails (refused,
// or served and then reported failed), the device views no program at once:
// (a) the same model loads again and runs as on a fresh board; (b) the model
// destroyed while the link is down (its unload refused too) and another
// loaded, that one runs as on a fresh board, and nothing reads the bytes of
// the destroyed model's program.
TEST(LinkRecovery, AnUnloadFailedAtAnyTransferLeavesNoProgramLoaded) {
  ChainOnBoard sound(16);
  ASSERT_EQ(sound.passes(), 2u);
  const Call first = call(sound);
  ASSERT_NE(first.output.rfind("refused: ", 0), 0u) << first.output;
  sound.board.board.clear_accesses();
  sound.hw().unprogram();
  const size_t transfers = sound.board.board.accesses().size();
  ChainOnBoard other_fresh(1);
  ASSERT_EQ(other_fresh.passes(), 1u);
  const Call other = call(other_fresh);

  for (const Fault fault : {Fault::Refused, Fault::ServedButReported}) {
    for (size_t k = 0; k < transfers; ++k) {
      SCOPED_TRACE(std::to_string(static_cast<int>(fault)) + " at " + std::to_string(k));
      ChainOnBoard on(16);
      ASSERT_EQ(call(on), first);
      SimulatedBoard& board = on.board.board;
      board.inject_fault(fault, k);
      EXPECT_THROW(on.hw().unprogram(), std::runtime_error);
      EXPECT_EQ(on.hw().program().first, nullptr);
      EXPECT_EQ(on.hw().memory().first, 0u);
      EXPECT_EQ(call(on), first);

      board.inject_fault(fault, k);
      EXPECT_THROW(on.hw().unprogram(), std::runtime_error);
      board.fail_transfers(true);
      on.graph.reset();
      board.fail_transfers(false);
      on.graph.emplace();
      conv_chain(&*on.graph, 1);
      on.model().map(on.board.device, true, nullptr);
      EXPECT_EQ(call(on), other);
    }
  }
  EXPECT_GE(transfers, 8u);
}

// How a call fails, and whether the call after it fails too with the link
// down all through it (so whatever recovery it would start is refused),
// before the link comes up for good.
struct Failure {
  const char* name;
  Fault fault;
  bool then_down;
};
const Failure kFailures[] = {
    {"one transfer refused", Fault::Refused, false},
    {"the link down to the end of the call", Fault::LinkDown, false},
    {"a transfer served, then reported failed", Fault::ServedButReported, false},
    {"the link down, and down again through the next call", Fault::LinkDown, true},
    {"a transfer served, then reported failed; the link down through the next call", Fault::ServedButReported,
     true},
};

// Busy polling on a request or a job the board never saw reads the board
// for seconds: tens of thousands of reads where the calls after a failure
// need a few times the transfers of the failed one.
constexpr size_t kWaitFree = 8;

// A first-generation fit (the load, the batch, the learning switch, the
// jobs, the weights read back: configuration requests all through) failing
// at each of its transfers, in each way: the failed fit gives back what it
// took, and the forward, fit and forward after it give what they give on a
// fresh board, with the NP in the learning mode the device records, the
// same weights learned and the same memory in use; none waits on a request
// or a job the board never saw.
TEST(LinkRecovery, AFirstGenerationFitFailedAnyWayIsFollowedByFreshCalls) {
  LearningOnBoard sound;
  SimulatedBoard& probe = sound.board.board;
  probe.clear_accesses();
  const std::string fitted = sound.run(true, 6);
  ASSERT_NE(fitted.rfind("refused: ", 0), 0u) << fitted;
  const size_t transfers = probe.accesses().size();
  LearningOnBoard reference;
  const LearningOnBoard::State fresh = reference.next_calls();
  for (const std::string* call : {&fresh.forward, &fresh.fit, &fresh.forward_again}) {
    ASSERT_NE(call->rfind("refused: ", 0), 0u) << *call;
  }
  ASSERT_NE(fresh.model, device_test::learning_file()) << "the fit learned";

  for (const Failure& failure : kFailures) {
    for (size_t k = 0; k < transfers; ++k) {
      SCOPED_TRACE(std::string(failure.name) + " at " + std::to_string(k));
      LearningOnBoard board;
      SimulatedBoard& served = board.board.board;
      served.clear_accesses();
      served.inject_fault(failure.fault, k);
      EXPECT_EQ(board.run(true, 6).rfind("refused: ", 0), 0u);
      served.fail_transfers(failure.then_down);
      if (failure.then_down) EXPECT_EQ(board.run(false, 6).rfind("refused: ", 0), 0u);
      served.fail_transfers(false);
      const LearningOnBoard::State next = board.next_calls();
      EXPECT_LT(served.accesses().size(), kWaitFree * transfers);
      next.expect_as(fresh);
    }
  }
  EXPECT_GT(transfers, 100u);
}

// What a model with skip connections gives over three calls of 4, 1 and 16
// samples, and the memory left in use.
struct Calls {
  std::vector<std::string> outputs;
  uint32_t in_use;
};
Calls next_calls(ResidualOnBoard& board) {
  Calls c;
  for (const size_t count : {4, 1, 16}) c.outputs.push_back(board.run(count));
  c.in_use = board.hw().memory().first;
  return c;
}

// A second-generation forward whose first call loads a program of one pass
// and sets up its skip-DMA channels through configuration requests (register
// reads and writes), failing at each of its transfers, in each way: the
// calls after it go as on a fresh board.
TEST(LinkRecovery, ASecondGenerationForwardFailedAnyWayIsFollowedByFreshCalls) {
  constexpr uint32_t kWindow = 1u << 16;
  ResidualOnBoard sound(kWindow);
  SimulatedBoard& probe = sound.board.board;
  probe.clear_accesses();
  const std::string first = sound.run(4);
  ASSERT_NE(first.rfind("refused: ", 0), 0u) << first;
  const size_t transfers = probe.accesses().size();
  ResidualOnBoard reference(kWindow);
  const Calls fresh = next_calls(reference);
  for (const std::string& output : fresh.outputs) ASSERT_NE(output.rfind("refused: ", 0), 0u) << output;

  for (const Failure& failure : kFailures) {
    for (size_t k = 0; k < transfers; ++k) {
      SCOPED_TRACE(std::string(failure.name) + " at " + std::to_string(k));
      ResidualOnBoard board(kWindow);
      SimulatedBoard& served = board.board.board;
      served.clear_accesses();
      served.inject_fault(failure.fault, k);
      EXPECT_EQ(board.run(4).rfind("refused: ", 0), 0u);
      served.fail_transfers(failure.then_down);
      if (failure.then_down) EXPECT_EQ(board.run(4).rfind("refused: ", 0), 0u);
      served.fail_transfers(false);
      const Calls next = next_calls(board);
      EXPECT_LT(served.accesses().size(), kWaitFree * transfers);
      EXPECT_EQ(next.outputs, fresh.outputs);
      EXPECT_EQ(next.in_use, fresh.in_use);
    }
  }
  EXPECT_GT(transfers, 100u);
}

}  // namespace
}  // namespace lumeq
