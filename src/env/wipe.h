#pragma once
// Wiping files that held sensitive data: their bytes are overwritten in place with
// generated filler before they are removed.

#include <cstdio>
#include <string>

namespace qex {

// Overwrites the named file in place over its whole length. -1 if it cannot be opened.
[[nodiscard]] int wipe_file(const std::string& name);

// Overwrites the whole file behind the stream with generated filler, from the start;
// leaves the stream at the end of what was written.
void overwrite_stream(std::FILE* stream);

}  // namespace qex
