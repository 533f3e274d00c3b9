// The second chip's SPI register protocol: every transaction is a 4-byte
// header (command | burst code, then the 24-bit word address, most
// significant byte first), a dummy byte for reads, and a burst of 1, 4, 8, 16
// or 32 big-endian 32-bit words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "drivers/host_driver.h"
#include "drivers/spi_transport.h"

namespace lumeq {
namespace kx400 {
namespace spi {

enum Commands : uint8_t {
  Read = 0x60,   // header, dummy byte 0x00, then 4n bytes received
  Write = 0x80,  // header followed at once by 4n data bytes
};

enum BurstWordSize : uint8_t {
  Words1 = 0,
  Words4 = 1,
  Words8 = 2,
  Words16 = 3,
  Words32 = 4,
};

}  // namespace spi
}  // namespace kx400

// The 4 header bytes of a transaction at byte address `address`: the word
// address (address >> 2) cut to 24 bits.
void spi_header(kx400::spi::Commands command, kx400::spi::BurstWordSize burst, uint32_t address,
                uint8_t* header);

// One complete read transaction of N words (N = 1, 4, 8, 16 or 32) into
// native 32-bit values.
template <size_t N>
void spi_read_burst(AbstractSpiDriver* spi, uint32_t address, uint32_t* words);
// One complete write transaction of N words.
template <size_t N>
void spi_write_burst(AbstractSpiDriver* spi, uint32_t address, const uint32_t* words);

extern template void spi_read_burst<1>(AbstractSpiDriver*, uint32_t, uint32_t*);
extern template void spi_read_burst<4>(AbstractSpiDriver*, uint32_t, uint32_t*);
extern template void spi_read_burst<8>(AbstractSpiDriver*, uint32_t, uint32_t*);
extern template void spi_read_burst<16>(AbstractSpiDriver*, uint32_t, uint32_t*);
extern template void spi_read_burst<32>(AbstractSpiDriver*, uint32_t, uint32_t*);
extern template void spi_write_burst<1>(AbstractSpiDriver*, uint32_t, const uint32_t*);
extern template void spi_write_burst<4>(AbstractSpiDriver*, uint32_t, const uint32_t*);
extern template void spi_write_burst<8>(AbstractSpiDriver*, uint32_t, const uint32_t*);
extern template void spi_write_burst<16>(AbstractSpiDriver*, uint32_t, const uint32_t*);
extern template void spi_write_burst<32>(AbstractSpiDriver*, uint32_t, const uint32_t*);

// A Kx400 over SPI, speaking the protocol over a transport it borrows. Not
// recorded by HW_DUMP (Kx400HostSpiDriver is the recorded form).
class Kx400SpiDriver : public HardwareDriver {
 public:
  // Leaves chip-select line 0 selected and inactive, then sets up the SPI
  // flash controller over this link.
  Kx400SpiDriver(AbstractSpiDriver* spi, uint32_t visible_memory, uint32_t visible_memory_size);

  // Any size at any address: 32-word bursts, then at most one each of 16, 8
  // and 4 words, single words, and one whole word for a 1-3 byte tail (a
  // written tail word has zeros beyond the tail).
  void read(uint32_t address, void* buffer, size_t size) const override;
  void write(uint32_t address, const void* buffer, size_t size) override;

  const char* desc() const override { return "SPI/KX400"; }
  uint32_t scratch_memory() const override { return 0xFC800000u; }
  uint32_t scratch_size() const override { return 0xFFF00u; }
  uint32_t top_level_reg() const override { return 0xFCC00000u; }
  uintptr_t lumeq_visible_memory() const override { return visible_memory_; }
  size_t lumeq_visible_memory_size() const override { return visible_memory_size_; }

 private:
  AbstractSpiDriver* spi_;
  uint32_t visible_memory_;
  uint32_t visible_memory_size_;
};

// The recorded driver of the SPI link in the driver list: owns the transport
// and passes its raw transfers to an embedded Kx400SpiDriver. Its hardware
// version is stored by discovery, which reads it over the link.
class Kx400HostSpiDriver : public HostDriver {
 public:
  explicit Kx400HostSpiDriver(std::unique_ptr<AbstractSpiDriver> spi);

  const char* desc() const override { return "SPI/KX400"; }
  uint32_t scratch_memory() const override { return 0xFC800000u; }
  uint32_t scratch_size() const override { return 0xFFF00u; }
  void raw_read(uint32_t address, void* buffer, size_t size) const override;
  void raw_write(uint32_t address, const void* buffer, size_t size) override;

  // Discovery reads the version over the link and stores it here.
  void set_hw_version(const HwVersion& version) { hw_version_ = version; }

 private:
  // Declared first: destroyed after the embedded protocol driver.
  std::unique_ptr<AbstractSpiDriver> spi_;
  Kx400SpiDriver spi_driver_;
};

}  // namespace lumeq
