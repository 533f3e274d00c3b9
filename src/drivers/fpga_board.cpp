/*
 * Drives an XDMA board through three device files: the card's c2h0 and h2c0 channels carry DMA
 * reads and writes at a seek offset, and the user file is mapped into memory as the register
 * window. open_device must succeed before any other call. map_memory_registers then sets the
 * window that WINDOW-mode transfers copy through with memcpy. close_device, also run by the
 * destructor, unmaps the window and closes both channels.
 */
#include "drivers/fpga_board.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstring>

#include "drivers/file_lock.h"

namespace {

// Boards opened with success since the last request for card 0.
int fpga_count_ = 0;

}  // namespace

char* XilinxFPGA::window_address(unsigned address, unsigned size) const {
  if (address < window_base) return nullptr;
  const uint64_t offset = address - window_base;
  // The sum is 64-bit, so it cannot wrap. Example with window_base 0 and size 0x200000: address
  // 0x1FFFFC with size 4 reaches exactly 0x200000 and is accepted, while size 8 is refused.
  if (offset + size > window_size_) return nullptr;
  return window + offset;
}

XilinxFPGA::~XilinxFPGA() {
  if (opened) close_device();
}

int XilinxFPGA::open_device(unsigned card) {
  // Example: after two successful opens, a request for card 5 opens card_prefix followed by 2; a
  // failed open leaves the count unchanged.
  if (card == 0) fpga_count_ = 0;
  const std::string dir = files_.card_prefix + std::to_string(fpga_count_);
  const int c2h = ::open((dir + "/c2h0").c_str(), O_RDWR | O_NONBLOCK);
  if (c2h < 0) return FPGA_NOT_OPEN;
  // The lock is taken on c2h before h2c is opened, so a board held by another process is refused
  // without opening its h2c channel.
  if (lumeq::lock_exclusively(c2h) != 0) {
    fprintf(stderr, "ERROR (file lock): %d\n", errno);
    ::close(c2h);
    return FPGA_NOT_OPEN;
  }
  const int h2c = ::open((dir + "/h2c0").c_str(), O_RDWR);
  if (h2c < 0) {
    ::close(c2h);
    return FPGA_NOT_OPEN;
  }
  c2h_fd = c2h;
  h2c_fd = h2c;
  ++fpga_count_;
  opened = true;
  return FPGA_OK;
}

int XilinxFPGA::map_memory_registers(unsigned window_index, unsigned long base, unsigned size) {
  if (!opened) return FPGA_NOT_OPEN;
  if (window_index > 1) return FPGA_BAD_WINDOW;
  const int fd = ::open(files_.user_file.c_str(), O_RDWR | O_SYNC);
  if (fd < 0) return FPGA_BAD_WINDOW;
  void* mapping = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  // The mapping outlives the descriptor.
  ::close(fd);
  if (mapping == MAP_FAILED) return FPGA_BAD_WINDOW;
  // The previous mapping is released only after the new one succeeds, so a failed remap keeps the
  // old window usable.
  if (window != nullptr) munmap(window - window_base, window_size_);
  window_size_ = size;
  window_base = static_cast<unsigned>(base);
  window = static_cast<char*>(mapping) + base;
  return FPGA_OK;
}

int XilinxFPGA::read_data(void* dst, unsigned size, unsigned address, int mode) const {
  if (!opened) return FPGA_NOT_OPEN;
  if (mode == FPGA_MODE_WINDOW) {
    char* target = window == nullptr ? nullptr : window_address(address, size);
    if (target == nullptr) return FPGA_NO_WINDOW;
    std::memcpy(dst, target, size);
    return FPGA_OK;
  }
  if (mode != FPGA_MODE_DMA) return FPGA_OK;
  // The device file offset is the board address of the DMA transfer.
  if (lseek(c2h_fd, address, SEEK_SET) < 0) {
    printf("XilinxFPGA:: ERROR (read): %d\n", errno);
    return FPGA_DMA_FAILURE;
  }
  const ssize_t moved = ::read(c2h_fd, dst, size);
  if (moved < 0) {
    printf("ERROR (read from dma): %d\n", errno);
    return FPGA_DMA_FAILURE;
  }
  // A short transfer would leave part of the caller's buffer unfilled.
  return moved == static_cast<ssize_t>(size) ? FPGA_OK : FPGA_DMA_FAILURE;
}

int XilinxFPGA::write_data(void* src, unsigned size, unsigned address, int mode) {
  if (!opened) return FPGA_NOT_OPEN;
  if (mode == FPGA_MODE_WINDOW) {
    char* target = window == nullptr ? nullptr : window_address(address, size);
    if (target == nullptr) return FPGA_NO_WINDOW;
    std::memcpy(target, src, size);
    return FPGA_OK;
  }
  if (mode != FPGA_MODE_DMA) return FPGA_OK;
  if (lseek(h2c_fd, address, SEEK_SET) < 0) return FPGA_DMA_FAILURE;
  const ssize_t moved = ::write(h2c_fd, src, size);
  return moved == static_cast<ssize_t>(size) ? FPGA_OK : FPGA_DMA_FAILURE;
}

int XilinxFPGA::close_device() {
  if (!opened) return FPGA_CLOSE_FAILURE;
  opened = false;
  // opened is cleared first, so a second close returns FPGA_CLOSE_FAILURE rather than closing the
  // descriptors again.
  if (c2h_fd == 0 || h2c_fd == 0) return FPGA_CLOSE_FAILURE;
  if (window != nullptr) {
    char* start = window - window_base;
    window = nullptr;
    if (munmap(start, window_size_) != 0) return FPGA_CLOSE_FAILURE;
  }
  const int c2h = c2h_fd;
  const int h2c = h2c_fd;
  c2h_fd = h2c_fd = 0;
  if (c2h > 0 && ::close(c2h) != 0) return FPGA_CLOSE_FAILURE;
  if (h2c > 0 && ::close(h2c) != 0) return FPGA_CLOSE_FAILURE;
  return FPGA_OK;
}
