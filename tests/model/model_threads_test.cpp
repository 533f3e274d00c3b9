// A model's variables set beside its mapping: from the thread that maps (a
// mapping hook) and from other threads while predicts map it again, while
// a mapping runs the caller's hooks, and from a process forked meanwhile.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "common/forked_children.h"
#include "mapping/fake_device.h"
#include "mapping/map_constraints.h"
#include "model/process_number.h"
#include "model_fakes.h"

namespace lumeq {
namespace {

using namespace model_test;

std::shared_ptr<Dense> int32_values(const std::vector<int32_t>& values) {
  auto t = Dense::create(TensorType::int32, Shape{uint32_t(values.size())}, Dense::Layout::RowMajor);
  std::memcpy(t->buffer()->data(), values.data(), values.size() * sizeof(int32_t));
  return t;
}

std::shared_ptr<Dense> float_values(const std::vector<float>& values) {
  auto t = Dense::create(TensorType::float32, Shape{uint32_t(values.size())}, Dense::Layout::RowMajor);
  std::memcpy(t->buffer()->data(), values.data(), values.size() * sizeof(float));
  return t;
}

std::vector<char> bytes(const Dense& t) {
  const char* data = reinterpret_cast<const char*>(t.buffer()->data());
  return std::vector<char>(data, data + t.buffer()->size());
}

// Constraints whose mapping hook runs `hook`.
class HookConstraints : public MapConstraints {
 public:
  HookConstraints(const std::shared_ptr<Device>& device, std::function<void()> hook)
      : MapConstraints(device), hook_(std::move(hook)) {}
  void next_layer_handler(const std::string&) const override { hook_(); }

 private:
  std::function<void()> hook_;
};

// The recording backend, running `during` on the mapping thread in the
// middle of each mapping (library work that takes a while), and the hook
// of the constraints it is given, as the hardware mapping does. Mappings of
// two models may run through it at once; the recording takes turns.
class HookingBackend : public RecordingBackend {
 public:
  MappingStatusGroup map(std::vector<std::shared_ptr<Layer>>* layers, std::vector<std::shared_ptr<Sequence>>* sequences,
                         std::shared_ptr<MapConstraints> given) override {
    if (during) {
      during();
    }
    if (given) {
      given->next_layer_handler(layers->front()->get_name());
    }
    const std::lock_guard<std::mutex> turn(recording_);
    return RecordingBackend::map(layers, sequences, std::move(given));
  }

  std::function<void()> during;

 private:
  std::mutex recording_;
};

// Runs `call` on a thread of its own. A refused call returns at once; one
// left waiting for the mapping whose hook started it would wait for good,
// so the hook waits a minute at most, and the mapping then ends and lets
// that call go on. Kept past the mapping, as its end joins the thread.
class Beside {
 public:
  explicit Beside(std::function<void()> call)
      : thread_([this, call = std::move(call)] {
          try {
            call();
          } catch (const std::exception& e) {
            error_ = e.what();
          }
          done_.set_value();
        }) {}
  ~Beside() { thread_.join(); }
  Beside(const Beside&) = delete;
  Beside& operator=(const Beside&) = delete;

  // What the call met: its error, "" when it succeeded.
  std::string outcome() {
    if (ended_.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      return "still waiting after a minute";
    }
    return error_;
  }

