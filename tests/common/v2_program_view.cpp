/*
 * Reads second-generation NP register images and memory payloads back into named fields and plain
 * integers for tests. Register fields come from a static table of word, bit and width, looked up
 * by name. blocks_by_np groups a record's blocks per NP, so a test can pick one by target code
 * with find_block and hand its payload to the matching decoder. The 8-bit decoders address bytes
 * of a little-endian stream through fixed per-kernel layouts, with the 7-wide kernel going through
 * the 100-bit four-word form. The 4-bit decoders read nibble streams through HalfStream, and
 * variable and FNP records are unpacked field by field with bits and sign_extend.
 */
#include "common/v2_program_view.h"

#include <stdexcept>

namespace lumeq {
namespace decoded {
namespace v2 {

namespace {

int sign_extend(uint32_t value, uint32_t width) {
  const uint32_t sign = 1u << (width - 1);
  return static_cast<int>(value ^ sign) - static_cast<int>(sign);
}

// Byte `b` of a payload viewed as a little-endian byte stream.
uint32_t byte_at(const std::vector<uint32_t>& payload, size_t b) {
  // b / 4 selects the word and 8 * (b % 4) the byte within it, so byte 5 is bits 8-15 of word 1;
  // at() throws past the payload.
  return payload.at(b / 4) >> (8 * (b % 4)) & 0xFF;
}

// Bit `p` of 100-bit weight word `n` carried in the four-word form: two
// 50-bit halves, each in a pair of 32-bit words (bits 0-31, then 32-49).
uint32_t four_word_bit(const std::vector<uint32_t>& payload, size_t n, uint32_t p) {
  // Weight word n occupies words 4n to 4n + 3. E.g. p = 70 is half 1, bit 20, which is bit 20 of
  // word 4n + 2; p = 45 is bit 13 of word 4n + 1.
  const uint32_t half = p / 50, in_half = p % 50;
  return payload.at(n * 4 + 2 * half + in_half / 32) >> (in_half % 32) & 1;
}

struct ConvFormat {
  uint32_t group;        // filters per group
  uint32_t filter_row;   // bytes one filter row takes, zero pad included
  uint32_t row_stride;   // bytes between kernel rows of a group
  uint32_t group_words;  // 32-bit words of a group
  uint32_t ww_per_group; // 100-bit words of a group
  bool four_word;
};

// Each kernel row of a group holds every slot's filter_row bytes, and row_stride is at least group
// x filter_row. E.g. k = 5 gives each 5-byte row one pad byte: 8 x 6 = 48 bytes a kernel row, and
// 5 x 48 = 240 bytes, or 60 words, a group.
ConvFormat conv_format(uint32_t k) {
  switch (k) {
    case 1: return {24, 1, 24, 6, 2, false};
    case 3: return {8, 3, 24, 18, 6, false};
    case 4: return {8, 4, 36, 36, 12, false};
    case 5: return {8, 6, 48, 60, 20, false};
    case 7: return {8, 16, 128, 224, 56, true};
    default: throw std::invalid_argument("no 8-bit weight format for kernel " + std::to_string(k));
  }
}

struct DepthwiseFormat {
  uint32_t row_bytes, channel_stride;
};

// row_bytes is the bytes of one kernel row and channel_stride the bytes of one channel, e.g. for k
// = 3, 9 weight bytes padded to 12.
DepthwiseFormat depthwise_format(uint32_t k) {
  switch (k) {
    case 3: return {3, 12};
    case 4: return {6, 24};
    case 5: return {6, 30};
    case 7: return {12, 84};
    default: throw std::invalid_argument("no depthwise weight format for kernel " + std::to_string(k));
  }
}

// A bit stream over 50-bit halves of the four-word form, `capacity` bits of
// each half used: half H is carried by words 2H (bits 0-31) and 2H + 1
// (bits 32-49 in bits 0-17).
class HalfStream {
 public:
  // first_word must be even, since the stream starts at half first_word / 2, bit 0.
  HalfStream(const std::vector<uint32_t>& payload, size_t first_word, uint32_t capacity)
      : payload_(payload), half_(first_word / 2), capacity_(capacity) {}

