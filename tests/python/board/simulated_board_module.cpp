// _simulated_board: a test-only extension module that makes in-memory boards
// into devices of the library's kind, handed to Python as lumeq.core
// HardwareDevice objects. The boards reach the library through
// populate_devices, as drivers do; the library's own device list never sees
// them. Plug every board before the first devices() call.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "device/power_meter.h"
#include "device/host_device.h"
#include "device/sim/simulated_board.h"
#include "model/helpers.h"
#include "python/py_hardware_device.h"

namespace py = pybind11;

namespace lumeq {
namespace {

// The board's answer to every input: an output slot of `words` data words.
struct Answer {
  std::vector<uint32_t> words;
  size_t jobs = 0;
};

// A simulated board, optionally also a SoC with a power monitor whose
// samples the tests log themselves (no power thread).
class TestBoard : public SimulatedBoard, public SocDriver {
 public:
  using SimulatedBoard::SimulatedBoard;

  soc::ClockMode get_clock_mode() override { return soc::get_clock_mode(this); }
  void set_clock_mode(const soc::ClockMode& mode) override {
    soc::set_clock_mode(this, mode);
    if (meter_) meter_->reset(time_ms() + 141);
  }
  void toggle_power_measurement(bool on) override {
    if (on && !meter_) {
      meter_ = std::make_shared<PowerMeter>();
    } else if (!on) {
      meter_.reset();
    }
  }
  std::shared_ptr<PowerMeter> power_meter() override { return meter_; }

 private:
  std::shared_ptr<PowerMeter> meter_;
};

// Makes the board answer every input descriptor with `answer`'s words.
void answer_inputs(SimulatedBoard* board, Answer* answer) {
  board->on_input_descriptor([answer](BoardModel& b, bool hrc, const std::vector<uint32_t>& desc) {
    const uint32_t output = hrc ? desc[7] : desc[3];
    ++answer->jobs;
    b.poke(output, static_cast<uint32_t>(answer->words.size()));
    for (size_t w = 0; w < answer->words.size(); ++w) {
      b.poke(output + 32 + 4 * static_cast<uint32_t>(w), answer->words[w]);
    }
  });
}

struct Plugged {
  Answer answer;
  std::unique_ptr<SimulatedBoard> board;
};

// Never destroyed: the devices that Python holds talk through the boards
// until the interpreter is gone.
struct Boards {
  std::vector<std::unique_ptr<Plugged>> plugged;
  std::optional<std::vector<py::object>> devices;
};

Boards& boards() {
  static Boards* all = new Boards();
  return *all;
}

Plugged& at(size_t index) {
  if (index >= boards().plugged.size()) throw std::out_of_range("no such simulated board");
  return *boards().plugged[index];
}

size_t plug(const std::vector<uint8_t>& version, const std::string& desc, bool soc) {
  if (version.size() != 4) throw std::invalid_argument("version: four bytes");
  if (boards().devices) throw std::logic_error("boards are plugged before the first devices() call");
  auto entry = std::make_unique<Plugged>();
  SimulatedBoard::Options options;
  options.version = HwVersion{version[0], version[1], version[2], version[3]};
  options.desc = desc;
  entry->board = soc ? std::make_unique<TestBoard>(options) : std::make_unique<SimulatedBoard>(options);
  answer_inputs(entry->board.get(), &entry->answer);
  boards().plugged.push_back(std::move(entry));
  return boards().plugged.size() - 1;
}

// The plugged boards as devices, made once, in plugging order; the same
// objects on every call.
py::list devices() {
  Boards& all = boards();
  if (!all.devices) {
    std::vector<HardwareDriver*> drivers;
    for (const auto& entry : all.plugged) drivers.push_back(entry->board.get());
    py::module_::import("lumeq.core");  // registers HardwareDevice
    std::vector<py::object> wrapped;
    for (const auto& device : populate_devices(drivers)) {
      wrapped.push_back(py::cast(std::make_shared<python::PyHardwareDevice>(device)));
    }
    all.devices = std::move(wrapped);
  }
  py::list list;
  for (const py::object& device : *all.devices) list.append(device);
  return list;
}

void log_power(size_t index, uint32_t voltage, uint32_t current) {
  auto* soc = dynamic_cast<SocDriver*>(at(index).board.get());
  if (soc == nullptr || !soc->power_meter()) throw std::runtime_error("power measurement is off");
  soc->power_meter()->log_event({time_ms(), voltage, current});
}

}  // namespace
}  // namespace lumeq

PYBIND11_MODULE(_simulated_board, m) {
  using namespace lumeq;
  m.def("plug", &plug, py::arg("version"), py::arg("desc"), py::arg("soc"));
  m.def("devices", &devices);
  m.def("answer_with", [](size_t index, std::vector<uint32_t> words) { at(index).answer.words = std::move(words); });
  m.def("jobs", [](size_t index) { return at(index).answer.jobs; });
  m.def("log_power", &log_power);
  m.def("stall_dma", [](size_t index, bool stall) { at(index).board->stall_dma(stall); });
  m.def("stall_clock_change", [](size_t index, bool stall) { at(index).board->stall_clock_change(stall); });
}
