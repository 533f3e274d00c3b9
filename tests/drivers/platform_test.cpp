/*
 * Tests the platform helpers: the exclusive file lock, dynamic library loading and the millisecond
 * time helpers. The lock test forks a child to show that the lock keeps out other processes and
 * that the child learns which process holds it.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "drivers/dl_handle.h"
#include "drivers/file_lock.h"
#include "model/helpers.h"

namespace lumeq {
namespace {

TEST(FileLock, ExclusivePerProcess) {
  errno = 0;
  // An invalid descriptor fails with -1 and sets errno to EINVAL.
  EXPECT_EQ(lock_exclusively(-1), -1);
  EXPECT_EQ(errno, EINVAL);

  const std::string path = ::testing::TempDir() + "lumeq_lock_test";
  const int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(lock_exclusively(fd), 0);
  EXPECT_EQ(lock_exclusively(fd), 0) << "record locks belong to the process";

  // Another process asking for the file learns who holds it.
  int result_pipe[2];
  ASSERT_EQ(pipe(result_pipe), 0);
  // The child opens its own descriptor and sends its lock result back through the pipe; the parent
  // expects its own pid there.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int child_fd = open(path.c_str(), O_RDWR);
    const int result = lock_exclusively(child_fd);
    (void)!write(result_pipe[1], &result, sizeof(result));
    // _exit ends the child without running the test framework's exit handlers in the forked copy.
    _exit(0);
  }
  int result = 0;
  ASSERT_EQ(read(result_pipe[0], &result, sizeof(result)), static_cast<ssize_t>(sizeof(result)));
  waitpid(child, nullptr, 0);
  EXPECT_EQ(result, getpid());
  close(result_pipe[0]);
  close(result_pipe[1]);
  close(fd);
  unlink(path.c_str());
}

TEST(DlHandle, LoadsLibrariesAndFindsSymbols) {
  DlHandle libm("libm.so.6");
  EXPECT_NE(libm.sym("cos"), nullptr);
  // A missing symbol gives nullptr, while a missing library throws.
  EXPECT_EQ(libm.sym("no_such_symbol_in_libm"), nullptr);
  EXPECT_THROW(DlHandle("liblumeq_no_such_library.so"), DlHandleError);
}

// Only lower bounds on times: a loaded machine may stretch any sleep.
TEST(TimeHelpers, SleepAndMonotonicClock) {
  const int64_t start = time_ms();
  msleep(0);
  msleep(20);
  const int64_t after = time_ms();
  EXPECT_GE(after - start, 20);
  EXPECT_GE(time_ms(), after);
}

}  // namespace
}  // namespace lumeq
