// The binary command protocol of the board firmware over its serial link:
// framed read and write commands on the chip's address space, and bringing
// the firmware from its console to binary mode.
//
// Request: 0xAA, big-endian frame length (16 + data bytes), the 16-byte
// little-endian header {command, sequence, address, length}, the data, and
// one 0x00 byte after data whose length is a multiple of 1024. Answer:
// anything up to 0xAB is skipped, then the frame length, the header and, for
// a read, the data.
//
// Results are the byte count or a negative code, each failure printed on
// standard output: -1 length mismatch, -2 short answer, -3 no answer,
// -4 short write. Whole commands are serialised by one process-wide mutex,
// so several threads may share a port.
#pragma once

#include <cstdint>
#include <memory>

#include "drivers/serial_linux.h"

extern "C" {

int64_t bincmd_read(const SerialPort& port, unsigned address, uint8_t* data, unsigned len);
int64_t bincmd_write(const SerialPort& port, unsigned address, const uint8_t* data, unsigned len);
// Sends "bin\n\r" to the console: 0, or -4 when it could not be written.
int bincmd_bin(const SerialPort& port);
// Opens the board's tty and leaves the firmware at its console prompt; null
// when there is no board or it does not answer its probe in time.
std::unique_ptr<SerialPort> bincmd_init();
}

// The same, looking for the board under `paths`.
std::unique_ptr<SerialPort> bincmd_init(const lumeq::UsbPaths& paths);
