/*
 * The IO recorder for Wisp. The SCC record is an empty record built for the device version, the
 * EPG list is empty, and input and output types are dense for every layer. The device is read only
 * for its version.
 */
#include "wisp/io_recorder_impl.h"

#include "device/device.h"
#include "program/program_record.h"
#include "schemas/program_generated.h"

namespace lumeq {
namespace wisp {

std::unique_ptr<program::Record> IoRecorderImpl::record_scc(bool, bool, bool, bool, bool, Shape, Shape) const {
  return program::new_record(device_.version());
}

std::unique_ptr<EpgList> IoRecorderImpl::record_epg(const Layer&, uint8_t, uint8_t, uint8_t, bool, bool,
                                                    bool) const {
  return std::make_unique<EpgList>();
}

fb::IoType IoRecorderImpl::get_input_type(const Layer&) const { return fb::IoType_Dense; }

fb::IoType IoRecorderImpl::get_output_type(const Layer&, fb::IoType) const { return fb::IoType_Dense; }

}  // namespace wisp
}  // namespace lumeq
