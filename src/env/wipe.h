#pragma once
// Wiping files that held sensitive data: their bytes are overwritten in place with
// generated filler before they are removed.

#include <cstdio>
#include <string>

namespace qex {

// Whether a wipe looks at the user's break request between blocks: the wipe the user
// asked for (-w) stops there (on_break); the wipes on the way out of a run, which
// remove temporary files, finish what they started.
enum class wipe_break { stop, finish };

// Overwrites the named regular file in place over its whole length (see overwrite_stream).
// 0; -1 when it cannot be opened for writing, is not a regular file, or the overwrite
// fails.
[[nodiscard]] int wipe_file(const std::string& name, wipe_break when_asked = wipe_break::finish);

// Overwrites the whole file behind the stream with generated filler, from the start,
// whatever its size; every write is checked and the result synced to the disk. Leaves
// the stream at the end of what was written. 0, or -1 when a write, the flush or the
// sync failed (the file is then not known to be overwritten).
[[nodiscard]] int overwrite_stream(std::FILE* stream, wipe_break when_asked = wipe_break::finish);

}  // namespace qex
