// Running a slow call (a file written, a wait for another thread) without
// the interpreter lock, so that the other Python threads run meanwhile.
#pragma once

#include <Python.h>
#include <cxxabi.h>

#include <exception>
#include <utility>

namespace lumeq {
namespace python {

// Runs `work` with the interpreter lock let go, and takes it back after,
// whatever `work` ended in, then passes its exception on.
//
// The lock is taken back in plain code, never in a destructor: while the
// program ends, the interpreter ends a thread that asks for the lock by
// unwinding it (pthread_exit), and that unwinding must pass through frames
// that may throw, or the C++ runtime aborts the whole process instead of
// letting it end with its own status. What `work` left behind (descriptors,
// temporaries) is cleaned up by the destructors that unwinding runs.
template <typename Work>
void without_interpreter(Work&& work) {
  PyThreadState* const thread = PyEval_SaveThread();
  std::exception_ptr failure;
  try {
    std::forward<Work>(work)();
  } catch (abi::__forced_unwind&) {
    throw;  // the thread is being cancelled: it ends here, without the lock
  } catch (...) {
    failure = std::current_exception();
  }
  PyEval_RestoreThread(thread);
  if (failure) {
    std::rethrow_exception(failure);
  }
}

}  // namespace python
}  // namespace lumeq
