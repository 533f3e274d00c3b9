// Model buffers built to cost the reader time, memory or stack out of
// proportion to their size: long chains of layers, names listed many times
// and names overlapping inside one stored string.
#include <gtest/gtest.h>

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "model/bounded_read.h"
#include "model/crafted_buffers.h"
#include "model/layer_params.h"
#include "model/model.h"

namespace lumeq {
namespace {

using bounded_read::exit_with_refusal;

std::unique_ptr<Model> read(const std::vector<uint8_t>& bytes) {
  return Model::from_buffer(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::string refusal_of(const std::vector<uint8_t>& bytes) {
  try {
    read(bytes);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "read";
}

// Runs `work` on a thread of 256 KiB of stack: a release that recursed once
// per layer of a chain of thousands would overflow it.
void on_small_stack(std::function<void()> work) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 256 << 10);
  pthread_t thread;
  const auto run = [](void* w) -> void* {
    (*static_cast<std::function<void()>*>(w))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attributes, run, &work), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
}

std::shared_ptr<Layer> dequantizer() {
  const auto params = LayerParams::create(LayerType::Dequantizer, {});
  return Layer::create(params.get(), "");
}

// Each case runs in a child process, so that an overflow fails the case
// instead of ending the test binary.
TEST(CraftedBufferDeathTest, LongChainsAreReleasedOnASmallStack) {
  // 10,000 layers, each storing its parameters and its 128 scales: loaded
  // whole.
  crafted::ChainOptions stored;
  stored.channels = 128;
  stored.own_parameters = true;
  const auto loaded_chain = crafted::chain(10000, stored);
  EXPECT_EXIT(
      {
        std::unique_ptr<Model> model = read(loaded_chain);
        if (model->get_layer_count() != 10001) {
          std::exit(2);
        }
        on_small_stack([&] { model.reset(); });
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");

  // Refused at its last record: the reader drops the model it built.
  stored.dangling_end = true;
  const auto dangling_chain = crafted::chain(10000, stored);
  EXPECT_EXIT(
      {
        std::string refusal;
        on_small_stack([&] { refusal = refusal_of(dangling_chain); });
        std::exit(refusal == "The layer named 'nowhere' doesn't exist." ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "");

  // Built with add, released with the model, or by the caller holding the
  // last layer after the model is gone.
  EXPECT_EXIT(
      {
        std::unique_ptr<Model> model = read(crafted::chain(0));
        for (int i = 0; i < 20000; ++i) {
          model->add(dequantizer());
        }
        std::shared_ptr<Layer> last = model->get_layer(model->get_layer_count() - 1);
        on_small_stack([&] { model.reset(); });
        on_small_stack([&] { last.reset(); });
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// The reader stops at a budget of 4 times the buffer plus 1 MiB, charged
// with the variables, 7 KiB per layer whose record shares any of its parts
// and the bytes of the names it handles. Each buffer here used to take
// seconds to minutes, or hundreds of megabytes; each is now refused within
// that budget (twice that where the layers charged are the heaviest, each
// charged about what it takes), or 10 MB, and a second of CPU time. Records
// of 56 to 64 bytes that point at one dictionary through parameter tables of
// their own made layers of 4 to 7 KB each: 200 MB for the 2.56 MB of Conv2D
// records, and 500 MB before the refusal for the StatefulRecurrent ones.
TEST(CraftedBufferDeathTest, RefusedWithinTheBudget) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    std::string message;  // its start; "<size>" stands for the buffer's size
    int budgets;          // the memory allowed, in budgets of the buffer; 0 for 10 MB
  };
  const std::string exceed = " exceed what a model buffer of <size> bytes can hold";
  // Names "wts\0" then 203 - 3 as four bytes, repeated: 0xcb 0 0 0.
  const std::string overlapping = "d: Serialized tensor (wts\\x00\\xcb\\x00\\x00\\x00wts\\x00\\xcb";
  Case cases[] = {
      {"a chain of 190,000 layers (8.4 MB)", crafted::chain(190000), "Layers" + exceed, 1},
      {"3,000 layers named by the tails of one string", crafted::chain_named_by_tails(3000),
       "Layer and variable names" + exceed, 0},
      // Read whole, the list alone would take 16 MB, and the look-ups of
      // the name minutes.
      {"a name of 512 KiB listed 1,000,000 times as an inbound", crafted::inbound_listed(512 << 10, 1000000),
       "d must have exactly 1 inbound layer", 0},
      {"50,000 equal tensor names of 400,003 bytes", crafted::overlapping_tensor_names(50000, 400003),
       "Layer and variable names" + exceed, 0},
      {"1,000 equal tensor names of 203 bytes", crafted::overlapping_tensor_names(1000, 203), overlapping, 0},
      {"4,000 parameter keys named by the tails of one string", crafted::parameter_keys_named_by_tails(4000),
       "Parameter names" + exceed, 0},
      {"40,000 Conv2D records sharing one dictionary (2.56 MB)",
       crafted::chain_sharing_one_dictionary(crafted::conv2d_chain(), 40000, 64), "Layers" + exceed, 2},
      {"80,000 StatefulRecurrent records sharing one dictionary",
       crafted::chain_sharing_one_dictionary(crafted::recurrent_chain(), 80000, 0), "Layers" + exceed, 2},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t size_at = c.message.find("<size>");
    if (size_at != std::string::npos) {
      c.message.replace(size_at, 6, std::to_string(c.bytes.size()));
    }
    const uint64_t memory = c.budgets ? c.budgets * (4 * c.bytes.size() + (1 << 20)) : 10u << 20;
    EXPECT_EXIT(exit_with_refusal(c.bytes, c.message, memory), ::testing::ExitedWithCode(0), "");
  }
}

// Records may point at one list together, and FlatBuffers' verifier walked
// it once for each, before any bound of the reader: the 200,000 records
// here sharing 1,000,000 inbound names (10 MB) cost it 2 x 10^11 checks,
// minutes of CPU time. The lists' lengths are now read first, a few words
// per record, and a buffer whose records list more than it can hold is
// refused. Lists of tables (variables, parameter entries) were walked up to
// the verifier's limit of a million tables, then read again per record.
TEST(CraftedBufferDeathTest, RecordsSharingOneListAreRefusedBeforeItIsWalked) {
  const struct {
    crafted::RecordList list;
    size_t records;
    size_t length;
    const char* what;
  } cases[] = {
      {crafted::RecordList::Inbounds, 200000, 1000000, "Inbound layer names"},
      {crafted::RecordList::Variables, 1000, 900, "Stored variables"},
      {crafted::RecordList::ParameterEntries, 1000, 900, "Parameter entries"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto bytes = crafted::records_sharing_one_list(c.list, c.records, c.length);
    const std::string message =
        std::string(c.what) + " exceed what a model buffer of " + std::to_string(bytes.size()) + " bytes can hold";
    EXPECT_EXIT(exit_with_refusal(bytes, message), ::testing::ExitedWithCode(0), "");
  }
}

// The least CPU time, of three reads, that `bytes` take to load as a model
// of `layers` layers (the models are released untimed); exits with 2 when
// they do not load so.
double least_cpu_seconds_to_load(const std::vector<uint8_t>& bytes, size_t layers) {
  std::vector<std::unique_ptr<Model>> loaded;
  const double least = bounded_read::least_cpu_seconds([&] { loaded.push_back(read(bytes)); });
  for (const auto& model : loaded) {
    if (model->get_layer_count() != layers) {
      std::exit(2);
    }
  }
  return least;
}

// Records may list one stored tensor together. The reader checked the data
// of a "wta_groups" tensor, the trivial grouping it drops, again for every
// record listing it: 8,000 records sharing 300,000 groups (2 MB) took 2.5 s
// of CPU time, four times as many sharing four times the groups (8 MB)
// 46 s. Each stored vector is now checked once: four times the bytes take
// about five times the time (0.05 s, then 0.26 s), as the same chains do
// without the shared tensor. The bound allows twice that, about half of the
// eighteen times the walk per record took.
TEST(CraftedBufferDeathTest, RecordsSharingOneTensorAreReadInTimeProportionalToTheirSize) {
  const auto small = crafted::records_sharing_wta_groups(8000, 300000);
  const auto large = crafted::records_sharing_wta_groups(32000, 1200000);
  EXPECT_EXIT(
      {
        bounded_read::cap_cpu_time();
        const double small_seconds = least_cpu_seconds_to_load(small, 8001);
        const double large_seconds = least_cpu_seconds_to_load(large, 32001);
        std::fprintf(stderr, "%zu bytes: %.4f s, %zu bytes: %.4f s\n", small.size(), small_seconds, large.size(),
                     large_seconds);
        std::exit(large_seconds < 10 * small_seconds ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Lists shared within what a buffer holds are read: the names a record
// lists more than once are read once per inbound slot of its layer.
TEST(CraftedBuffer, RecordsSharingShortListsAreRead) {
  const auto bytes = crafted::records_sharing_one_list(crafted::RecordList::Inbounds, 3, 1);
  const std::unique_ptr<Model> model = read(bytes);
  ASSERT_EQ(model->get_layer_count(), 4u);
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(model->get_layer(i)->inbound_layers().at(0), model->get_layer("in"));
  }
}

// A record that stores all its own parts is paid for by its bytes: the
// heaviest layers, from the smallest such records, load within the peak a
// read may take, 120 times the buffer plus 2 MiB.
TEST(CraftedBufferDeathTest, LayersOfRecordsStoringTheirOwnPartsLoadWithinThePeak) {
  for (crafted::DictionaryChain chain : {crafted::conv2d_chain(), crafted::recurrent_chain()}) {
    chain.own_dictionaries = true;
    const auto bytes = crafted::chain_sharing_one_dictionary(chain, 20000, 0);
    EXPECT_EXIT(bounded_read::exit_when_loaded(bytes, 20001, bounded_read::stated_peak(bytes.size())),
                ::testing::ExitedWithCode(0), "");
  }
}

// A dictionary may list one entry many times. Its key was copied for each:
// 900,000 times 4 MiB here, many minutes of CPU time for these 7.6 MB. The
// key is now read once, and the refusal is the one of a dictionary without
// its type entry.
TEST(CraftedBufferDeathTest, DictionariesListingOneLongKeyManyTimesAreReadAtOnce) {
  const size_t key_bytes = 4 << 20;
  const size_t times = 900000;
  EXPECT_EXIT(exit_with_refusal(crafted::parameters_listing_one_entry(key_bytes, times), "Layer type not found."),
              ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(exit_with_refusal(crafted::learning_listing_one_entry(key_bytes, times), "Learning type not found."),
              ::testing::ExitedWithCode(0), "");
}

// Each level asked the one before for its bits twice, all the way back to
// the input: 2^31 questions, each several times, for these 1.8 KB, many
// minutes of CPU time. The read takes well under a millisecond.
TEST(CraftedBufferDeathTest, LayersFedTwiceByTheOneBeforeAreReadAtOnce) {
  const auto bytes = crafted::doubling_concatenations(31);
  EXPECT_EXIT(
      {
        bounded_read::cap_cpu_time();
        const auto model = read(bytes);
        const auto last = model->get_layer(31);
        std::exit(last->output_bits() == 8 && last->output_dimensions() == Shape({1, 1, 1u << 31}) ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "");
}

// Each unnamed layer tried every taken number after the layer count before
// it found a free one: 648 million names for these 24 MB, minutes of CPU
// time (12,000 of each took half a minute). The read is refused at its end,
// since a stored empty name is no layer's name once the model has named the
// layer.
TEST(CraftedBufferDeathTest, UnnamedLayersAfterTheirDefaultNamesAreNamedAtOnce) {
  const auto bytes = crafted::unnamed_after_their_default_names(36000, 24000000);
  EXPECT_EXIT(
      {
        bounded_read::cap_cpu_time();
        std::exit(refusal_of(bytes) == "The layer named '' doesn't exist." ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(CraftedBuffer, EqualNamesAreQuotedWithTheirBytesEscaped) {
  EXPECT_EQ(refusal_of(crafted::overlapping_tensor_names(2, 11)),
            "d: Serialized tensor (wts\\x00\\x0b\\x00\\x00\\x00wts) is stored more than once");
}

// Within the budget, names that overlap in one string are read as they are
// stored: name i holds the length words of the names after it, then "nnnn".
TEST(CraftedBuffer, OverlappingLayerNamesWithinTheBudgetAreRead) {
  const std::unique_ptr<Model> model = read(crafted::chain_named_by_tails(100));
  ASSERT_EQ(model->get_layer_count(), 101u);
  EXPECT_EQ(model->get_layer(100)->get_name(), "nnnn");
  const std::string before_last("\x04\0\0\0nnnn", 8);
  EXPECT_EQ(model->get_layer(99)->get_name(), before_last);
  EXPECT_EQ(model->get_layer(before_last), model->get_layer(99));
  EXPECT_EQ(model->get_layer(100)->inbound_layers().at(0), model->get_layer(99));
  EXPECT_EQ(model->get_layer(0)->get_name().size(), 4u * 100 + 4);
}

}  // namespace
}  // namespace lumeq
