#pragma once
// Text for the user's eyes a screen at a time: help files, data shown instead of
// written, long listings. An external program named by PAGER (the setting, else the
// environment variable) may show it; otherwise, and always for text that must not leave
// the program, the built-in pager does, with its "More" prompt. Long listings can be
// diverted into a temporary file while they are produced and paged afterwards.

#include <string>

namespace qex {

// Screen size of the built-in pager, replaced by LINES and COLUMNS when they hold a
// number above 0 (read each time the pager starts).
inline constexpr int DEFAULT_SCREEN_LINES = 25;
inline constexpr int DEFAULT_SCREEN_COLUMNS = 80;
// Characters taken from the PAGER environment variable.
inline constexpr std::size_t PAGER_ENV_MAX = 79;

// Shows the named file. PAGER "cat" copies it to standard output; another PAGER value
// (not "qex") is run as a program, its words split on spaces and the file name passed
// as its last argument, never through a command shell; else the built-in pager shows
// it. builtin_only (text for the user's eyes only) always takes the built-in pager. The
// built-in pager pages only onto a terminal; onto anything else it copies the file whole.
// 0 when shown; -1 when the file cannot be opened or holds compressed data (after "File
// '%s' is not a text file; cannot display."); else the external program's exit status.
// A program that cannot be started leaves the file to the built-in pager.
[[nodiscard]] int show_file(const std::string& name, bool builtin_only);

// Diverts the message stream into a new temporary file ("Just a moment..." on the
// stream it replaces), ending a diversion already active first. 0, or -1 when no
// temporary file could be made (messages then go on as before).
[[nodiscard]] int begin_paged_output();

// Ends the diversion: the message stream is restored and the text collected is shown
// (show_file) and removed. Nothing when no diversion is active. Always 0.
int end_paged_output();

}  // namespace qex
