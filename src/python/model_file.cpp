#include "python/model_file.h"

#include <fcntl.h>
#include <snappy.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <stdexcept>

namespace lumeq {
namespace python {
namespace {

const char kCorrupted[] = "Cannot uncompress corrupted serialization buffer";

// Closes a descriptor it owns unless released.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  int get() const { return fd_; }
  // Closes now; false when the close reports an error.
  bool close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

// Repeats `io` (read or write) until all `size` bytes went through; false on
// an error or an early end of file.
template <typename Io, typename Byte>
bool transfer_all(Io io, int fd, Byte* data, size_t size) {
  while (size > 0) {
    const ssize_t done = io(fd, data, size);
    if (done < 0 && errno == EINTR) {
      continue;
    }
    if (done <= 0) {
      return false;
    }
    data += done;
    size -= static_cast<size_t>(done);
  }
  return true;
}

// A path with a NUL byte would name another file once passed to the system.
bool has_nul(const std::string& path) { return path.find('\0') != std::string::npos; }

// A new file beside `path`, created exclusively with the default permissions
// (or those of the file it will replace).
int create_temporary(const std::string& path, std::string* temporary) {
  static std::atomic<unsigned> counter{0};
  struct stat existing;
  const bool replaces = ::stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);
  for (int attempt = 0; attempt < 100; ++attempt) {
    *temporary = path + ".tmp" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
    const int fd = ::open(temporary->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      if (replaces) {
        ::fchmod(fd, existing.st_mode & 07777);
      }
      return fd;
    }
    if (errno != EEXIST) {
      break;
    }
  }
  return -1;
}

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
  std::string compressed(snappy::MaxCompressedLength(buffer.size()), '\0');
  size_t compressed_size = 0;
  snappy::RawCompress(reinterpret_cast<const char*>(buffer.data()), buffer.size(), &compressed[0], &compressed_size);

  std::string temporary;
  FileDescriptor file(has_nul(path) ? -1 : create_temporary(path, &temporary));
  if (file.get() < 0) {
    throw std::invalid_argument("Unable to open file for saving model: " + path);
  }
  const bool written =
      transfer_all(::write, file.get(), compressed.data(), compressed_size) && ::fsync(file.get()) == 0;
  if (!file.close() || !written || std::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    throw std::runtime_error("Unable to write model file: " + path);
  }
}

std::vector<char> load_model_file(const std::string& path) {
  FileDescriptor file(has_nul(path) ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat info;
  if (file.get() < 0 || ::fstat(file.get(), &info) != 0 || S_ISDIR(info.st_mode)) {
    throw std::runtime_error("File not found.");
  }
  if (!S_ISREG(info.st_mode) || info.st_size <= 0) {
    throw std::runtime_error("File is empty.");
  }
  std::vector<char> content(static_cast<size_t>(info.st_size));
  if (!transfer_all(::read, file.get(), content.data(), content.size())) {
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
