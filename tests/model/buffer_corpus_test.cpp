// Replays the committed fuzz corpus of the model buffer reader.
#include <gtest/gtest.h>

#include "fuzz/corpus_replay.h"
#include "fuzz/model_buffer/read_model_buffer.h"

namespace lumeq {
namespace {

TEST(BufferCorpus, EveryInputIsReadOrRefused) {
  EXPECT_GT(fuzzing::replay_corpus("model_buffer", fuzzing::read_model_buffer), 0u);
}

}  // namespace
}  // namespace lumeq