 private:
  std::promise<void> done_;
  std::future<void> ended_ = done_.get_future();
  std::string error_;
  std::thread thread_;  // last, so that it starts once the rest is made
};

const char* const refused_set =
    "Cannot set a variable of a model while it is being mapped: mapping hooks must not change the model.";
const char* const refused_map = "Cannot map a model while it is being mapped: mapping hooks must not change the model.";

class ModelThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const BackendType type : {BackendType::Software, BackendType::Hybrid}) {
      saved_[type] = get_backend(type);
      get_backends()[type] = backend_;
    }
    model_.add(input_layer(4, 4, 1, 8, 0, "in"));
    model_.add(d_);
    model_.map(nullptr, false, nullptr);
  }
  void TearDown() override {
    for (const auto& entry : saved_) get_backends()[entry.first] = entry.second;
  }

  void set_threshold(int32_t value) { d_->variables().set("threshold", int32_values({value, value})); }
  // Maps `model` for the fake device, with constraints whose hook runs `hook`.
  void map_with_hook(ModelImpl& model, std::function<void()> hook) {
    model.map(device_, false, std::make_shared<HookConstraints>(device_, std::move(hook)));
  }
  std::shared_ptr<Dense> inputs() const { return uint8_inputs(Shape{1, 4, 4, 1}, {}); }

  std::shared_ptr<HookingBackend> backend_ = std::make_shared<HookingBackend>();
  std::shared_ptr<Device> device_ = testing::FakeDevice::make(HwVersion{0xBC, 0xA2, 0, 1});
  ModelImpl model_;
  std::shared_ptr<FakeLayer> d_ = dense_layer(2, "d");

 private:
  std::map<BackendType, std::shared_ptr<Backend>> saved_;
};

