#include "python/model_file.h"

#include <fcntl.h>
#include <snappy.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace lumeq {
namespace python {
namespace {

const char kCorrupted[] = "Cannot uncompress corrupted serialization buffer";
const char kUnableToOpen[] = "Unable to open file for saving model: ";
const char kUnableToWrite[] = "Unable to write model file: ";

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

// The file `path` names once the symbolic links it ends in are followed, so
// that a save updates a link's target instead of replacing the link. A loop
// of links is left to the open to refuse.
std::string follow_links(std::string path) {
  for (int hop = 0; hop < 40; ++hop) {
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
      return path;
    }
    std::string target(static_cast<size_t>(info.st_size > 0 ? info.st_size : PATH_MAX) + 1, '\0');
    const ssize_t length = ::readlink(path.c_str(), &target[0], target.size());
    if (length < 0 || static_cast<size_t>(length) >= target.size()) {
      return path;
    }
    target.resize(static_cast<size_t>(length));
    const size_t slash = path.rfind('/');
    path = target[0] == '/' || slash == std::string::npos ? target : path.substr(0, slash + 1) + target;
  }
  return path;
}

std::string folder_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Clears O_NONBLOCK, which the opens below take only so that a FIFO without
// a peer is refused at once rather than waited on; false on failure.
bool set_blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

// Replacing the file by a renamed new one loses nothing only for a regular
// file with no other name, in a folder this process may write.
bool may_replace(const std::string& path, const struct stat& existing) {
  return S_ISREG(existing.st_mode) && existing.st_nlink == 1 &&
         ::faccessat(AT_FDCWD, folder_of(path).c_str(), W_OK, AT_EACCESS) == 0;
}

// A new file in the folder of `path`, created exclusively; -1 when none can
// be made. Its name is short and of bounded length whatever the target is
// called, so a target whose name nears the file-name limit still gets one.
int create_temporary(const std::string& path, std::string* temporary) {
  static std::atomic<unsigned> counter{0};
  const std::string folder = path.substr(0, path.rfind('/') + 1);  // empty for a bare name
  for (int attempt = 0; attempt < 100; ++attempt) {
    char name[32];
    std::snprintf(name, sizeof name, ".fbz%08x%08x.tmp", static_cast<unsigned>(::getpid()), counter++);
    *temporary = folder + name;
    const int fd = ::open(temporary->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) {
      return fd;
    }
  }
  return -1;
}

// Gives the new file the owner and the permission bits of `existing`; false
// when this process may not, a rename would then change them.
bool take_owner_and_mode(int fd, const struct stat& existing) {
  struct stat created;
  // The owner first: changing it clears set-user-ID bits that fchmod sets.
  return ::fstat(fd, &created) == 0 &&
         ((created.st_uid == existing.st_uid && created.st_gid == existing.st_gid) ||
          ::fchown(fd, existing.st_uid, existing.st_gid) == 0) &&
         ::fchmod(fd, existing.st_mode & 07777) == 0;
}

// Writes beside `path` and renames over it once complete, so that a failed
// save leaves an existing file whole and creates no new one. A temporary
// that cannot be made (no free inode, say) fails the save: writing the file
// in place instead would destroy it when the write then fails. False only
// when the new file could not be given the owner and mode of `existing`.
bool replace_file(const std::string& path, const std::string& shown, const struct stat* existing, const char* data,
                  size_t size) {
  std::string temporary;
  FileDescriptor file(create_temporary(path, &temporary));
  if (file.get() < 0) {
    if (existing == nullptr) {
      throw std::invalid_argument(kUnableToOpen + shown);
    }
    throw std::runtime_error(kUnableToWrite + shown);
  }
  if (existing != nullptr && !take_owner_and_mode(file.get(), *existing)) {
    file.close();
    ::unlink(temporary.c_str());
    return false;
  }
  const bool written = transfer_all(::write, file.get(), data, size) && ::fsync(file.get()) == 0;
  if (!file.close() || !written || std::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    throw std::runtime_error(kUnableToWrite + shown);
  }
  // The rename itself survives a crash once the folder is on disk.
  FileDescriptor folder(::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() >= 0) {
    ::fsync(folder.get());
  }
  return true;
}

// Truncates and writes the open file itself: the only way to keep what a
// rename would lose (a device node or FIFO, other hard links, a read-only
// folder, an owner this process cannot give a new file).
void write_in_place(FileDescriptor& file, const struct stat& existing, const std::string& shown, const char* data,
                    size_t size) {
  const bool written = set_blocking(file.get()) && (!S_ISREG(existing.st_mode) || ::ftruncate(file.get(), 0) == 0) &&
                       transfer_all(::write, file.get(), data, size);
  if (!file.close() || !written) {
    throw std::runtime_error(kUnableToWrite + shown);
  }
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
  if (path.empty() || has_nul(path)) {
    throw std::invalid_argument(kUnableToOpen + path);
  }
  std::string compressed(snappy::MaxCompressedLength(buffer.size()), '\0');
  size_t compressed_size = 0;
  snappy::RawCompress(reinterpret_cast<const char*>(buffer.data()), buffer.size(), &compressed[0], &compressed_size);

  const std::string target = follow_links(path);
  // An existing file is opened for writing, not truncated, before anything
  // is written: one this process may not write (made read-only, say) is
  // refused rather than replaced through its folder.
  FileDescriptor file(::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat existing;
  if (file.get() < 0 && errno == ENOENT) {
    replace_file(target, path, nullptr, compressed.data(), compressed_size);
    return;
  }
  if (file.get() < 0 || ::fstat(file.get(), &existing) != 0) {
    throw std::invalid_argument(kUnableToOpen + path);
  }
  if (may_replace(target, existing) && replace_file(target, path, &existing, compressed.data(), compressed_size)) {
    return;
  }
  write_in_place(file, existing, path, compressed.data(), compressed_size);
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
