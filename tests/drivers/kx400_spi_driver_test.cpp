#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "drivers/kx400_spi_driver.h"

namespace lumeq {
namespace {

using Bytes = std::vector<uint8_t>;

std::string hex_bytes(const uint8_t* bytes, size_t size) {
  std::string text;
  char digits[3];
  for (size_t i = 0; i < size; ++i) {
    std::snprintf(digits, sizeof(digits), "%02x", bytes[i]);
    text += digits;
  }
  return text;
}

// Records what crosses the transport; reads are answered from a queue of
// bytes (zeros once it is empty).
class RecordingSpi : public AbstractSpiDriver {
 public:
  void read(uint8_t* data, size_t size) override {
    for (size_t i = 0; i < size; ++i) {
      data[i] = answers.empty() ? 0 : answers.front();
      if (!answers.empty()) answers.pop_front();
    }
    log.push_back("r" + std::to_string(size));
  }
  void write(const uint8_t* data, size_t size) override { log.push_back("w" + hex_bytes(data, size)); }
  void chip_select(unsigned int line, bool active) override {
    log.push_back("cs" + std::to_string(line) + (active ? "+" : "-"));
  }

  // The transactions seen, each as its header in hex, the bytes sent and
  // the bytes received; fails the test when a transaction is not framed by
  // its chip select.
  std::vector<std::string> transactions() const {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < log.size()) {
      EXPECT_EQ(log[i], "cs0+") << "at event " << i;
      std::string sent = log.at(i + 1).substr(1);
      std::string received = "0";
      i += 2;
      if (log.at(i)[0] == 'r') received = log[i++].substr(1);
      EXPECT_EQ(log.at(i), "cs0-") << "at event " << i;
      ++i;
      out.push_back(sent.substr(0, 8) + " sent " + std::to_string(sent.size() / 2) + " got " + received);
    }
    return out;
  }

