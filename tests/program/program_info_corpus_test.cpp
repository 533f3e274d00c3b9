// Replays the committed fuzz corpus of the program information reader.
#include <gtest/gtest.h>

#include "fuzz/corpus_replay.h"
#include "fuzz/program_info/read_program_info.h"

namespace lumeq {
namespace {

TEST(ProgramInfoCorpus, EveryInputIsReadOrRefused) {
  EXPECT_GT(fuzzing::replay_corpus("program_info", fuzzing::read_program_info), 0u);
}

}  // namespace
}  // namespace lumeq
