#pragma once
// Questions on the console about files: the name to write when the output exists, the
// offer to give a file its extension, and the yes/no answer.
//
// Names are returned as std::string; an empty string means "none". The questions go to
// the message stream.

#include <cstddef>
#include <string>
#include <string_view>

namespace qex {

inline constexpr std::size_t FILE_NAME_MAX = 63;  // a file name typed at a prompt

// The name to write, or none: asks before an existing file is overwritten (in batch
// mode without FORCE: refused; with FORCE: replaced without a question) and lets the
// user type another name. return_at_once gives back a typed name without checking it
// again; delete_existing removes the existing regular file once overwriting is agreed.
// A FIFO or character device is taken as it is, without a question; a symbolic link to
// a regular file is asked about once per run and never removed (output_target). FORCE
// does not count for a file this run wrote as output (output_written_this_run,
// env/tempfiles.h): one message of a file of several never replaces what another one
// wrote unasked.
[[nodiscard]] std::string resolve_output_name(const std::string& name, bool return_at_once,
                                              bool delete_existing);

// When the name lacks the extension and no file of the new name exists, asks whether
// it should be renamed; the new name on yes, else none. The caller renames.
[[nodiscard]] std::string offer_extension_rename(const std::string& name, std::string_view ext);

// Forgets the links agreed to in this run. For tests.
void prompts_reset();

// Reads a yes/no answer from the console; default_answer ('y' or 'n') for an empty or
// unclear answer and in batch mode.
[[nodiscard]] bool ask_yes_no(char default_answer);

}  // namespace qex
