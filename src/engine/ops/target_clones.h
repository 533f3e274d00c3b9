// LUMEQ_TARGET_CLONES(...) compiles a function once per listed instruction
// set, and the loader picks the variant the CPU runs. A ThreadSanitizer build
// defines LUMEQ_NO_TARGET_CLONES and keeps only the baseline: the loader runs
// the variant resolvers before the sanitizer's runtime exists, and
// instrumented resolvers crash the process as the library loads.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__) && !defined(LUMEQ_NO_TARGET_CLONES)
#define LUMEQ_TARGET_CLONES(...) __attribute__((target_clones(__VA_ARGS__)))
#else
#define LUMEQ_TARGET_CLONES(...)
#endif
