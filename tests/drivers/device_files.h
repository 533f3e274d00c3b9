// Ordinary temporary files standing in for board device files, and a second
// process that holds one of them locked.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "drivers/file_lock.h"

namespace lumeq {
namespace test {

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/lumeq_dev_XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("no temporary directory");
    root_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string path(const std::string& name) const { return (root_ / name).string(); }

  // A file of `size` bytes (sparse, all zero), with its directories.
  std::string make_file(const std::string& name, uint64_t size) const {
    const auto file = root_ / name;
    std::filesystem::create_directories(file.parent_path());
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) throw std::runtime_error("no file");
    ::close(fd);
    return file.string();
  }

 private:
  std::filesystem::path root_;
};

// Bytes of a file at a position, through pread/pwrite.
inline std::vector<uint8_t> file_bytes(const std::string& file, uint64_t at, size_t size) {
  std::vector<uint8_t> bytes(size);
  const int fd = ::open(file.c_str(), O_RDONLY);
  const ssize_t got = pread(fd, bytes.data(), size, static_cast<off_t>(at));
  ::close(fd);
  if (got != static_cast<ssize_t>(size)) throw std::runtime_error("short file");
  return bytes;
}

inline void put_file_bytes(const std::string& file, uint64_t at, const std::vector<uint8_t>& bytes) {
  const int fd = ::open(file.c_str(), O_RDWR);
  const ssize_t put = pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at));
  ::close(fd);
  if (put != static_cast<ssize_t>(bytes.size())) throw std::runtime_error("short file");
}

// One 32-bit word of a file at a position, in the host's byte order (that of
// the chips' registers).
inline uint32_t file_word(const std::string& file, uint64_t at) {
  const std::vector<uint8_t> bytes = file_bytes(file, at, 4);
  uint32_t value = 0;
  std::memcpy(&value, bytes.data(), 4);
  return value;
}

inline void put_file_word(const std::string& file, uint64_t at, uint32_t value) {
  std::vector<uint8_t> bytes(4);
  std::memcpy(bytes.data(), &value, 4);
  put_file_bytes(file, at, bytes);
}

// A child process holding an exclusive record lock on `file` until destroyed.
class ForeignLock {
 public:
  explicit ForeignLock(const std::string& file) {
    int ready[2];
    int release[2];
    if (pipe(ready) != 0 || pipe(release) != 0) throw std::runtime_error("no pipe");
    pid_ = fork();
    if (pid_ == 0) {
      ::close(release[1]);
      ::close(ready[0]);
      const int fd = ::open(file.c_str(), O_RDWR);
      const char status = (fd >= 0 && lock_exclusively(fd) == 0) ? 'y' : 'n';
      (void)!::write(ready[1], &status, 1);
      char ignored;
      (void)!::read(release[0], &ignored, 1);
      _exit(0);
    }
    release_fd_ = release[1];
    char status = 'n';
    (void)!::read(ready[0], &status, 1);
    ::close(ready[0]);
    ::close(ready[1]);
    ::close(release[0]);
    if (status != 'y') throw std::runtime_error("the child could not lock the file");
  }
  ~ForeignLock() {
    ::close(release_fd_);
    waitpid(pid_, nullptr, 0);
  }
  ForeignLock(const ForeignLock&) = delete;
  ForeignLock& operator=(const ForeignLock&) = delete;

 private:
  pid_t pid_ = -1;
  int release_fd_ = -1;
};

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv(name, value, 1);
  }
  ~ScopedEnv() {
    if (had_) {
      setenv(name_, old_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  bool had_ = false;
  std::string old_;
};

}  // namespace test
}  // namespace lumeq
