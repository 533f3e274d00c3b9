// The board firmware on the far side of a pseudo-terminal: a text console
// (echo, prompt "lumeq> ", "bin" switches to binary mode) and the binary
// command protocol, serving reads and writes from a BlockDevice. Runs in a
// thread of its own until destroyed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "drivers/hardware_driver.h"

namespace lumeq {
namespace test {

class FakeFirmware {
 public:
  // How the firmware misbehaves.
  struct Behaviour {
    bool silent = false;          // sends nothing at all
    bool answer = true;           // binary mode: answers commands
    std::string noise;            // sent before every answer
    int32_t frame_skew = 0;       // added to an answer's frame length
    int32_t header_skew = 0;      // added to an answer header's length
    uint32_t missing_bytes = 0;   // read data left out of an answer
  };

  struct Request {
    uint32_t command, sequence, address, length;
    size_t data_bytes;
  };

  explicit FakeFirmware(BlockDevice& backend, bool binary_mode = false);
  ~FakeFirmware();

  // The terminal a host opens.
  const std::string& tty_path() const { return tty_path_; }

  void set_behaviour(const Behaviour& behaviour);
  bool binary_mode() const { return binary_; }
  // Every byte the host sent since the last clear.
  std::vector<uint8_t> received() const;
  // Waits until `count` bytes have been received; false after a minute
  // without them, which only a failing test meets, however busy the machine.
  bool wait_received(size_t count) const;
  std::vector<Request> requests() const;
  void clear();

 private:
  void serve();
  void process();
  bool process_frame(const Behaviour& behaviour);
  void console_byte(uint8_t byte, const Behaviour& behaviour);
  void send(const std::vector<uint8_t>& bytes);
  void answer(const Behaviour& behaviour, const Request& request, const std::vector<uint8_t>& data);

  BlockDevice& backend_;
  int master_ = -1;
  int slave_ = -1;
  std::string tty_path_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> binary_;
  mutable std::mutex mutex_;
  mutable std::condition_variable received_changed_;
  Behaviour behaviour_;
  std::vector<uint8_t> received_;
  std::vector<Request> requests_;
  std::vector<uint8_t> pending_;  // serving thread only
  std::string line_;              // serving thread only
  std::thread thread_;
};

}  // namespace test
}  // namespace lumeq