// What a hook asks of the model it maps is refused, in words that say what
// was asked, and the mapping that ends that way keeps the model as it was.
TEST_F(ModelThreads, TheMappingThreadIsRefusedChangesAndTheSequences) {
  const std::vector<std::shared_ptr<Sequence>> before = model_.sequences();
  ASSERT_EQ(before.size(), 1u);
  const std::vector<char> threshold = bytes(*d_->variables().get("threshold"));
  struct Case {
    std::function<void()> ask;
    const char* text;
  };
  const Case cases[] = {
      {[&] { set_threshold(5); },
       "Cannot set a variable of a model while it is being mapped: mapping hooks must not change the model."},
      {[&] { model_.sequences(); },
       "Cannot read the sequences of a model while it is being mapped: the mapping makes them when it ends."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    backend_->during = c.ask;
    expect_error<std::runtime_error>([&] { model_.map(nullptr, false, nullptr); }, c.text);
    backend_->during = nullptr;
    EXPECT_EQ(bytes(*d_->variables().get("threshold")), threshold);
    EXPECT_FALSE(model_.needs_map_layers());
    ASSERT_EQ(model_.sequences().size(), 1u);
    EXPECT_EQ(model_.sequences()[0], before[0]);
  }
  // Once the mapping has ended, the same thread changes the model freely.
  set_threshold(5);
  EXPECT_TRUE(model_.needs_map_layers());
}

// A set from another thread while the model maps waits for the mapping to
// end, then stores its value and leaves the model to be mapped again: the
// mapping read whole values, and the change is not lost with its end.
TEST_F(ModelThreads, ASetFromAnotherThreadWaitsForTheMappingAndIsKept) {
  std::atomic<bool> setting{false};
  std::atomic<bool> stored{false};
  bool stored_while_mapping = true;
  std::string refusal;
  std::thread setter;
  backend_->during = [&] {
    setter = std::thread([&] {
      setting = true;
      try {
        set_threshold(7);
      } catch (const std::exception& e) {
        refusal = e.what();
      }
      stored = true;
    });
    while (!setting) {
      std::this_thread::yield();
    }
    // Long enough for an unguarded set to have finished: a set that waits
    // cannot finish here at all, whatever the machine's load.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stored_while_mapping = stored;
  };
  model_.map(nullptr, false, nullptr);
  setter.join();
  backend_->during = nullptr;
  EXPECT_EQ(refusal, "");
  EXPECT_FALSE(stored_while_mapping);
  EXPECT_EQ(d_->variables().get("threshold")->data<int32_t>()[0], 7);
  EXPECT_TRUE(model_.needs_map_layers());
  const int maps = backend_->maps;
  model_.sequences();
  EXPECT_EQ(backend_->maps, maps + 1);
}

// A call from another thread beside a mapping that runs the caller's hook
// is refused, not kept waiting: the hook may be waiting for that very call,
// as this one does. The mapping itself goes on undisturbed.
TEST_F(ModelThreads, CallsFromAnotherThreadBesideAHookAreRefused) {
  const std::vector<char> threshold = bytes(*d_->variables().get("threshold"));
  struct Case {
    const char* call;
    std::function<void()> run;
    const char* refusal;
  };
  const Case cases[] = {
      {"set", [&] { set_threshold(5); }, refused_set},
      {"forward", [&] { model_.forward(inputs()); }, refused_map},
      {"sequences", [&] { model_.sequences(); }, refused_map},
      {"map", [&] { model_.map(nullptr, false, nullptr); }, refused_map},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    std::unique_ptr<Beside> beside;
    std::string met;
    map_with_hook(model_, [&] {
      beside = std::make_unique<Beside>(c.run);
      met = beside->outcome();
    });
    beside.reset();
    EXPECT_EQ(met, c.refusal);
    EXPECT_EQ(bytes(*d_->variables().get("threshold")), threshold);
    EXPECT_FALSE(model_.needs_map_layers());
    EXPECT_EQ(model_.sequences().size(), 1u);
  }
}

// Two models mapped on two threads at once, each hook reaching the other
// model while that one is mapped with its own hook: each is refused, where
// waiting for each other would never end.
TEST_F(ModelThreads, HooksReachingEachOthersModelAreRefusedNotDeadlocked) {
  ModelImpl other;
  auto e = dense_layer(2, "e");
  other.add(input_layer(4, 4, 1, 8, 0, "in"));
  other.add(e);
  struct Case {
    const char* call;
    std::function<void(ModelImpl&, FakeLayer&)> run;
    const char* refusal;
  };
  const Case cases[] = {
      {"set", [](ModelImpl&, FakeLayer& layer) { layer.variables().set("threshold", int32_values({3, 3})); },
       refused_set},
      {"predict", [this](ModelImpl& model, FakeLayer&) { model.predict(inputs()); }, refused_map},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    // Both hooks make their call once both mappings are in their hooks, and
    // end once both calls have ended.
    std::atomic<int> arrivals{0};
    const auto meet = [&](int all) {
      ++arrivals;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (arrivals < all && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    };
    std::unique_ptr<Beside> besides[2];
    std::string met[2];
    const auto hook = [&](int index, ModelImpl* model, FakeLayer* layer) {
      return [&, index, model, layer] {
        meet(2);
        besides[index] = std::make_unique<Beside>([&, model, layer] { c.run(*model, *layer); });
        met[index] = besides[index]->outcome();
        meet(4);
      };
    };
    std::thread first([&] { map_with_hook(model_, hook(0, &other, e.get())); });
    map_with_hook(other, hook(1, &model_, d_.get()));
    first.join();
    for (auto& beside : besides) beside.reset();
    EXPECT_EQ(met[0], c.refusal);
    EXPECT_EQ(met[1], c.refusal);
  }
}

// The owner of a model maps it, with library work only, and drops it the
// moment the mapping ends, while another thread's set through a layer it
// holds waits for that mapping: the set keeps the gate it waits on, and
// stores its value once the mapping has ended.
TEST_F(ModelThreads, ASetWaitingForAMappingOutlivesTheModelDroppedAsItEnds) {
  auto model = std::make_unique<ModelImpl>();
  auto e = dense_layer(2, "e");
  model->add(input_layer(4, 4, 1, 8, 0, "in"));
  model->add(e);
  std::unique_ptr<Beside> setter;
  backend_->during = [&] {
    setter = std::make_unique<Beside>([&] { e->variables().set("threshold", int32_values({7, 7})); });
    // Time for the set to reach the gate and wait there.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  };
  model->map(nullptr, false, nullptr);
  model.reset();
  backend_->during = nullptr;
  EXPECT_EQ(setter->outcome(), "");
  setter.reset();
  EXPECT_EQ(e->variables().get("threshold")->data<int32_t>()[0], 7);
}

// Runs `in_child` in a child process made by `way` and returns what it
// wrote, or a note that the child still ran after a minute (it is then
// killed).
std::string child_outcome(const std::function<std::string()>& in_child, pid_t (*way)() = fork) {
  int channel[2];
  if (pipe(channel) != 0) {
    return "no pipe";
  }
  const pid_t child = way();
  if (child == 0) {
    const std::string text = in_child();
    const ssize_t written = write(channel[1], text.data(), text.size());
    _exit(written == static_cast<ssize_t>(text.size()) ? 0 : 1);
  }
  close(channel[1]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int status = 0;
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      close(channel[0]);
      return "still running after a minute";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = read(channel[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  close(channel[0]);
  return text;
}

// A process forked while another thread maps a model finds the gate held
// by a thread it does not have: its calls on the model are refused rather
// than left waiting for good, whether that mapping runs a hook or not, and
// whether the child ran the fork handlers or not.
TEST_F(ModelThreads, AChildForkedDuringAMappingIsRefusedNotLeftWaiting) {
  for (const testing::ForkWay& way : testing::fork_ways()) {
    for (const bool hook : {false, true}) {
      SCOPED_TRACE(std::string(way.name) + (hook ? ", hook" : ", library work"));
      std::promise<void> mapping;
      std::promise<void> forked;
      std::shared_future<void> fork_done = forked.get_future().share();
      const auto during = [&] {
        mapping.set_value();
        fork_done.wait_for(std::chrono::seconds(60));
      };
      std::thread mapper([&] {
        if (hook) {
          map_with_hook(model_, during);
        } else {
          backend_->during = during;
          model_.map(nullptr, false, nullptr);
        }
      });
      mapping.get_future().wait_for(std::chrono::seconds(60));
      const std::string met = child_outcome([&] {
        std::string text;
        for (const auto& call : {std::function<void()>([&] { set_threshold(5); }),
                                 std::function<void()>([&] { model_.forward(inputs()); })}) {
          try {
            call();
            text += "done\n";
          } catch (const std::exception& e) {
            text += std::string(e.what()) + "\n";
          }
        }
        return text;
      }, way.fork);
      forked.set_value();
      mapper.join();
      backend_->during = nullptr;
      EXPECT_EQ(met, std::string(refused_set) + "\n" + refused_map + "\n");
    }
  }
}

// Thread numbers never wrap: a holder numbered 2^31 or 2^32 (the top bit of
// a 32-bit field, and the first number that field would hold as 0, the
// free word) holds the gate as any other, and another thread's set waits
// for its mapping to end.
TEST_F(ModelThreads, AHolderNumberedPast32BitsHoldsTheGate) {
  for (const uint64_t number : {uint64_t{1} << 31, uint64_t{1} << 32}) {
    SCOPED_TRACE(number);
    skip_numbers_to(number);
    std::promise<void> mapping;
    std::promise<void> finish;
    std::shared_future<void> finished = finish.get_future().share();
    backend_->during = [&] {
      mapping.set_value();
      finished.wait_for(std::chrono::seconds(60));
    };
    // A thread of its own, which draws its number now.
    std::thread mapper([&] { model_.map(nullptr, false, nullptr); });
    mapping.get_future().wait_for(std::chrono::seconds(60));
    std::atomic<bool> set{false};
    std::thread setter([&] {
      set_threshold(7);
      set = true;
    });
    // A set that passed the gate is done in microseconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(set) << "set while the mapping held the gate";
    finish.set_value();
    mapper.join();
    setter.join();
    backend_->during = nullptr;
    EXPECT_TRUE(set);
    EXPECT_EQ(d_->variables().get("threshold")->data<int32_t>()[0], 7);
  }
}

// A descendant given the process id of the process whose thread holds the
// gate is refused too, rather than left waiting for a thread it does not
// have: here the first processes of two nested pid namespaces, both 1.
TEST_F(ModelThreads, ADescendantWithTheHoldersProcessIdIsRefusedNotLeftWaiting) {
#if defined(__SANITIZE_THREAD__)
  // The holder is a thread started in a grandchild of this process, which
  // has threads of its own by now.
  GTEST_SKIP() << "the thread sanitizer refuses threads started after a fork of a process with threads";
#endif
  constexpr int kNoNamespaces = 77;
  // Run in the descendant; each process on the way waits for the next one
  // for a minute at most.
  const auto set_is_refused = [this] {
    if (getpid() != 1) return 3;
    try {
      set_threshold(5);
    } catch (const std::exception& e) {
      return e.what() == std::string(refused_set) ? 0 : 1;
    }
    return 2;
  };
  const auto holder_forks = [&] {
    if (getpid() != 1) return 4;
    std::promise<void> mapping;
    std::promise<void> forked;
    std::shared_future<void> fork_done = forked.get_future().share();
    backend_->during = [&] {
      mapping.set_value();
      fork_done.wait_for(std::chrono::seconds(60));
    };
    std::thread mapper([&] { model_.map(nullptr, false, nullptr); });
    mapping.get_future().wait_for(std::chrono::seconds(60));
    // Once the children of a process go to another pid namespace, it can
    // start no thread: the mapper has started.
    const int met = unshare(CLONE_NEWPID) != 0 ? 5 : testing::run_in_child(set_is_refused);
    forked.set_value();
    mapper.join();
    return met;
  };
  const int met =
      testing::run_in_child([&] { return unshare(CLONE_NEWPID) != 0 ? kNoNamespaces : testing::run_in_child(holder_forks); });
  if (met == kNoNamespaces) {
    GTEST_SKIP() << "this process may not make pid namespaces";
  }
  EXPECT_EQ(met, 0) << "0: refused; 1: another error; 2: done; 255: left waiting";
}

// in (4 x 1 x 1, 4-bit) -> hidden (FullyConnected, 3 units, 4-bit
// activation) -> out (FullyConnected, 2 units, no activation); every weight
// 1. The engine reads hidden's act_step only when it maps the model, so a
// predict gives the outputs of one step or of the other, never a mix.
TEST(ModelThreadsOnTheCpu, PredictsBesideASetterEndWellWithOneStepOrTheOther) {
  ModelImpl model;
  model.add(input_layer(4, 1, 1, 4, 0, "in"));
  auto hidden = real_layer(LayerType::FullyConnected,
                           {{"units", 3}, {"weights_bits", 8}, {"act_bits", 4}, {"activation", 1}}, "hidden");
  auto out = real_layer(LayerType::FullyConnected,
                        {{"units", 2}, {"weights_bits", 8}, {"act_bits", 1}, {"activation", 0}}, "out");
  model.add(hidden);
  model.add(out);
  for (const auto& layer : {hidden, out}) {
    auto weights = layer->variables_impl().get("weights");
    std::memset(weights->buffer()->data(), 1, weights->buffer()->size());
  }
  const auto inputs = uint8_inputs(Shape{2, 4, 1, 1}, {3, 2, 1, 0, 15, 15, 15, 15});
  const auto step = [&](float value) { hidden->variables().set("act_step", float_values({value, value, value})); };
  step(4.0f);
  const std::vector<char> coarse = bytes(*model.predict(inputs));
  step(1.0f);
  const std::vector<char> fine = bytes(*model.predict(inputs));
  ASSERT_NE(coarse, fine);

  for (int run = 0; run < 100; ++run) {
    SCOPED_TRACE(run);
    std::vector<std::vector<char>> seen[2];
    std::string errors[3];
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([&, t] {
        try {
          for (int i = 0; i < 4; ++i) seen[t].push_back(bytes(*model.predict(inputs)));
        } catch (const std::exception& e) {
          errors[t] = e.what();
        }
      });
    }
    threads.emplace_back([&] {
      try {
        for (int i = 0; i < 6; ++i) step(i % 2 ? 1.0f : 4.0f);
      } catch (const std::exception& e) {
        errors[2] = e.what();
      }
    });
    for (auto& thread : threads) thread.join();
    for (const std::string& error : errors) EXPECT_EQ(error, "");
    for (const auto& outputs : seen) {
      for (const auto& output : outputs) EXPECT_TRUE(output == coarse || output == fine);
    }
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace lumeq
