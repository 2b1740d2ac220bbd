#pragma once
// What the process does to keep its secrets in its own memory: no core file, no other
// process of the user looking in, and the standard streams buffered in memory the
// program wipes.

#include <cstdio>

namespace qex {

// No core file (RLIMIT_CORE 0, soft and hard) and no dumping or attaching by other
// processes of the same user (PR_SET_DUMPABLE 0, which also hands the process's /proc
// files to root). Called first thing at start-up.
void keep_memory_private() noexcept;

// Gives standard input and standard output buffers of their own, keeping the buffering
// mode stdio would choose (lines on a terminal, blocks otherwise). Called before either
// stream is used.
void own_standard_buffers() noexcept;

// Clears the buffer of standard input or output once what it held is no longer
// wanted: after flushing standard output, after reading standard input to its end.
// Whatever is still buffered (output a failed flush could not write) is dropped.
void wipe_standard_buffer(std::FILE* stream) noexcept;

}  // namespace qex
