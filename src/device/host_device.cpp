/*
 * Builds the process-wide list of boards. For each driver a HostDevice is made on a fresh
 * HardwareDevice, which discovers its mesh, and the board's hardware version is checked against
 * the mesh's IP version. Quill_v2 boards are then probed: a tiny input-convolution model is mapped
 * on them and run once on all-ones input, and when that run throws the board is made again.
 * get_devices builds the list once through ChildSafeOnce.
 */
#include "device/host_device.h"

#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>

#include "drivers/driver_list.h"
#include "model/child_safe.h"
#include "model/layer.h"
#include "model/layer_params.h"

namespace lumeq {

namespace {

// A device on the driver whose mesh matches its hardware version.
std::shared_ptr<HostDevice> make_checked_device(HardwareDriver* driver) {
  // The HostDevice constructor discovers the mesh, so a discovery failure surfaces here, before
  // the version check.
  auto device = std::make_shared<HostDevice>(HardwareDevice::create(driver));
  const HwVersion version = device->version();
  const IpVersion mesh_ip = device->mesh().version;
  // std::invalid_argument is a std::logic_error, so populate_devices' std::runtime_error handler
  // does not catch it and it leaves populate_devices.
  if (mesh_ip != version.get_ip_version()) {
    throw std::invalid_argument("Incompatible hardware and Ip versions: HW Version is " + version.to_string() +
                                " with product id = " + std::to_string(version.product_id) +
                                " while IP version is " + to_string(mesh_ip) + ".");
  }
  return device;
}

std::map<std::string, int> hrc_probe_params() {
  return {
      {"input_width", 8},     {"input_height", 8},     {"input_channels", 1},   {"kernel_width", 3},
      {"kernel_height", 3},   {"padding", 1},          {"stride_x", 2},         {"stride_y", 2},
      {"filters", 1},         {"weights_bits", 1},     {"padding_value", 0},    {"activation", 1},
      {"act_bits", 1},        {"pooling_width", 2},    {"pooling_height", 2},   {"pool_type", 1},
      {"pooling_stride_x", 2}, {"pooling_stride_y", 2}};
}

}  // namespace

HostDevice::HostDevice(std::shared_ptr<HardwareDevice> hardware)
    : hardware_(std::move(hardware)), mesh_(Mesh::discover(hardware_.get())) {}

std::vector<std::shared_ptr<Device>> populate_devices(const std::vector<HardwareDriver*>& drivers) {
  std::vector<std::shared_ptr<Device>> devices;
  for (HardwareDriver* driver : drivers) {
    try {
      std::shared_ptr<HostDevice> device = make_checked_device(driver);
      // Boards of this version may time out on their first HRC job; once
      // the probe has run, the board is taken afresh.
      if (device->version() == Quill_v2 && hrc_check_timeout(device)) {
        // The probe model is a local of hrc_check_timeout and is gone by now. Resetting drops the
        // list's hold on the first device before a second is made on the same driver, and the
        // second one is not probed.
        device.reset();
        device = make_checked_device(driver);
      }
      devices.push_back(std::move(device));
    } catch (const std::runtime_error& e) {
      std::printf("%s\n", e.what());
    }
  }
  return devices;
}

std::vector<std::shared_ptr<Device>> populate_devices() {
  std::vector<HardwareDriver*> drivers;
  for (const auto& driver : get_drivers()) drivers.push_back(driver.get());
  return populate_devices(drivers);
}

namespace {

// Made after the drivers, so destroyed before them at exit.
ChildSafeOnce<std::vector<std::shared_ptr<Device>>> devices;

}  // namespace

const std::vector<std::shared_ptr<Device>>& get_devices() {
  return devices.get([] { return populate_devices(); });
}

std::shared_ptr<Dense> get_constant_inputs(const Model& model) {
  const Shape input = model.input_shape();
  const Shape shape{1, input[0], input[1], input[2]};
  // Widening the first factor makes the whole product size_t. For the probe's 8x8x1 input this
  // gives 64 ones of shape (1, 8, 8, 1).
  const std::vector<char> ones(size_t{input[0]} * input[1] * input[2], 1);
  return Dense::copy(ones.data(), ones.size(), TensorType::uint8, shape, Dense::Layout::RowMajor);
}

std::unique_ptr<Model> load_hrc_model(std::shared_ptr<Device> device) {
  auto model = Model::create();
  const auto params = LayerParams::create(LayerType::InputConvolutional, hrc_probe_params());
  auto layer = Layer::create(params.get(), "inputconv");
  model->add(layer, {});
  // Nine ones, one per tap of the 3x3 kernel over one channel and one filter, as the probe
  // parameters set.
  const std::vector<char> ones(3 * 3, 1);
  std::shared_ptr<const Dense> weights =
      Dense::copy(ones.data(), ones.size(), TensorType::int8, Shape{3, 3, 1, 1}, Dense::Layout::RowMajor);
  layer->variables().set("weights", weights);
  model->map(std::move(device), true, nullptr);
  return model;
}

bool hrc_check_timeout(std::shared_ptr<Device> device) {
  const auto model = load_hrc_model(std::move(device));
  const auto input = get_constant_inputs(*model);
  try {
    // Any std::exception counts as a time-out.
    model->forward(input, 0);
  } catch (const std::exception&) {
    return true;
  }
  return false;
}

}  // namespace lumeq