  uint32_t read(uint32_t width) {
    uint32_t v = 0;
    for (uint32_t i = 0; i < width; ++i) {
      // The half switches only just before a read past capacity, so bit() can equal capacity after
      // a half is filled.
      if (bit_ == capacity_) next_half();
      v |= (payload_.at(2 * half_ + bit_ / 32) >> (bit_ % 32) & 1) << i;
      ++bit_;
    }
    return v;
  }
  void next_half() { ++half_, bit_ = 0; }
  // To the start of the next weight word (an even half), unless there.
  void next_word() {
    // At the start of a weight word the position stays put; otherwise it jumps to the even half
    // after the current pair, even from a full first half.
    if (bit_ == 0 && half_ % 2 == 0) return;
    half_ = half_ / 2 * 2 + 2, bit_ = 0;
  }
  uint32_t bit() const { return bit_; }

 private:
  const std::vector<uint32_t>& payload_;
  size_t half_;
  uint32_t bit_ = 0;
  uint32_t capacity_;
};

}  // namespace

std::vector<int> conv_weights4(const std::vector<uint32_t>& payload, uint32_t k, uint32_t filters,
                               uint32_t channels) {
  uint32_t ww_per_group = 0;
  switch (k) {
    case 1: ww_per_group = 1; break;
    case 3: ww_per_group = 3; break;
    case 5: ww_per_group = 8; break;
    case 7: ww_per_group = 21; break;
    default: throw std::invalid_argument("no 4-bit weight format for kernel " + std::to_string(k));
  }
  // k = 1 packs 24 four-bit filters into two 48-bit halves, one weight word per 24 filters.
  // Otherwise each group of 8 filters takes ww_per_group words, e.g. k = 5: 8 x 25 x 4 = 800 bits,
  // which is sixteen 50-bit halves, or 8 words.
  const uint32_t capacity = k <= 3 ? 48 : 50;
  const uint32_t container = k == 1 ? (filters + 23) / 24 : ww_per_group * ((filters + 7) / 8);
  std::vector<int> out(size_t{channels} * filters * k * k);
  for (uint32_t c = 0; c < channels; ++c) {
    // Each weight word is four 32-bit words, so channel c starts at word 4 x container x c.
    const size_t channel_word = size_t{c} * 4 * container;
    if (k == 1) {
      // For k = 1, a single stream runs through all of the channel's containers, filter after
      // filter.
      HalfStream stream(payload, channel_word, capacity);
      for (uint32_t f = 0; f < filters; ++f) out[size_t{c} * filters + f] = sign_extend(stream.read(4), 4);
      continue;
    }
    for (uint32_t g = 0; g < filters; g += 8) {
      // Each group of eight filters starts a fresh stream at its own weight words.
      HalfStream stream(payload, channel_word + size_t{g / 8} * 4 * ww_per_group, capacity);
      for (uint32_t y = 0; y < k; ++y) {
        for (uint32_t slot = 0; slot < 8; ++slot) {
          for (uint32_t x = 0; x < k; ++x) {
            const int v = sign_extend(stream.read(4), 4);
            if (g + slot < filters) out[((size_t{c} * filters + g + slot) * k + y) * k + x] = v;
          }
          // A 7-wide row takes three weight words: slots 0-2, 3-5, 6-7.
          if (k == 7 && (slot == 2 || slot == 5 || slot == 7)) stream.next_word();
        }
      }
    }
  }
  return out;
}

std::vector<int> depthwise_weights4(const std::vector<uint32_t>& payload, uint32_t k, uint32_t channels) {
  std::vector<int> out(size_t{channels} * k * k);
  HalfStream stream(payload, 0, 50);
  for (uint32_t i = 0; i < channels; ++i) {
    for (uint32_t y = 0; y < k; ++y) {
      // E.g. k = 5: two 20-bit kernel rows fill bits 0-39, and the third row starts the next half;
      // after the channel, the next kernel also starts a new half, so each channel takes three
      // halves.
      if (4 * k + stream.bit() > 50) stream.next_half();
      for (uint32_t x = 0; x < k; ++x) out[(size_t{i} * k + y) * k + x] = sign_extend(stream.read(4), 4);
    }
    if (4 * k * k + stream.bit() > 50) stream.next_half();
  }
  return out;
}

uint32_t bits(uint32_t word, uint32_t first, uint32_t width) {
  // Width 32 returns the whole word, because 1u << 32 is undefined; `first` is then ignored.
  return width == 32 ? word : (word >> first) & ((1u << width) - 1);
}

const std::vector<RegField>& np_fields() {
  static const std::vector<RegField> fields = {
      {"LUT_ACTIVATION", 1, 20, 1},
      {"SINGLE_BUFFER", 1, 22, 1},
      {"TNP_B_MODE", 1, 28, 1},
      {"NEXT_NP_FORMAT", 1, 29, 1},
      {"DUAL_OUTPUT", 1, 31, 1},
      {"IB_SPIKES", 2, 7, 1},
      {"PREV_MAX_POOLING", 2, 8, 1},
      {"INPUT_BITS_CODE", 3, 0, 2},
      {"DEPTHWISE", 3, 2, 1},
      {"WEIGHTS_4BIT", 3, 3, 1},
      {"WEIGHTS_BITS_CODE", 3, 4, 2},
      {"WEIGHTS_8BIT", 3, 7, 1},
      {"REG4_IB_CH_GRP_EN", 3, 10, 1},
      {"OUTPUT_BITS_CODE", 3, 12, 2},
      {"REG4_EN_ACT", 3, 15, 1},
      {"REG4_NP_NUM", 3, 16, 8},
      {"LAYER_INDEX", 3, 24, 8},
      {"REG5_CPKSRAM_SIZE", 4, 0, 16},
      {"REG8_II_SIZE", 8, 0, 11},
      {"REG8_II_OFFSET", 8, 12, 3},
      {"REG8_JJ_SIZE", 8, 16, 11},
      {"REG8_JJ_OFFSET", 8, 28, 3},
      {"REG9_I_ORIG_CUT", 9, 0, 12},
      {"I_PHASE", 9, 12, 1},
      {"J_ORIG_CUT", 9, 16, 12},
      {"J_PHASE", 9, 28, 1},
      {"I_SIZE_CUT", 10, 0, 11},
      {"J_SIZE_CUT", 10, 16, 11},
      {"ICONT_SIZE", 11, 0, 8},
      {"REG11_CHCONT_SIZE", 11, 12, 18},
      {"FNP_FPKSRAM_SIZE", 14, 0, 15},
      {"FNP_NEURONS", 15, 0, 16},
      {"FNP_NEURON_WORDS", 15, 16, 15},
      {"FNP_LAYER_WORDS", 17, 0, 16},
      {"KERNEL_STRIDE_2", 20, 8, 1},
      {"TRANSPOSED", 20, 9, 1},
      {"KERNEL_SIZE", 20, 28, 3},
      {"CNP2_TF_TOTAL", 21, 0, 11},
      {"CNP3_CH_ORIG_CUT", 22, 0, 12},
      {"CNP3_CH_SIZE_CUT", 22, 16, 10},
      {"I_OUT_ORIG", 24, 0, 12},
      {"J_OUT_ORIG", 24, 16, 12},
      {"I_OUT_SIZE", 25, 0, 10},
      {"J_OUT_SIZE", 25, 16, 8},
      {"START_NEURON", 26, 0, 11},
      {"FILTERS", 26, 16, 10},
      {"POOL_SIZE", 27, 0, 3},
      {"POOL_STRIDE", 27, 4, 3},
      {"POOL_GLOBAL", 27, 8, 1},
      {"POOL_PADS", 27, 12, 4},
      {"ROW_WORDS", 28, 0, 14},
      {"CNP8_CPK_CHCONT_SIZE", 28, 16, 16},
      {"FILTER_GROUPS", 29, 16, 8},
      {"TNP_FIFO", 30, 8, 4},
      {"TNP_FIFO_PLUS_ONE", 30, 16, 4},
      {"PR_ENABLE", 32, 0, 1},
      {"PR1_FNP_MODE", 32, 1, 1},
      {"PR_NEXT_MERGE", 32, 3, 1},
      {"PR_INPUT_BITS_CODE", 32, 4, 2},
      {"PR1_IB_CH_GRP_EN", 32, 10, 1},
      {"PR1_SP_MAXPOOLING", 32, 11, 1},
      {"PR_LINK_INDEX", 32, 24, 8},
      {"PR1_I_ORIG_CUT", 33, 0, 12},
      {"PR1_J_ORIG_CUT", 33, 16, 12},
      {"PR1_I_SIZE_CUT", 34, 0, 11},
      {"PR1_J_SIZE_CUT", 34, 16, 11},
      {"PR_CH_ROW_WORDS", 35, 0, 14},
      {"PR1_SEPARABLE", 35, 15, 1},
      {"PR_ROW_BYTES", 35, 16, 16},
      {"PR1_PKSRAM_SIZE", 40, 0, 16},
      {"PR_SOURCE_MIN_COLUMN", 41, 0, 8},
      {"PR_SOURCE_MAX_COLUMN", 41, 8, 8},
      {"PR_NEXT_COMPONENTS", 41, 24, 7},
      {"PR1_CH_ORIG_CUT", 42, 0, 12},
      {"PR1_CH_SIZE_CUT", 42, 16, 10},
      {"P2P_OUT", 44, 0, 1},
      {"PASS_END", 44, 2, 1},
      {"PR_PASS_END", 44, 15, 1},
      {"DEST_LOW", 45, 0, 8},
      {"DEST_HIGH", 45, 8, 8},
      {"DEST_ONE_HOT_ID", 45, 20, 4},
      {"DEST_LAYER_INDEX", 45, 24, 8},
      {"SOURCE_LOW", 46, 0, 8},
      {"SOURCE_HIGH", 46, 8, 8},
      {"ALT_LAYER", 46, 19, 1},
      {"SOURCE_ONE_HOT_ID", 46, 20, 4},
      {"SPAN_MIN_COLUMN", 47, 0, 8},
      {"SPAN_MAX_COLUMN", 47, 8, 8},
      {"CFG_DMA_ROW", 49, 0, 8},
      {"CFG_DMA_COLUMN", 49, 8, 8},
      {"CFG_DMA_ONE_HOT_ID", 49, 16, 4},
      {"MERGE_IS_ADD", 52, 2, 1},
      {"MERGE_NOT_FIRST", 52, 7, 1},
      {"MERGE_INDEX", 52, 16, 8},
      {"MERGE_LOAD_COLUMN", 53, 8, 8},
      {"MERGE_LOAD_ONE_HOT_ID", 53, 20, 4},
      {"MERGE_ADD_FLAG", 56, 3, 1},
      {"FRAME_BLOCKS", 56, 16, 9},
  };
  return fields;
}

uint32_t np_field(const std::vector<uint32_t>& image, const std::string& name) {
  // The image must be exactly 64 words. The lookup scans the table in order and returns the first
  // entry with that name.
  if (image.size() != 64) throw std::invalid_argument("an NP register image has 64 words");
  for (const auto& f : np_fields()) {
    if (name == f.name) return bits(image[f.word], f.bit, f.width);
  }
  throw std::out_of_range("no register field " + name);
}

std::map<NpKey, std::vector<const Block*>> blocks_by_np(const Record& record) {
  std::map<NpKey, std::vector<const Block*>> nps;
  for (const auto& track : record.tracks) {
    for (const auto& block : track.blocks) {
      // Blocks with a negative np_id are left out. The map holds pointers into `record`, which
      // must outlive it; within a key, blocks keep track order and then block order.
      if (block.np_id >= 0) nps[NpKey(block.column, block.row, static_cast<uint8_t>(block.np_id))].push_back(&block);
    }
  }
  return nps;
}

const Block* find_block(const std::vector<const Block*>& blocks, uint8_t code) {
  for (const Block* b : blocks) {
    if (b->code == code) return b;
  }
  return nullptr;
}

std::vector<int> conv_weights8(const std::vector<uint32_t>& payload, uint32_t k, uint32_t filters,
                               uint32_t channels) {
  const ConvFormat fmt = conv_format(k);
  // Groups are rounded up, so a channel's container covers every group even when the last one is
  // only partly filled.
  const uint32_t groups = (filters + fmt.group - 1) / fmt.group;
  const size_t container_words = size_t{groups} * fmt.group_words;
  std::vector<int> out(size_t{channels} * filters * k * k);
  for (uint32_t c = 0; c < channels; ++c) {
    for (uint32_t f = 0; f < filters; ++f) {
      // E.g. k = 3, filter 10, y = 1, x = 2: group 1 starts 18 words into the channel, the slot is
      // 2, and the byte is b = 1 x 24 + 2 x 3 + 2 = 32 of the group.
      const size_t group_word = c * container_words + size_t{f / fmt.group} * fmt.group_words;
      const uint32_t slot = f % fmt.group;
      for (uint32_t y = 0; y < k; ++y) {
        for (uint32_t x = 0; x < k; ++x) {
          const size_t b = size_t{y} * fmt.row_stride + size_t{slot} * fmt.filter_row + x;
          uint32_t value = 0;
          if (fmt.four_word) {
            // Each 16-byte unit of the group stream is one weight word.
            const size_t n = group_word / 4 + b / 16;
            // For k = 7 each filter row is one 16-byte unit, so b % 16 equals x and the byte
            // occupies bits 8x to 8x + 7 of the 100-bit word. x = 6 gives bits 48-55, crossing
            // into the second half.
            for (uint32_t i = 0; i < 8; ++i) value |= four_word_bit(payload, n, 8 * (b % 16) + i) << i;
          } else {
            value = byte_at(payload, group_word * 4 + b);
          }
          out[((size_t{c} * filters + f) * k + y) * k + x] = sign_extend(value, 8);
        }
      }
    }
  }
  return out;
}

std::vector<int> depthwise_weights8(const std::vector<uint32_t>& payload, uint32_t k, uint32_t channels) {
  const DepthwiseFormat fmt = depthwise_format(k);
  std::vector<int> out(size_t{channels} * k * k);
  for (uint32_t i = 0; i < channels; ++i) {
    for (uint32_t y = 0; y < k; ++y) {
      for (uint32_t x = 0; x < k; ++x) {
        // The 7-wide row keeps weights 0-3, two zero bytes, then weights 4-6.
        const uint32_t column = k == 7 && x >= 4 ? x + 2 : x;
        // E.g. k = 3, channel 2, y = 1, x = 0: byte 2 x 12 + 3 = 27.
        const size_t b = size_t{i} * fmt.channel_stride + size_t{y} * fmt.row_bytes + column;
        out[(size_t{i} * k + y) * k + x] = sign_extend(byte_at(payload, b), 8);
      }
    }
  }
  return out;
}

std::vector<int> buffer_temp_weights(const std::vector<uint32_t>& payload, uint32_t fifo, uint32_t filters,
                                     uint32_t channels) {
  const uint32_t containers = (filters + 23) / 24;
  std::vector<int> out(size_t{channels} * fifo * filters);
  for (uint32_t c = 0; c < channels; ++c) {
    for (uint32_t t = 0; t < fifo; ++t) {
      for (uint32_t f = 0; f < filters; ++f) {
        // Each (c, t) pair holds one six-word container of 24 filter bytes for every 24 filters;
        // filter f is byte f % 24 of container f / 24.
        const size_t word = ((size_t{c} * fifo + t) * containers + f / 24) * 6;
        out[(size_t{c} * fifo + t) * filters + f] = sign_extend(byte_at(payload, word * 4 + f % 24), 8);
      }
    }
  }
  return out;
}

std::vector<int> depthwise_buffer_temp_weights(const std::vector<uint32_t>& payload, uint32_t fifo,
                                               uint32_t channels) {
  std::vector<int> out(size_t{channels} * fifo);
  for (uint32_t i = 0; i < channels; ++i) {
    // Channel i's taps start at byte 12i.
    for (uint32_t t = 0; t < fifo; ++t) out[size_t{i} * fifo + t] = sign_extend(byte_at(payload, 12 * i + t), 8);
  }
  return out;
}

std::vector<NeuronVariables> neuron_variables(const std::vector<uint32_t>& payload) {
  // Each neuron takes two words, so an odd word count throws.
  if (payload.size() % 2 != 0) throw std::invalid_argument("variable records are two words each");
  std::vector<NeuronVariables> out;
  for (size_t n = 0; n < payload.size() / 2; ++n) {
    const uint32_t first = payload[2 * n], second = payload[2 * n + 1];
    // The fields overlap. Bits 27-31 of the first word give max_value_shift and also the low five
    // bits of activation_shift, whose bit 5 is bit 0 of the second word. The second word's bits
    // 0-7 give max_value, while its bits 1-8 give activation_scale. Every reading is returned,
    // each decoded from the same bits.
    out.push_back({static_cast<int>(bits(first, 0, 8)), sign_extend(bits(first, 8, 8), 8),
                   static_cast<int>(bits(first, 16, 5)), sign_extend(bits(first, 21, 6), 6),
                   static_cast<int>(bits(first, 27, 5)),
                   sign_extend(bits(first, 27, 5) | bits(second, 0, 1) << 5, 6), static_cast<int>(bits(second, 1, 8)),
                   static_cast<int>(bits(second, 0, 8))});
  }
  return out;
}

std::vector<int> bytes(const std::vector<uint32_t>& payload, uint32_t n) {
  std::vector<int> out(n);
  // Reads only the first n bytes; a payload shorter than n bytes throws.
  for (uint32_t k = 0; k < n; ++k) out[k] = static_cast<int>(byte_at(payload, k));
  return out;
}

std::vector<FnpNeuron> fnp_memory(const std::vector<uint32_t>& payload, uint32_t neurons, uint32_t words_per_neuron,
                                  uint32_t weight_bits, uint32_t positions) {
  std::vector<FnpNeuron> out;
  for (uint32_t n = 0; n < neurons; ++n) {
    // words_per_neuron is the stride between records; the weights need not fill it.
    const size_t base = size_t{n} * words_per_neuron;
    const uint32_t w0 = payload.at(base), w1 = payload.at(base + 1);
    // Word 0 holds bias (signed), bias_shift, max_value and max_value_shift, a byte each. Word 1
    // holds output_scale and a signed output_shift in bits 0-15, and its upper half must be zero.
    FnpNeuron neuron{sign_extend(bits(w0, 0, 8), 8), static_cast<int>(bits(w0, 8, 8)),
                     static_cast<int>(bits(w0, 16, 8)), static_cast<int>(bits(w0, 24, 8)),
                     static_cast<int>(bits(w1, 0, 8)), sign_extend(bits(w1, 8, 8), 8), {}};
    if (bits(w1, 16, 16) != 0) throw std::runtime_error("FNP neuron word 1 bits 16-31 not zero");
    for (uint32_t i = 0; i < positions; ++i) {
      const size_t bit = size_t{i} * weight_bits;
      // Weights are packed low bit first from word 2, and each is read from the word holding its
      // first bit. E.g. with 4-bit weights, position 9 starts at bit 36, which is bits 4-7 of word
      // base + 3.
      const uint32_t word = payload.at(base + 2 + bit / 32);
      neuron.weights.push_back(sign_extend(bits(word, bit % 32, weight_bits), weight_bits));
    }
    out.push_back(std::move(neuron));
  }
  return out;
}

}  // namespace v2
}  // namespace decoded
}  // namespace lumeq
