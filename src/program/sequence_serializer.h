// Turns the program records of one hardware sequence, as the recorders of
// the device's IP version return them, into the sequence's program buffer.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "mapping/sequence.h"
#include "model/layer.h"
#include "program/program_writer.h"

namespace lumeq {

// The recorder interfaces of the hardware mapping.
class LayerRecorder;
class IoRecorder;
// What the serializer reads of a mapped layer; the hardware mapping defines
// it beside its LayerMapping, with these static operations:
//   program::LayerSkipDmaChannels skipdma_channels(const Layer&);
//   hw::Ident first_component(const Layer&);  // std::out_of_range without one
//   uint8_t virtual_layer_index(const Layer&);
//   void set_virtual_layer_index(Layer&, uint8_t);
//   uint8_t pass_link_index(const Layer&);
// Each throws when the layer has no hardware mapping.
struct LayerMappingReads;

template <class LayerRecorderT = LayerRecorder, class IoRecorderT = IoRecorder,
          class MappingReadsT = LayerMappingReads>
class BasicSequenceSerializer : public program::ProgramWriter {
 public:
  BasicSequenceSerializer(const LayerRecorderT& layer_recorder, const IoRecorderT& io_recorder)
      : layer_recorder_(layer_recorder), io_recorder_(io_recorder) {}

  // The SCC record, first record of the first pass. Returns 1.
  uint32_t serialize_scc_program(bool a, bool b, bool c, bool d, bool e, Shape input, Shape output) {
    return add_scc_record(io_recorder_.record_scc(a, b, c, d, e, input, output));
  }

  // The layer's record, written in no pass.
  SerializedRecord serialize_layer(const Layer& layer, const Layer& first_layer, std::shared_ptr<Layer> next_layer,
                                   bool ib_spikes, bool ends_pass, const std::vector<hw::Ident>& excluded_nps,
                                   bool unused_nps, bool next_np_format) {
    return write_layer_record(call_recorder(layer, [&] {
      return layer_recorder_.record_layer(layer, first_layer, std::move(next_layer), ib_spikes, ends_pass,
                                          excluded_nps, unused_nps, next_np_format);
    }));
  }

  // The layer's record, added to the pass in progress; returns its tracks.
  uint8_t serialize_layer_program(const Layer& layer, const Layer& first_layer, std::shared_ptr<Layer> next_layer,
                                  bool ib_spikes, bool ends_pass, const std::vector<hw::Ident>& excluded_nps,
                                  bool unused_nps, bool next_np_format) {
    const SerializedRecord written = serialize_layer(layer, first_layer, std::move(next_layer), ib_spikes, ends_pass,
                                                     excluded_nps, unused_nps, next_np_format);
    add_to_pass(written.record_offset);
    return written.track_count;
  }

  // The register images of the NPs a pass leaves unused, recorded through
  // `layer` under its pass-link index.
  uint8_t serialize_unused_nps_program(std::shared_ptr<Layer> layer, std::shared_ptr<Layer> first_layer,
                                       const std::vector<hw::Ident>& nps) {
    const uint8_t saved = MappingReadsT::virtual_layer_index(*layer);
    MappingReadsT::set_virtual_layer_index(*layer, MappingReadsT::pass_link_index(*layer));
    struct Restore {
      Layer& layer;
      uint8_t index;
      ~Restore() { MappingReadsT::set_virtual_layer_index(layer, index); }
    } restore{*layer, saved};
    return serialize_layer_program(*layer, *first_layer, layer, false, false, nps, true, false);
  }

  // The learning layer's three records; returns the tracks of the registers
  // with learning disabled plus those of the weights.
  uint8_t serialize_learning_layer_program(const Layer& layer, bool ib_spikes) {
    auto records = call_recorder(layer, [&] { return layer_recorder_.record_learning_layer(layer, ib_spikes); });
    return add_learning_records(std::move(records), MappingReadsT::first_component(layer));
  }

  void serialize_epg_tracks(const Layer& layer, uint8_t a, uint8_t b, uint8_t c, bool d, bool e, bool f) {
    const auto registers = io_recorder_.record_epg(layer, a, b, c, d, e, f);
    add_epg_registers(*checked(registers.get(), "EPG register list"));
  }

  // Writes the program buffer into `*program`. `passes` are the sequence's
  // passes, one per finalized pass.
  void finalize(const char* version, const Shape& input_shape, const Shape& output_shape, int8_t inputs_type,
                int8_t outputs_type, uint8_t output_bits, bool activation_enabled, uint32_t dense_input_window_width,
                uint32_t dense_input_window_height, const std::vector<int32_t>& output_shift,
                const std::vector<float>& output_scales, uint8_t number_of_descriptors_per_pass,
                std::vector<uint8_t>* program, const std::vector<std::shared_ptr<Sequence::Pass>>& passes,
                uint8_t input_bits, bool input_sign, bool input_channels_first, const std::vector<float>& input_scales,
                const std::vector<uint8_t>& input_zero_points, bool anomaly_detection) {
    program::ProgramValues values;
    values.version = version;
    values.input_shape = input_shape;
    values.output_shape = output_shape;
    values.inputs_type = static_cast<fb::IoType>(inputs_type);
    values.outputs_type = static_cast<fb::IoType>(outputs_type);
    values.output_bits = output_bits;
    values.activation_enabled = activation_enabled;
    values.dense_input_window_width = dense_input_window_width;
    values.dense_input_window_height = dense_input_window_height;
    values.output_shift = output_shift;
    values.output_scales = output_scales;
    values.number_of_descriptors_per_pass = number_of_descriptors_per_pass;
    values.input_bits = input_bits;
    values.input_sign = input_sign;
    values.input_channels_first = input_channels_first;
    values.input_scales = input_scales;
    values.input_zero_points = input_zero_points;
    values.anomaly_detection = anomaly_detection;

    std::vector<program::PassSkipDmaTracks> skipdma(passes.size());
    for (size_t i = 0; i < passes.size(); ++i) {
      for (const auto& layer : passes[i]->layers) {
        program::append_skipdma_tracks(*layer, MappingReadsT::skipdma_channels(*layer), &skipdma[i]);
      }
    }
    program::ProgramWriter::finalize(values, skipdma, program);
  }

 private:
  const LayerRecorderT& layer_recorder_;
  const IoRecorderT& io_recorder_;
};

// The serializer of the hardware mapping, over its recorder interfaces.
using SequenceSerializer = BasicSequenceSerializer<>;

}  // namespace lumeq
