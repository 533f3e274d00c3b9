/*
 * Reaches a Kx400 chip through its device file. The constructor locks the file and maps a 1 MiB
 * register window. Unless NO_EXTMEM is set, it also maps the largest external-memory window that
 * will map, from 32 MiB down to 2 MiB, then sets up the SPI flash controller and the PCIe enable
 * bit. raw_read and raw_write move aligned 32-bit words through the register window and copy bytes
 * through the external window; any other range uses pread or pwrite at offset = address. release
 * unmaps and closes everything and may run more than once.
 */
#include "drivers/kx400_pcie_driver.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "device/hardware_device.h"
#include "drivers/file_lock.h"
#include "drivers/transfer_error.h"
#include "drivers/register_access.h"

namespace lumeq {

int SpiFlashController::get_id() const {
  // Always throws.
  throw std::runtime_error("get_id function is not yet implemented");
}

namespace {

constexpr uint32_t kRegisterBase = 0xFCC00000;
constexpr uint32_t kRegisterBytes = 0x100000;
constexpr uint32_t kExternalBase = 0xC0000000;
// map_external_memory tries these largest first.
constexpr uint32_t kExternalSizes[] = {0x2000000, 0x1000000, 0x800000, 0x400000, 0x200000};
// The scratch address used when no external memory is mapped.
constexpr uint32_t kOnChipScratch = 0x20000100;
constexpr uint32_t kPcieEnable = 0xFCE01000;

// Gives, for example, "unexpected transfer length at address: fcc00000", then on the next line
// "Got 2  expected 4".
[[noreturn]] void throw_bad_length_message(uint32_t address, ssize_t moved, size_t size) {
  std::ostringstream text;
  text << "unexpected transfer length at address: " << std::hex << address << std::dec << "\nGot "
       << moved << "  expected " << size;
  throw std::runtime_error(text.str());
}

void check_transfer(ssize_t moved, const char* failure, uint32_t address, size_t size) {
  if (moved < 0) throw_errno_message(failure, address, size);
  if (static_cast<size_t>(moved) != size) throw_bad_length_message(address, moved, size);
}

// The register window moves whole, aligned 32-bit words only: a partial
// word would be dropped silently and an unaligned one is not a register.
void check_register_access(const char* direction, uint32_t address, size_t size) {
  // Six bytes at 0xFCC00000 are refused, and so are four bytes at 0xFCC00002.
  if (size % 4 != 0 || address % 4 != 0) {
    throw std::runtime_error(std::string("Unsupported register ") + direction + " of size " +
                             std::to_string(size) + ". Registers operations must be 32bits aligned.");
  }
}

bool inside(uint32_t address, size_t size, uint32_t base, uint32_t bytes) {
  // The sum is taken in 64 bits so a range ending past 4 GiB is rejected rather than wrapped:
  // 0xFFFFFFF0 plus 0x20 gives 0x100000010.
  return address >= base && uint64_t{address} + size <= uint64_t{base} + bytes;
}

}  // namespace

namespace kx400 {

void init_spi_flash(HardwareDriver* driver) {
  constexpr uint32_t kSocControl = 0xFCE00018;
  constexpr uint32_t kFlash = 0xFCF20000;
  // Read-modify-write: bit 16 of the control register is cleared, bit 21 set and the other bits
  // kept.
  const uint32_t control = read_reg(*driver, kSocControl);
  write_reg(*driver, kSocControl, (control & ~0x10000u) | 0x200000u);
  const struct {
    uint32_t offset;
    uint32_t value;
  } steps[] = {{0x08, 0}, {0x00, 0x8080001F}, {0x10, 1}, {0x14, 4},
               {0xF4, 0x00105219}, {0xF8, 0}, {0x100, 0xEB}, {0x08, 1}};
  // The writes go out in the listed order, with offset 0x08 written first as 0 and last as 1.
  for (const auto& step : steps) write_reg(*driver, kFlash + step.offset, step.value);
}

}  // namespace kx400

// A window the file cannot back is not mapped: an ordinary file shorter
// than the window would map, then fault (SIGBUS) at the first access.
uint8_t* Kx400PcieDriver::map_window(int fd, uint32_t offset, uint32_t size) {
  struct stat status {};
  // Only regular files are size-checked, and device files are mapped directly. A failed fstat or
  // mmap gives null.
  if (fstat(fd, &status) != 0) return nullptr;
  if (S_ISREG(status.st_mode) && static_cast<uint64_t>(status.st_size) < uint64_t{offset} + size) return nullptr;
  void* mapping = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(offset));
  return mapping == MAP_FAILED ? nullptr : static_cast<uint8_t*>(mapping);
}

