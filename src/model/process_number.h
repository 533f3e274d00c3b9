// Numbers that tell the threads of a process from those of the processes it
// was forked from, in a child made by fork() and equally in one made by
// _Fork() or the raw system call, which run no fork handlers (so that
// fork_generation() does not change there).
//
// The numbers are drawn from one 64-bit counter, which a child inherits
// with the rest of its parent's memory and which only grows: a process
// draws its own number when it first asks for it, and its threads draw
// theirs after that. So every number drawn in a process is at least its
// process_number(), and every number an ancestor drew before the fork that
// led to it is below. At a billion draws a second the counter lasts for
// centuries: no number is ever given twice along a line of descent, and
// none is ever 0.
#pragma once

#include <cstdint>

namespace lumeq {

// This process's number: above every number drawn in its ancestors before
// the forks that made it, and at most the number of any of its threads. A
// new process is told by a page the kernel hands each child zero-filled
// (wiped on fork), with no system call, and by its process id and fork
// generation where the kernel cannot wipe pages (before Linux 4.14); only
// there is the id read, at each call.
uint64_t process_number();

// The calling thread's number: even and at least 2 (the lowest bit is free
// for a flag), at least process_number(), unique among the threads of this
// process and of its ancestors and descendants. A thread that forked gets a
// new one in the child.
uint64_t thread_number();

// Tests only: the numbers drawn from now on are at least `next` (rounded
// down to even), as if the ones below had been drawn. The counter never
// goes back.
void skip_numbers_to(uint64_t next);

}  // namespace lumeq
