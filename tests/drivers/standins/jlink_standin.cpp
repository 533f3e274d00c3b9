// Stand-in for the J-Link probe library: a target whose memory is a map of
// 32-bit words. Built by the tests only, never installed.
//
// Knobs (environment, read at each call):
//   JLINK_STANDIN_PROBE      set: a probe is attached (else Open fails)
//   JLINK_STANDIN_FAIL       "<function>:<result>" makes that call return it
//                            (ExecCommand, Connect, GetDeviceInfo, Halt)
//   JLINK_STANDIN_HALTED     set: the core is already halted
//   JLINK_STANDIN_BAD_READ   address whose reads fail
//   JLINK_STANDIN_BAD_WRITE  address whose writes move too few bytes
//   JLINK_STANDIN_MEMORY     "address=value,..." preloaded words (hex)
//   JLINK_STANDIN_LOG        file that receives the call log too
#include <cstdint>
#include <cstring>
#include <map>
#include <string>

#include "standin_knobs.h"

namespace {

standin::CallLog calls("JLINK_STANDIN_LOG");
std::map<uint32_t, uint8_t> memory;
bool memory_loaded = false;

void load_memory() {
  if (memory_loaded) return;
  for (const auto& [address, value] : standin::knob_words("JLINK_STANDIN_MEMORY")) {
    for (uint32_t k = 0; k < 4; ++k) memory[address + k] = static_cast<uint8_t>(value >> (8 * k));
  }
  memory_loaded = true;
}

long result_of(const char* call, long otherwise) { return standin::knob_for("JLINK_STANDIN_FAIL", call, otherwise); }

struct DeviceInfo {
  const char* name;
  uint32_t ir_len;
  uint32_t ir_print;
};

}  // namespace

extern "C" {

const char* jlink_standin_log() { return calls.text(); }
void jlink_standin_reset() {
  calls.clear();
  memory.clear();
  memory_loaded = false;
}

const char* JLINKARM_Open() {
  calls.add("Open");
  return standin::knob("JLINK_STANDIN_PROBE") != nullptr ? nullptr : "No probe connected";
}

void JLINKARM_Close() { calls.add("Close"); }

void JLINKARM_ConfigJTAG(int ir_pre, int dr_pre) {
  calls.add("ConfigJTAG " + std::to_string(ir_pre) + " " + std::to_string(dr_pre));
}

int JLINKARM_ExecCommand(const char* command, char* error, int error_size) {
  calls.add(std::string("ExecCommand ") + command + (error == nullptr && error_size == 0 ? "" : " with-buffer"));
  return static_cast<int>(result_of("ExecCommand", 0));
}

int JLINKARM_TIF_Select(int interface) {
  calls.add("TIF_Select " + std::to_string(interface));
  return 0;
}

void JLINKARM_SetSpeed(uint32_t khz) { calls.add("SetSpeed " + std::to_string(khz)); }

int JLINKARM_Connect() {
  calls.add("Connect");
  return static_cast<int>(result_of("Connect", 0));
}

int JLINKARM_JTAG_GetDeviceInfo(unsigned index, DeviceInfo* info) {
  calls.add("GetDeviceInfo " + std::to_string(index));
  info->name = "Stand-in Cortex-M4";
  return static_cast<int>(result_of("GetDeviceInfo", 0));
}

char JLINKARM_IsHalted() {
  calls.add("IsHalted");
  return standin::knob("JLINK_STANDIN_HALTED") != nullptr ? 1 : 0;
}

#ifndef STANDIN_PARTIAL
// Left out of the partial build: a library lacking an entry point.
char JLINKARM_Halt() {
  calls.add("Halt");
  return static_cast<char>(result_of("Halt", 0));
}
#endif

int JLINKARM_ReadMem(uint32_t address, uint32_t count, void* data) {
  calls.add("ReadMem " + standin::hex(address) + " " + std::to_string(count));
  if (address == static_cast<uint32_t>(standin::knob_number("JLINK_STANDIN_BAD_READ", -1))) return -1;
  load_memory();
  auto* bytes = static_cast<uint8_t*>(data);
  for (uint32_t k = 0; k < count; ++k) bytes[k] = memory[address + k];
  return 0;
}

int JLINKARM_WriteMem(uint32_t address, uint32_t count, const void* data) {
  uint32_t first = 0;
  std::memcpy(&first, data, count < 4 ? count : 4);
  calls.add("WriteMem " + standin::hex(address) + " " + std::to_string(count) + " " + standin::hex(first));
  if (address == static_cast<uint32_t>(standin::knob_number("JLINK_STANDIN_BAD_WRITE", -1))) {
    return static_cast<int>(count) - 1;
  }
  load_memory();
  const auto* bytes = static_cast<const uint8_t*>(data);
  for (uint32_t k = 0; k < count; ++k) memory[address + k] = bytes[k];
  return static_cast<int>(count);
}

}  // extern "C"