Kx400PcieDriver::Kx400PcieDriver(int index, const std::string& prefix, WindowMapper map)
    : spi_flash_(std::make_shared<SpiFlashController>()) {
  if (std::getenv("NO_PCI") != nullptr) {
    puts("PCIe driver disabled");
    fflush(stdout);
    throw DriverNotAvailable();
  }
  fd_ = ::open((prefix + std::to_string(index)).c_str(), O_RDWR);
  if (fd_ < 0) throw DriverNotAvailable();
  if (lock_exclusively(fd_) != 0) {
    printf("ERROR (file lock): %d\n", errno);
    fflush(stdout);
    // A constructor that throws runs no destructor, so each failure path calls release itself.
    release();
    throw DriverNotAvailable();
  }
  // The register window is required; the external window is optional.
  registers_ = map(fd_, kRegisterBase, kRegisterBytes);
  if (registers_ == nullptr) {
    release();
    throw DriverNotAvailable();
  }
  try {
    if (std::getenv("NO_EXTMEM") == nullptr) map_external_memory(map);
    desc_ = "PCIe/KX400/";
    // With a 32 MiB window and index 0 this gives "PCIe/KX400/32MB/0"; without the window it gives
    // "PCIe/KX400/0".
    if (external_memory_ != nullptr) desc_ += std::to_string(external_memory_size_ >> 20) + "MB/";
    desc_ += std::to_string(index);
    // These steps read and write through this driver, so registers_ must already be mapped. Any
    // failure releases the mappings and the file before the exception is rethrown.
    hw_version_ = read_hw_version(*this);
    kx400::init_spi_flash(this);
    write_reg(*this, kPcieEnable, read_reg(*this, kPcieEnable) | 1u);
  } catch (...) {
    release();
    throw;
  }
}

Kx400PcieDriver::~Kx400PcieDriver() {
  release();
}

void Kx400PcieDriver::map_external_memory(const WindowMapper& map) {
  for (uint32_t size : kExternalSizes) {
    // The first size that maps is kept. If none maps, external_memory_ stays null and every access
    // outside the register window goes through pread or pwrite.
    external_memory_ = map(fd_, kExternalBase, size);
    if (external_memory_ != nullptr) {
      external_memory_size_ = size;
      return;
    }
  }
}

void Kx400PcieDriver::release() {
  if (registers_ != nullptr) munmap(registers_, kRegisterBytes);
  if (external_memory_ != nullptr) munmap(external_memory_, external_memory_size_);
  // The nulls and the -1 make a repeated call to release do nothing.
  registers_ = external_memory_ = nullptr;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

uint32_t Kx400PcieDriver::scratch_memory() const {
  // External memory serves as scratch whenever it is mapped.
  return external_memory_ != nullptr ? kExternalBase : kOnChipScratch;
}

uint8_t* Kx400PcieDriver::window_bytes(uint32_t address, size_t size) const {
  // A range counts only when it lies wholly inside one window. A range that crosses a window edge
  // gets null and goes through the file.
  if (inside(address, size, kRegisterBase, kRegisterBytes)) return registers_ + (address - kRegisterBase);
  if (external_memory_ != nullptr && inside(address, size, kExternalBase, external_memory_size_)) {
    return external_memory_ + (address - kExternalBase);
  }
  return nullptr;
}

void Kx400PcieDriver::raw_read(uint32_t address, void* buffer, size_t size) const {
  // The register window is tested before the byte-copy path, so memcpy never touches the register
  // window.
  if (inside(address, size, kRegisterBase, kRegisterBytes)) {
    check_register_access("read", address, size);
    // Registers are read as whole 32-bit words, in ascending order.
    const auto* words = reinterpret_cast<const volatile uint32_t*>(window_bytes(address, size));
    auto* out = static_cast<uint8_t*>(buffer);
    for (size_t i = 0; i < size / 4; ++i) {
      const uint32_t word = words[i];
      std::memcpy(out + 4 * i, &word, 4);
    }
    return;
  }
  if (uint8_t* bytes = window_bytes(address, size)) {
    std::memcpy(buffer, bytes, size);
    return;
  }
  // Neither window covers the range, so the chip address is used as the file offset.
  check_transfer(pread(fd_, buffer, size, static_cast<off_t>(address)), "Error reading at 0x", address, size);
}

void Kx400PcieDriver::raw_write(uint32_t address, const void* buffer, size_t size) {
  if (inside(address, size, kRegisterBase, kRegisterBytes)) {
    check_register_access("write", address, size);
    auto* words = reinterpret_cast<volatile uint32_t*>(window_bytes(address, size));
    const auto* in = static_cast<const uint8_t*>(buffer);
    for (size_t i = 0; i < size / 4; ++i) {
      uint32_t word;
      std::memcpy(&word, in + 4 * i, 4);
      // Each word is stored with one volatile 32-bit write. memcpy keeps the caller's buffer free
      // of any alignment requirement.
      words[i] = word;
    }
    return;
  }
  if (uint8_t* bytes = window_bytes(address, size)) {
    std::memcpy(bytes, buffer, size);
    return;
  }
  check_transfer(pwrite(fd_, buffer, size, static_cast<off_t>(address)), "Error writing  at 0x", address,
                 size);
}

}  // namespace lumeq
