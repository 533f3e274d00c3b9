// An FPGA prototyping board served by the XDMA kernel driver: a 2 MiB register
// window mapped into the process and a pair of DMA channel device files for
// everything above it. The board operations report integer result codes.
#pragma once

#include <string>
#include <utility>

// Result codes of the board operations.
enum FpgaResult : int {
  FPGA_OK = 0,
  FPGA_NOT_OPEN = 1,
  FPGA_BAD_WINDOW = 2,
  FPGA_DMA_FAILURE = 3,
  FPGA_NO_WINDOW = 4,
  FPGA_CLOSE_FAILURE = 7,
};

// Transfer modes of read_data/write_data; any other mode does nothing.
enum FpgaMode : int { FPGA_MODE_DMA = 0, FPGA_MODE_WINDOW = 1 };

class FPGABoard {
 public:
  virtual ~FPGABoard() = default;
  virtual int open_device(unsigned card) = 0;
  virtual int close_device() = 0;
  virtual int write_data(void* src, unsigned size, unsigned address, int mode) = 0;
  virtual int read_data(void* dst, unsigned size, unsigned address, int mode) const = 0;
  virtual int wait_for_interrupt(unsigned) = 0;
  virtual int map_memory_registers(unsigned window, unsigned long base, unsigned size) = 0;
};

// Where the XDMA device files live: card N's channels are
// card_prefix + N + "/c2h0" and "/h2c0"; the register space is user_file.
struct XdmaFiles {
  std::string card_prefix = "/dev/xdma/card";
  std::string user_file = "/dev/xdma0_user";
};

class XilinxFPGA : public FPGABoard {
 public:
  XilinxFPGA() = default;
  explicit XilinxFPGA(XdmaFiles files) : files_(std::move(files)) {}
  XilinxFPGA(const XilinxFPGA&) = delete;
  XilinxFPGA& operator=(const XilinxFPGA&) = delete;
  ~XilinxFPGA() override;

  // Opens the channels of the next card: the count of boards opened since the
  // last request for card 0, not `card` itself.
  int open_device(unsigned card) override;
  int close_device() override;
  int write_data(void* src, unsigned size, unsigned address, int mode) override;
  int read_data(void* dst, unsigned size, unsigned address, int mode) const override;
  // Interrupts are not supported on this board.
  int wait_for_interrupt(unsigned) override { return FPGA_OK; }
  int initWinInterrupt() { return FPGA_OK; }
  // Maps `size` bytes of the register space; windows 0 and 1 only.
  int map_memory_registers(unsigned window, unsigned long base, unsigned size) override;

 private:
  // Null when [address, address + size) is not inside the mapped window.
  char* window_address(unsigned address, unsigned size) const;

  XdmaFiles files_;
  int c2h_fd = 0;
  int h2c_fd = 0;
  unsigned window_base = 0;
  char* window = nullptr;
  unsigned window_size_ = 0;
  bool opened = false;
};
