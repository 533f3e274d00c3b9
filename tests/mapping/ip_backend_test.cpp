/*
 * Tests HardwareConstraints::from_mesh and the construction of IpVersionSpecificHardwareBackend. A
 * table of SRAM sizes per IP version is turned into derived word counts, fixed limits and reserved
 * values, which are compared against expected numbers. Injected factories record the order in
 * which the backend makes its checker, memory sizer, I/O recorder and layer recorder, and which
 * device and constraints pointers each is given. Unknown products must be refused before any
 * factory runs. Finally, the two fake interfaces are checked directly.
 */
#include "mapping/per_ip_hardware_backend.h"

#include <gtest/gtest.h>

#include "fake_device.h"
#include "fake_ip.h"
#include "layer_graph.h"
#include "mapping/mesh.h"

namespace lumeq {
namespace {

using testing::FakeChecker;
using testing::FakeDevice;
using testing::FakeIoRecorder;
using testing::FakeSizer;

// Only the NP SRAM sizes are set. The other mesh parts stay empty, so the constraints below can
// depend only on the version and these sizes.
Mesh mesh_with_sram(IpVersion version, SramSize sram) {
  Mesh mesh(version, {}, {}, {}, {});
  mesh.np_sram_size = sram;
  return mesh;
}

struct ConstraintRow {
  std::string name;
  IpVersion version;
  SramSize sram;
  // fnp3, cnp weight, dual, single, fnp input, input shift, stsram, fsram, tsram, evsram
  std::vector<uint32_t> expected;
};

TEST(HardwareConstraints, DerivedFromTheMeshSram) {
  // Trace of the last row: 15 input words give 15 / 8 = 1 dual-buffer word and 15 / 4 = 3
  // single-buffer and FNP input words. The 256 input shift stays the same for every v2 row.
  const std::vector<ConstraintRow> rows = {
      {"v1", IpVersion::v1, {43008, 44800, 0, 0, 0, 0}, {10752, 7168, 5376, 10752, 10752, 0, 0, 0, 0, 0}},
      {"v2", IpVersion::v2, {65536, 51200, 0, 0, 0, 0}, {12288, 4096, 8192, 16384, 16384, 256, 0, 0, 0, 0}},
      // The wisp edition copies its four TNP-R sizes and nothing else.
      {"wisp", IpVersion::wisp, {65536, 51200, 1, 2, 3, 4}, {0, 0, 0, 0, 0, 0, 1, 2, 3, 4}},
      // Rounding down at every division; no 32-bit overflow on large memories.
      {"v2 odd", IpVersion::v2, {15, 4000000000u, 0, 0, 0, 0},
       {960000000u, 320000000u, 1, 3, 3, 256, 0, 0, 0, 0}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto c = HardwareConstraints::from_mesh(row.version, mesh_with_sram(row.version, row.sram));
    const std::vector<uint32_t> got = {c.fnp3_sram_words,   c.cnp_weight_words, c.input_sram_dual_buffer_words,
                                       c.input_sram_single_buffer_words, c.fnp_input_words, c.input_shift_words,
                                       c.stsram_32b_words,  c.fsram_64b_words,  c.tsram_51b_words,
                                       c.evsram_32b_words};
    EXPECT_EQ(got, row.expected);
    // Fixed input and filter limits apply to v1 and v2, and wisp gets zeros.
    const bool np_generation = row.version != IpVersion::wisp;
    const std::vector<uint32_t> limits = {c.max_input_width, c.max_input_height, c.max_input_channels,
                                          c.max_filters};
    EXPECT_EQ(limits, np_generation ? (std::vector<uint32_t>{4096, 4096, 2048, 2048})
                                    : (std::vector<uint32_t>{0, 0, 0, 0}));
  }
  // The reserved fields are constants per version, checked against the shipped SRAM sizes.
  const auto v1 = HardwareConstraints::from_mesh(IpVersion::v1, mesh_with_sram(IpVersion::v1, SramSize_v1));
  const auto v2 = HardwareConstraints::from_mesh(IpVersion::v2, mesh_with_sram(IpVersion::v2, SramSize_v2));
  EXPECT_EQ((std::vector<uint32_t>{v1.reserved_6, v1.reserved_7, v1.reserved_8, v1.reserved_9, v1.reserved_10}),
            (std::vector<uint32_t>{32, 256, 2048, 512, 504}));
  EXPECT_EQ((std::vector<uint32_t>{v2.reserved_6, v2.reserved_7, v2.reserved_8, v2.reserved_9, v2.reserved_10}),
            (std::vector<uint32_t>{64, 256, 1536, 512, 0}));
}

// Implementations that note the order in which they were made and what
// they were given.
struct Made {
  // Filled in by the factories from fakes(), in the order they are called.
  std::vector<std::string> order;
  const Device* checker_device = nullptr;
  const HardwareConstraints* checker_constraints = nullptr;
  const Device* io_device = nullptr;
  const Device* recorder_device = nullptr;
  const HardwareConstraints* recorder_constraints = nullptr;
};

// Each factory appends its name to made->order and stores the pointers it was handed. The layer
// factory returns a null recorder.
IpImplementations fakes(Made* made) {
  IpImplementations impl;
  impl.make_checker = [made](const Device* device, const HardwareConstraints* constraints) {
    made->order.push_back("checker");
    made->checker_device = device;
    made->checker_constraints = constraints;
    return std::make_unique<FakeChecker>(constraints, device);
  };
  impl.make_memory_sizer = [made] {
    made->order.push_back("sizer");
    return std::make_unique<FakeSizer>();
  };
  impl.make_io_recorder = [made](const Device* device) {
    made->order.push_back("io");
    made->io_device = device;
    return std::make_unique<FakeIoRecorder>(device);
  };
  // No fake layer recorder: its learning records belong to the program format.
  impl.make_layer_recorder = [made](const Device* device, const HardwareConstraints* constraints) {
    made->order.push_back("layer");
    made->recorder_device = device;
    made->recorder_constraints = constraints;
    return std::unique_ptr<LayerRecorder>();
  };
  return impl;
}

TEST(IpVersionSpecificHardwareBackend, MakesTheObjectsInOrderOverTheDeviceAndItsLimits) {
  // Product byte 0x00 with any other bytes is a first-generation device.
  const FakeDevice device(HwVersion{0x12, 0x00, 0x34, 0x56}, mesh_with_sram(IpVersion::v1, SramSize_v1));
  Made made;
  IpVersionSpecificHardwareBackend backend(device, fakes(&made));
  EXPECT_EQ(made.order, (std::vector<std::string>{"checker", "sizer", "io", "layer"}));
  EXPECT_EQ(backend.constraints.cnp_weight_words, 7168u);
  EXPECT_EQ(made.checker_device, &device);
  // The factories receive the address of the backend's own constraints member, so the objects they
  // make point into the backend.
  EXPECT_EQ(made.checker_constraints, &backend.constraints);
  EXPECT_EQ(made.io_device, &device);
  EXPECT_EQ(made.recorder_device, &device);
  EXPECT_EQ(made.recorder_constraints, &backend.constraints);
  EXPECT_EQ(backend.checker->constraints(), &backend.constraints);
}

TEST(IpVersionSpecificHardwareBackend, RefusesUnknownProductsAndMissingBackEnds) {
  const FakeDevice unknown(HwVersion{0xBC, 0xB2, 0x01, 0x00}, mesh_with_sram(IpVersion::v2, SramSize_v2));
  Made made;
  // Tries both with the fakes and with the built-in implementations. Either way, the same message
  // is expected for product 0xB2.
  for (bool injected : {false, true}) {
    try {
      if (injected) {
        IpVersionSpecificHardwareBackend backend(unknown, fakes(&made));
      } else {
        IpVersionSpecificHardwareBackend backend(unknown);
      }
      ADD_FAILURE() << "accepted product 0xB2";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Unsupported IP version in IpVersionSpecificHardwareBackend.");
    }
  }
  // No factory ran, so the version is checked before anything is built.
  EXPECT_TRUE(made.order.empty());

  // Every generation's product gets its back end.
  for (const HwVersion& version : {Quill_v1, KX400_v1, Proto_v2, Wisp_FPGA}) {
    const IpVersion ip = version.get_ip_version();
    // SRAM sizes are taken from for_ip for the device's own version, so construction uses
    // realistic sizes.
    const FakeDevice device(version, mesh_with_sram(ip, SramSize::for_ip(ip)));
    IpVersionSpecificHardwareBackend backend(device);
    EXPECT_NE(backend.checker, nullptr) << version.to_string();
    EXPECT_NE(backend.layer_recorder, nullptr) << version.to_string();
  }
}

TEST(IpInterfaces, MemoryInfoAndFnp3Check) {
  const FakeSizer sizer;
  // The fake answers each field in the order the caller asks for them. The asked list fixes that
  // order from input to evsram.
  const MemoryInfo info = sizer.get_memory_info(nullptr, hw::Component{}, nullptr, true, true);
  EXPECT_EQ(sizer.asked,
            (std::vector<std::string>{"input", "weight", "external", "stsram", "fsram", "tsram", "evsram"}));
  EXPECT_EQ(info, (MemoryInfo{1, 2, 113, 4, 5, 6, 7}));

  const HardwareConstraints constraints;
  FakeChecker checker(&constraints);
  testing::Graph g;
  g.add(LayerType::InputData, testing::input_params(1, 1, 16), "I");
  const auto dense = g.add(LayerType::Dense1D, testing::dense_params(4), "D");
  // The answer follows fnp3_fits, and each call passes on the checker's constraints pointer.
  for (bool fits : {true, false}) {
    checker.fnp3_fits = fits;
    EXPECT_EQ(checker.is_fnp3_compatible(*dense), fits);
    EXPECT_EQ(checker.fnp3_constraints_seen, &constraints);
  }
}

}  // namespace
}  // namespace lumeq