  std::vector<std::string> log;
  std::deque<uint8_t> answers;
};

// A Kx400SpiDriver whose construction traffic is already cleared.
struct Link {
  Link() : driver(&spi, 0x1000, 0x2000) { spi.log.clear(); }
  RecordingSpi spi;
  Kx400SpiDriver driver;
};

TEST(Kx400Spi, HeaderCarriesCommandBurstAndWordAddress) {
  uint8_t header[4];
  spi_header(kx400::spi::Read, kx400::spi::Words1, 0xFCC00000, header);
  EXPECT_EQ(hex_bytes(header, 4), "60300000");
  spi_header(kx400::spi::Write, kx400::spi::Words32, 0x12345678, header);
  // 0x12345678 >> 2 = 0x048D159E, cut to 24 bits.
  EXPECT_EQ(hex_bytes(header, 4), "848d159e");
}

TEST(Kx400Spi, OneWordTransactionsAreBigEndianOnTheWire) {
  Link link;
  link.spi.answers = {0x12, 0x34, 0x56, 0x78};
  uint32_t value = 0;
  spi_read_burst<1>(&link.spi, 0xFCC00000, &value);
  EXPECT_EQ(value, 0x12345678u);
  EXPECT_EQ(link.spi.log, (std::vector<std::string>{"cs0+", "w6030000000", "r4", "cs0-"}));

  link.spi.log.clear();
  link.driver.write(0xFCC00000, &value, 4);
  EXPECT_EQ(link.spi.log, (std::vector<std::string>{"cs0+", "w8030000012345678", "cs0-"}));
}

// How transfers are cut into bursts: 32-word bursts, then at most one each
// of 16, 8 and 4 words, then single words, then one word for a 1-3 byte
// tail. Addresses are byte address 0xFCC00000 (word address 0x300000) plus
// the bytes already moved.
TEST(Kx400Spi, TransfersAreCutIntoBursts) {
  struct Case {
    bool write;
    size_t size;
    std::vector<std::string> transactions;
  };
  const Case cases[] = {
      {false, 4, {"60300000 sent 5 got 4"}},
      {false, 3, {"60300000 sent 5 got 4"}},
      {true, 128, {"84300000 sent 132 got 0"}},
      {false, 124,
       {"63300000 sent 5 got 64", "62300010 sent 5 got 32", "61300018 sent 5 got 16", "6030001c sent 5 got 4",
        "6030001d sent 5 got 4", "6030001e sent 5 got 4"}},
      {true, 100, {"83300000 sent 68 got 0", "82300010 sent 36 got 0", "80300018 sent 8 got 0"}},
      {false, 300,
       {"64300000 sent 5 got 128", "64300020 sent 5 got 128", "62300040 sent 5 got 32", "60300048 sent 5 got 4", "60300049 sent 5 got 4",
        "6030004a sent 5 got 4"}},
      {true, 6, {"80300000 sent 8 got 0", "80300001 sent 8 got 0"}},
      {true, 0, {}},
  };
  for (const Case& c : cases) {
    Link link;
    Bytes buffer(c.size, 0xAB);
    if (c.write) {
      link.driver.write(0xFCC00000, buffer.data(), buffer.size());
    } else {
      link.driver.read(0xFCC00000, buffer.data(), buffer.size());
    }
    EXPECT_EQ(link.spi.transactions(), c.transactions) << (c.write ? "write " : "read ") << c.size;
  }
}

TEST(Kx400Spi, PartialWordsKeepTheLowOrderBytes) {
  Link link;
  // A 6-byte read: the whole first word, then the two lowest-order bytes of
  // the second word's value.
  link.spi.answers = {0x11, 0x22, 0x33, 0x44, 0xA1, 0xA2, 0xA3, 0xA4};
  Bytes read(6);
  link.driver.read(0x100, read.data(), read.size());
  uint32_t first;
  std::memcpy(&first, read.data(), 4);
  EXPECT_EQ(first, 0x11223344u);
  EXPECT_EQ(read[4], 0xA4);
  EXPECT_EQ(read[5], 0xA3);

  // A 2-byte write sends a whole word whose two high-order bytes are 0.
  link.spi.log.clear();
  const Bytes two = {0xCD, 0xAB};
  link.driver.write(0x100, two.data(), two.size());
  EXPECT_EQ(link.spi.log, (std::vector<std::string>{"cs0+", "w800000400000abcd", "cs0-"}));
}

TEST(Kx400Spi, ConstructionSelectsLineZeroAndSetsUpTheFlashOverSpi) {
  RecordingSpi spi;
  // The SoC control word read back during the flash set-up: bit 16 set.
  spi.answers = {0x00, 0x01, 0x00, 0x01};
  Kx400SpiDriver driver(&spi, 0, 0);
  std::vector<std::string> expected = {"cs0-", "cs0+", "w6038000600", "r4", "cs0-"};
  for (const char* write : {"8038000600200001", "803c800200000000", "803c80008080001f", "803c800400000001",
                            "803c800500000004", "803c803d00105219", "803c803e00000000", "803c8040000000eb",
                            "803c800200000001"}) {
    expected.insert(expected.end(), {"cs0+", std::string("w") + write, "cs0-"});
  }
  EXPECT_EQ(spi.log, expected);
}

TEST(Kx400Spi, DescriptionsAndWindows) {
  Link link;
  auto spi = std::make_unique<RecordingSpi>();
  Kx400HostSpiDriver host(std::move(spi));
  for (const HardwareDriver* driver : {static_cast<const HardwareDriver*>(&link.driver),
                                       static_cast<const HardwareDriver*>(&host)}) {
    EXPECT_STREQ(driver->desc(), "SPI/KX400");
    EXPECT_EQ(driver->scratch_memory(), 0xFC800000u);
    EXPECT_EQ(driver->scratch_size(), 0xFFF00u);
    EXPECT_EQ(driver->top_level_reg(), 0xFCC00000u);
  }
  EXPECT_EQ(link.driver.lumeq_visible_memory(), 0x1000u);
  EXPECT_EQ(link.driver.lumeq_visible_memory_size(), 0x2000u);
  EXPECT_EQ(host.lumeq_visible_memory(), 0u);
  EXPECT_EQ(host.lumeq_visible_memory_size(), 0u);
}

TEST(Kx400Spi, HostDriverForwardsToTheProtocol) {
  auto owned = std::make_unique<RecordingSpi>();
  RecordingSpi* spi = owned.get();
  Kx400HostSpiDriver host(std::move(owned));
  spi->log.clear();
  const uint32_t value = 0x01020304;
  host.write(0xFCC00004, &value, 4);
  EXPECT_EQ(spi->log, (std::vector<std::string>{"cs0+", "w8030000101020304", "cs0-"}));
}

}  // namespace
}  // namespace lumeq
