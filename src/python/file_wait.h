// The pauses of a save's waits: for a lease holder to give way, for another
// program's lock, for a rename in progress, between looks at a path that
// keeps changing. Each pause ends with a chance for the program to answer a
// signal, as a system call cut short by one gives it, so that a save that
// waits holds no Ctrl-C back.
#pragma once

#include <chrono>

namespace lumeq {
namespace python {

// Sets what each pause calls once it has slept, or been cut short by a
// signal; null for nothing. What it throws stops the save, which then ends
// as a failed one does, nothing of it left, and passes out of write_file.
void set_wait_check(void (*check)());

// Calls the wait check, if any: for a call that a signal cut short (a
// write into a pipe whose reader is slow), before it is made again.
void run_wait_check();

// Sleeps for `length`, less where a signal cuts the sleep short, then calls
// the wait check. Callers wait by deadlines, not by adding up pauses.
void pause_in_wait(std::chrono::microseconds length);

}  // namespace python
}  // namespace lumeq
