/*
 * Implements the register protocol over an SPI transport by cutting each transfer into bursts,
 * each burst being one chip-selected transaction of a 4-byte header and big-endian data words.
 * split_words walks kBursts largest first and passes each burst with its byte offset to a
 * callback; Kx400SpiDriver::read and write move data between the caller's buffer and a 32-word
 * chunk in that callback, then finish a 1-3 byte tail with one single-word transfer.
 * Kx400HostSpiDriver owns the transport and forwards its raw transfers to an embedded
 * Kx400SpiDriver.
 */
#include "drivers/kx400_spi_driver.h"

#include <cstring>
#include <utility>

#include "drivers/kx400_pcie_driver.h"

namespace lumeq {

namespace {

using kx400::spi::BurstWordSize;

// Every transaction selects and releases this one line.
constexpr unsigned kChipSelectLine = 0;

template <size_t N>
constexpr BurstWordSize burst_code() {
  // Any other N fails to compile rather than yielding a wrong burst code.
  static_assert(N == 1 || N == 4 || N == 8 || N == 16 || N == 32, "no such burst");
  return N == 1 ? kx400::spi::Words1
       : N == 4 ? kx400::spi::Words4
       : N == 8 ? kx400::spi::Words8
       : N == 16 ? kx400::spi::Words16
                 : kx400::spi::Words32;
}

// Selects the chip for one transaction and releases it afterwards. A failing
// transport leaves the select as the transport left it: the next
// transaction selects again anyway.
template <typename Body>
void transaction(AbstractSpiDriver* spi, Body&& body) {
  spi->chip_select(kChipSelectLine, true);
  body();
  spi->chip_select(kChipSelectLine, false);
}

void put_big_endian(uint32_t word, uint8_t* bytes) {
  // Most significant byte first: 0x11223344 becomes 11 22 33 44.
  for (int k = 0; k < 4; ++k) bytes[k] = static_cast<uint8_t>(word >> (24 - 8 * k));
}

uint32_t get_big_endian(const uint8_t* bytes) {
  uint32_t word = 0;
  for (int k = 0; k < 4; ++k) word = (word << 8) | bytes[k];
  return word;
}

// The bursts a transfer is cut into, largest first; 32-word bursts repeat,
// the shorter ones are used at most once each, single words as needed.
struct Burst {
  size_t words;
  void (*read)(AbstractSpiDriver*, uint32_t, uint32_t*);
  void (*write)(AbstractSpiDriver*, uint32_t, const uint32_t*);
};
constexpr Burst kBursts[] = {
    {32, spi_read_burst<32>, spi_write_burst<32>}, {16, spi_read_burst<16>, spi_write_burst<16>},
    {8, spi_read_burst<8>, spi_write_burst<8>},    {4, spi_read_burst<4>, spi_write_burst<4>},
    {1, spi_read_burst<1>, spi_write_burst<1>},
};

// Calls `move(burst, byte offset)` for each burst of `words` whole words.
template <typename Move>
void split_words(size_t words, Move&& move) {
  size_t done = 0;
  // Example: 70 words give 32 and 32 at byte offsets 0 and 128, skip 16 and 8, then 4 at 256 and 1
  // at 272 and 276; after the 32s fewer than 32 remain, so 16, 8 and 4 each fit at most once and
  // fewer than 4 are left for singles.
  for (const Burst& burst : kBursts) {
    const bool repeats = burst.words == 32 || burst.words == 1;
    while (words - done >= burst.words) {
      move(burst, 4 * done);
      done += burst.words;
      if (!repeats) break;
    }
  }
}

}  // namespace

void spi_header(kx400::spi::Commands command, BurstWordSize burst, uint32_t address, uint8_t* header) {
  // Example: byte address 0x1000 is word address 0x400, so a 4-word read header is 0x61 0x00 0x04
  // 0x00; the low two address bits are dropped.
  const uint32_t word_address = (address >> 2) & 0xFFFFFFu;
  header[0] = static_cast<uint8_t>(command | burst);
  header[1] = static_cast<uint8_t>(word_address >> 16);
  header[2] = static_cast<uint8_t>(word_address >> 8);
  header[3] = static_cast<uint8_t>(word_address);
}

template <size_t N>
void spi_read_burst(AbstractSpiDriver* spi, uint32_t address, uint32_t* words) {
  uint8_t request[5] = {};  // header and the dummy byte 0x00
  spi_header(kx400::spi::Read, burst_code<N>(), address, request);
  uint8_t data[4 * N];
  transaction(spi, [&] {
    spi->write(request, sizeof(request));
    spi->read(data, sizeof(data));
  });
  // Each received group of 4 bytes becomes one value, most significant byte first.
  for (size_t k = 0; k < N; ++k) words[k] = get_big_endian(data + 4 * k);
}

template <size_t N>
void spi_write_burst(AbstractSpiDriver* spi, uint32_t address, const uint32_t* words) {
  uint8_t message[4 + 4 * N];
  spi_header(kx400::spi::Write, burst_code<N>(), address, message);
  for (size_t k = 0; k < N; ++k) put_big_endian(words[k], message + 4 + 4 * k);
  transaction(spi, [&] { spi->write(message, sizeof(message)); });
}

// These definitions back the header's extern template declarations, so other files link against
// them without instantiating the templates themselves.
template void spi_read_burst<1>(AbstractSpiDriver*, uint32_t, uint32_t*);
template void spi_read_burst<4>(AbstractSpiDriver*, uint32_t, uint32_t*);
template void spi_read_burst<8>(AbstractSpiDriver*, uint32_t, uint32_t*);
template void spi_read_burst<16>(AbstractSpiDriver*, uint32_t, uint32_t*);
template void spi_read_burst<32>(AbstractSpiDriver*, uint32_t, uint32_t*);
template void spi_write_burst<1>(AbstractSpiDriver*, uint32_t, const uint32_t*);
template void spi_write_burst<4>(AbstractSpiDriver*, uint32_t, const uint32_t*);
template void spi_write_burst<8>(AbstractSpiDriver*, uint32_t, const uint32_t*);
template void spi_write_burst<16>(AbstractSpiDriver*, uint32_t, const uint32_t*);
template void spi_write_burst<32>(AbstractSpiDriver*, uint32_t, const uint32_t*);

Kx400SpiDriver::Kx400SpiDriver(AbstractSpiDriver* spi, uint32_t visible_memory, uint32_t visible_memory_size)
    : spi_(spi), visible_memory_(visible_memory), visible_memory_size_(visible_memory_size) {
  // Released before init_spi_flash, which already runs transactions through this object's read and
  // write.
  spi_->chip_select(kChipSelectLine, false);
  kx400::init_spi_flash(this);
}

void Kx400SpiDriver::read(uint32_t address, void* buffer, size_t size) const {
  auto* bytes = static_cast<uint8_t*>(buffer);
  const size_t words = size / 4;
  const size_t tail = size % 4;
  uint32_t chunk[32];
  split_words(words, [&](const Burst& burst, size_t offset) {
    burst.read(spi_, static_cast<uint32_t>(address + offset), chunk);
    std::memcpy(bytes + offset, chunk, 4 * burst.words);
  });
  // Example: size 10 moves two single words, then reads the word at address + 8 and stores its
  // bits 0-7 and 8-15 in bytes 8 and 9.
  if (tail > 0) {
    uint32_t value = 0;
    spi_read_burst<1>(spi_, static_cast<uint32_t>(address + 4 * words), &value);
    for (size_t k = 0; k < tail; ++k) bytes[size - tail + k] = static_cast<uint8_t>(value >> (8 * k));
  }
}

void Kx400SpiDriver::write(uint32_t address, const void* buffer, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  const size_t words = size / 4;
  const size_t tail = size % 4;
  uint32_t chunk[32];
  split_words(words, [&](const Burst& burst, size_t offset) {
    std::memcpy(chunk, bytes + offset, 4 * burst.words);
    burst.write(spi_, static_cast<uint32_t>(address + offset), chunk);
  });
  if (tail > 0) {
    // The chip's bytes of this word beyond the tail become 0.
    uint32_t value = 0;
    for (size_t k = 0; k < tail; ++k) value |= uint32_t{bytes[size - tail + k]} << (8 * k);
    spi_write_burst<1>(spi_, static_cast<uint32_t>(address + 4 * words), &value);
  }
}

// spi_ is declared before spi_driver_, so it is already set when the embedded driver's constructor
// runs its flash set-up over spi_.get(); both visible memory values are 0.
Kx400HostSpiDriver::Kx400HostSpiDriver(std::unique_ptr<AbstractSpiDriver> spi)
    : spi_(std::move(spi)), spi_driver_(spi_.get(), 0, 0) {}

void Kx400HostSpiDriver::raw_read(uint32_t address, void* buffer, size_t size) const {
  spi_driver_.read(address, buffer, size);
}

void Kx400HostSpiDriver::raw_write(uint32_t address, const void* buffer, size_t size) {
  spi_driver_.write(address, buffer, size);
}

}  // namespace lumeq
