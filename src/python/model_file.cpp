#include "python/model_file.h"

#include <fcntl.h>
#include <snappy.h>
#include <sys/stat.h>

#include <stdexcept>
#include <string>

#include "python/file_io.h"
#include "python/file_replace.h"

namespace lumeq {
namespace python {
namespace {

const char kCorrupted[] = "Cannot uncompress corrupted serialization buffer";
const char kUnableToOpen[] = "Unable to open file for saving model: ";
const char kUnableToWrite[] = "Unable to write model file: ";

// A path with a NUL byte would name another file once passed to the system.
bool has_nul(const std::string& path) { return path.find('\0') != std::string::npos; }

// Where the raw block that starts at `data` ends: the varint length, then
// elements whose output lengths add up to exactly that length. Offsets of
// the copies are checked by the decompressor afterwards.
size_t block_end(const char* data, size_t size, size_t length) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(data);
  size_t pos = 0;
  while (pos < size && (bytes[pos] & 0x80)) {
    ++pos;
  }
  ++pos;  // the last byte of the varint
  uint64_t produced = 0;
  while (produced < length) {
    if (pos >= size) {
      throw std::invalid_argument(kCorrupted);
    }
    const uint8_t tag = bytes[pos++];
    uint64_t element_length = 0;
    uint64_t extra = 0;
    switch (tag & 3) {
      case 0: {  // literal
        const unsigned n = tag >> 2;
        if (n < 60) {
          element_length = n + 1u;
        } else {
          const unsigned count = n - 59;
          if (size - pos < count) {
            throw std::invalid_argument(kCorrupted);
          }
          uint64_t value = 0;
          for (unsigned i = 0; i < count; ++i) {
            value |= uint64_t{bytes[pos + i]} << (8 * i);
          }
          pos += count;
          element_length = value + 1;
        }
        extra = element_length;
        break;
      }
      case 1: element_length = 4 + ((tag >> 2) & 7); extra = 1; break;
      case 2: element_length = (tag >> 2) + 1u; extra = 2; break;
      default: element_length = (tag >> 2) + 1u; extra = 4; break;
    }
    if (size - pos < extra) {
      throw std::invalid_argument(kCorrupted);
    }
    pos += extra;
    produced += element_length;
  }
  if (produced != length) {
    throw std::invalid_argument(kCorrupted);
  }
  return pos;
}

}  // namespace

void save_model_file(const std::string& path, const std::vector<uint8_t>& buffer) {
  if (path.empty() || has_nul(path)) {
    throw std::invalid_argument(kUnableToOpen + path);
  }
  std::string compressed(snappy::MaxCompressedLength(buffer.size()), '\0');
  size_t compressed_size = 0;
  snappy::RawCompress(reinterpret_cast<const char*>(buffer.data()), buffer.size(), &compressed[0], &compressed_size);
  try {
    write_file(path, compressed.data(), compressed_size);
  } catch (const FileNotWritable&) {
    throw std::invalid_argument(kUnableToOpen + path);
  } catch (const FileWriteFailed&) {
    throw std::runtime_error(kUnableToWrite + path);
  } catch (const FileLocked&) {
    throw std::runtime_error(kUnableToWrite + path + " (locked by another process)");
  }
}

std::vector<char> load_model_file(const std::string& path) {
  // Opened without waiting, so a FIFO with no writer is refused below rather
  // than blocking the caller for good.
  FileDescriptor file(has_nul(path) ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat info;
  if (file.get() < 0 || ::fstat(file.get(), &info) != 0 || S_ISDIR(info.st_mode)) {
    throw std::runtime_error("File not found.");
  }
  if (!S_ISREG(info.st_mode) || info.st_size <= 0) {
    throw std::runtime_error("File is empty.");
  }
  std::vector<char> content(static_cast<size_t>(info.st_size));
  if (!set_blocking(file.get()) || !transfer_all(::read, file.get(), content.data(), content.size())) {
    throw std::runtime_error("Unable to read model file: " + path);
  }
  file.close();
  return uncompress_block(content.data(), content.size());
}

std::vector<char> uncompress_block(const char* data, size_t size) {
  size_t length = 0;
  if (!snappy::GetUncompressedLength(data, size, &length)) {
    throw std::invalid_argument(kCorrupted);
  }
  const size_t end = block_end(data, size, length);
  std::vector<char> output(length);
  if (!snappy::RawUncompress(data, end, output.data())) {
    throw std::invalid_argument(kCorrupted);
  }
  return output;
}

}  // namespace python
}  // namespace lumeq
