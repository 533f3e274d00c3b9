// Every process draws its own learning patterns: a forked child, whether
// made by fork(), _Fork() or the raw system call (the last two run no fork
// handlers), seeds the pattern generator again instead of drawing what its
// parent draws next.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "layers/layer_test_util.h"
#include "model/learning_models.h"
#include "model/model.h"

namespace lumeq {
namespace {

using namespace learning_models;
using namespace testing_util;

constexpr uint32_t kUnits = 4;

// The pattern fc gets when compiled fresh, InputData 1 x 1 x 64 of 1 bit ->
// fc: FullyConnected of 4 units, 8 weights per neuron: one 64-bit mask of
// connected inputs per neuron (C(64, 8)^4 patterns, so two processes
// drawing independently never meet).
std::vector<uint64_t> fresh_pattern() {
  auto model = Model::create();
  model->add(binary_input(64, "in"));
  model->add(make(LayerType::FullyConnected, binary_fully_connected(kUnits), "fc"));
  model->compile(*unsupervised(8, 0));
  return connection_masks(*model->get_layer("fc"));
}

struct ForkKind {
  const char* name;
  std::function<pid_t()> fork;
};

const ForkKind kKinds[] = {
    {"fork", [] { return fork(); }},
    {"raw fork system call", [] { return static_cast<pid_t>(syscall(SYS_fork)); }},
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 34)
    {"_Fork", [] { return _Fork(); }},
#endif
};

// The pattern a child made by `kind` draws first, read through a pipe; empty
// when the child failed, or had not ended 60 s after its fork (it is then
// killed).
std::vector<uint64_t> first_pattern_of_child(const ForkKind& kind) {
  int ends[2];
  if (pipe(ends) != 0) {
    ADD_FAILURE() << "pipe";
    return {};
  }
  const pid_t pid = kind.fork();
  if (pid == 0) {
    close(ends[0]);
    int code = 1;
    try {
      const std::vector<uint64_t> masks = fresh_pattern();
      const auto size = static_cast<ssize_t>(masks.size() * sizeof(uint64_t));
      code = write(ends[1], masks.data(), size) == size ? 0 : 1;
    } catch (...) {
    }
    _exit(code);
  }
  close(ends[1]);
  std::vector<uint64_t> masks(kUnits, 0);
  int status = -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (pid > 0 && waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const auto size = static_cast<ssize_t>(masks.size() * sizeof(uint64_t));
  const bool read_all = pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
                        read(ends[0], masks.data(), size) == size;
  close(ends[0]);
  EXPECT_TRUE(read_all) << kind.name << ": the child failed, hung or could not be made";
  return read_all ? masks : std::vector<uint64_t>{};
}

TEST(LearningPatternsFork, EveryChildDrawsItsOwnPatterns) {
  // The parent has seeded its generator: every child finds it seeded.
  const std::vector<uint64_t> parent_first = fresh_pattern();
  std::set<std::vector<uint64_t>> patterns = {parent_first};
  for (const ForkKind& kind : kKinds) {
    for (int child = 0; child < 2; ++child) {
      SCOPED_TRACE(std::string(kind.name) + ", child " + std::to_string(child));
      const std::vector<uint64_t> drawn = first_pattern_of_child(kind);
      ASSERT_EQ(drawn.size(), kUnits);
      for (uint64_t mask : drawn) {
        EXPECT_EQ(__builtin_popcountll(mask), 8);
      }
      EXPECT_TRUE(patterns.insert(drawn).second) << "a pattern drawn before";
    }
  }
  // What the parent draws next is its own, too: the children drew nothing
  // of its sequence.
  EXPECT_TRUE(patterns.insert(fresh_pattern()).second);
}

}  // namespace
}  // namespace lumeq
