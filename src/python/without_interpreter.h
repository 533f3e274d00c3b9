// Running a slow call (a file written, a wait for another thread) without
// the interpreter lock, so that the other Python threads run meanwhile.
#pragma once

#include <Python.h>
#include <cxxabi.h>

#include <exception>
#include <utility>

namespace lumeq {
namespace python {

// The thread state that without_interpreter let go on this thread while its
// work runs; null outside it.
inline thread_local PyThreadState* released_thread = nullptr;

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
  PyThreadState* const outer = released_thread;  // a signal handler's save runs inside another
  PyThreadState* const thread = PyEval_SaveThread();
  released_thread = thread;
  std::exception_ptr failure;
  try {
    std::forward<Work>(work)();
  } catch (abi::__forced_unwind&) {
    throw;  // the thread is being cancelled: it ends here, without the lock
  } catch (...) {
    failure = std::current_exception();
  }
  released_thread = outer;
  PyEval_RestoreThread(thread);
  if (failure) {
    std::rethrow_exception(failure);
  }
}

// Thrown by answer_signals where a signal handler raised: the Python
// exception is pending on the thread, to be fetched (py::error_already_set)
// once the work is unwound and the interpreter lock taken back.
struct SignalHandlerRaised {};

// Called by the work of without_interpreter while it waits: takes the
// interpreter lock back for a moment and runs the Python handlers of the
// signals that arrived meanwhile, as a system call that a signal cuts short
// gives them their turn (PEP 475). Python runs them in the main thread
// only; in any other this only lets the lock go by. Throws
// SignalHandlerRaised where a handler raised (KeyboardInterrupt,
// SystemExit), to stop the work. The lock is taken back with the thread's
// own state, as without_interpreter takes it, so that once the program is
// ending the interpreter ends the thread there, rather than through the
// thread-state registry, which the interpreter's end has torn down.
inline void answer_signals() {
  PyThreadState* const thread = released_thread;
  if (thread == nullptr) {
    return;
  }
  PyEval_RestoreThread(thread);
  const bool raised = PyErr_CheckSignals() != 0;
  released_thread = PyEval_SaveThread();
  if (raised) {
    throw SignalHandlerRaised();
  }
}

}  // namespace python
}  // namespace lumeq
