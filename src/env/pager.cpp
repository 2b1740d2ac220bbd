/*
 * Puts text on the terminal through an external program or a built-in screen pager, and can
 * collect messages in a temporary file to be shown later. show_file picks the route: it turns away
 * compressed data by its first bytes, then tries the configured program, and falls back to the
 * built-in pager when that program yields no status. begin_paged_output points run.message_stream
 * at the temporary file and end_paged_output puts it back before it calls show_file; both work on
 * g_diversion, so they belong in pairs.
 */
#include "env/pager.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/process_state.h"
#include "base/raii.h"
#include "base/translate.h"
#include "compress/formats.h"
#include "env/paths.h"
#include "env/prompts.h"
#include "env/tempfiles.h"
#include "env/textcopy.h"
#include "platform/console.h"
#include "platform/signals.h"

extern char** environ;

namespace qex {

namespace {

constexpr int KEY_ESCAPE = 27;
// Width of the blanks that erase the prompt.
constexpr int PROMPT_ERASE_WIDTH = 79;

// The diversion of begin_paged_output.
struct diversion_state {
  bool active = false;
  // The stream in force before the diversion. It is borrowed: end_paged_output puts it back and
  // does not close it.
  std::FILE* saved = nullptr;
  file_ptr stream;
  std::string temp_name;
};

diversion_state g_diversion;

int screen_size(const char* variable, int fallback) {
  const char* text = std::getenv(variable);
  if (text == nullptr) {
    return fallback;
  }
  // strtol stops at the first character that is no digit, so "40x" gives 40, while "abc" gives 0
  // and takes the fallback, as do negative values and those from 100000 up.
  const long value = std::strtol(text, nullptr, 10);
  return value > 0 && value < 100000 ? static_cast<int>(value) : fallback;
}

std::string pager_setting() {
  if (!settings.pager.empty()) {
    return settings.pager;
  }
  const char* env = std::getenv("PAGER");
  return env == nullptr ? std::string() : std::string(env).substr(0, PAGER_ENV_MAX);
}

// Runs of spaces yield no empty words, and quotes have no special meaning: less -P 'a b' becomes
// the four words less, -P, 'a and b'.
std::vector<std::string> split_words(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    if (c == ' ') {
      if (!word.empty()) {
        words.push_back(word);
        word.clear();
      }
    } else {
      word.push_back(c);
    }
  }
  if (!word.empty()) {
    words.push_back(word);
  }
  return words;
}

// Runs the program with its own words and the file name as separate arguments, found
// on PATH like a shell would find it but without one, so that no character of either
// can start another command. The program's exit status; -1 when it cannot be started.
int run_external_pager(const std::string& program, const std::string& file) {
  std::vector<std::string> words = split_words(program);
  if (words.empty()) {
    return -1;
  }
  // The file name must be added before argv is built: argv points into the strings' own storage,
  // which a later push_back could move.
  words.push_back(file);
  std::vector<char*> argv;
  for (std::string& w : words) {
    argv.push_back(w.data());
  }
  argv.push_back(nullptr);
  // Text still buffered here has to go out before the child writes to the same terminal, or it
  // would appear after the pager's output.
  std::fflush(run.message_stream);
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    return -1;
  }
  int status = 0;
  // The pager owns the terminal until it ends; a break typed meanwhile is acted on once
  // it has ended, so that it is not left running.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return -1;
    }
  }
  check_break();
  if (WIFEXITED(status)) {
    return WEXITSTATUS(status);
  }
  // A program ended by a signal is reported the way shells do it: SIGTERM (15) gives 143. That is
  // not negative, so show_file takes it as a status and does not show the file again.
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

int copy_to_stdout(std::FILE* in) {
  std::array<char, 4096> buffer{};
  std::size_t got = 0;
  while ((got = std::fread(buffer.data(), 1, buffer.size(), in)) > 0) {
    if (std::fwrite(buffer.data(), 1, got, stdout) != got) {
      break;
    }
  }
  std::fflush(stdout);
  // The buffer held the text shown, which may be for the user's eyes only. A failed write leaves
  // the loop by break rather than return, so this is reached then too.
  wipe(buffer.data(), buffer.size());
  if (std::ferror(stdout)) {
    msgf("\aWrite error on stdout.\n");
    return -1;
  }
  return 0;
}

// Passes over the rest of a line up to (not including) its line end.
void skip_rest_of_line(std::FILE* in) {
  for (int c = std::fgetc(in); c != EOF; c = std::fgetc(in)) {
    if (c == '\n' || c == '\r') {
      // The line end goes back into the stream so that the main loop of builtin_pager reads it and
      // counts the line in its usual place.
      std::ungetc(c, in);
      return;
    }
  }
}

// Passes over count lines (LF, CR or CR LF each end one).
void skip_lines(std::FILE* in, long count) {
  while (count > 0) {
    const int c = std::fgetc(in);
    if (c == EOF) {
      return;
    }
    if (c == '\r') {
      const int next = std::fgetc(in);
      // A CR and the LF after it are one line end; any other character already belongs to the next
      // line and is pushed back.
      if (next != '\n' && next != EOF) {
        std::ungetc(next, in);
      }
      --count;
    } else if (c == '\n') {
      --count;
    }
  }
}

// The key typed at a prompt, in upper case. End of input counts as Q; Ctrl-C is the
// user's break.
int prompt_key() {
  const int key = console_getkey();
  if (key == CONSOLE_CTRL_C) {
    on_break();
  }
  if (key == CONSOLE_EOF) {
    return 'Q';
  }
  return std::toupper(key);
}

// Shows the open file a screen at a time on standard output, reading keys from the
// console. Always 0.
int builtin_pager(std::FILE* in) {
  std::FILE* out = stdout;
  std::fflush(run.message_stream);
  if (isatty(fileno(out)) == 0) {
    return copy_to_stdout(in);
  }
  const long lines = screen_size("LINES", DEFAULT_SCREEN_LINES);
  const long columns = screen_size("COLUMNS", DEFAULT_SCREEN_COLUMNS);
  std::fseek(in, 0, SEEK_END);
  // Used only for the percentage in the prompt. Where the input cannot seek this is -1, and the
  // prompt then says 100%.
  const long file_length = std::ftell(in);
  std::rewind(in);

  std::fputc('\n', out);
  // line_count is the number of screen rows taken so far, line_number the file line that is read
  // next. The keys change line_count to set how many new lines the next pass prints.
  long line_count = 0;
  long column = 0;
  long line_number = 1;
  for (;;) {
    bool at_end = false;
    // One row is kept for the prompt: with 25 lines the loop stops when line_count reaches 24.
    while (line_count < lines - 1) {
      const int c = std::fgetc(in);
      if (c == EOF) {
        at_end = true;
        break;
      }
      if (c == '\n' || c == '\r') {
        if (c == '\r') {
          const int next = std::fgetc(in);
          if (next != '\n' && next != EOF) {
            std::ungetc(next, in);
          }
        }
        std::fputc('\n', out);
        ++line_count;
        column = 0;
        ++line_number;
        continue;
      }
      if (c == '\t') {
        std::fputc(c, out);
        // A tab counts as 8 columns wherever it starts, and each byte from 32 up counts as one, so
        // a character of several bytes counts more than once. Other control characters, ESC among
        // them, are neither printed nor counted.
        column += 8;
      } else if (c >= 32) {
        std::fputc(c, out);
        ++column;
      } else {
        continue;
      }
      if (column >= columns - 1) {
        // Long lines are cut, not folded.
        skip_rest_of_line(in);
        column = 0;
      }
    }
    if (!at_end) {
      // Looks one character ahead. Without it, a file that ends exactly with the last row would
      // get a "More" prompt with nothing behind it.
      const int c = std::fgetc(in);
      if (c == EOF) {
        at_end = true;
      } else {
        std::ungetc(c, in);
      }
    }

    bool resume = false;
    while (!resume) {
      if (at_end) {
        std::fputs(translate("\nDone...hit any key\r"), out);
      } else {
        const long position = std::ftell(in);
        const long percent = file_length > 0 ? position * 100 / file_length : 100;
        std::fprintf(out,
                     translate("More -- %d%% -- Space: next screen, Enter: next line, 'B': "
                               "back, 'Q': quit --\r"),
                     static_cast<int>(percent));
      }
      std::fflush(out);
      const int key = prompt_key();
      std::fprintf(out, "%*s\r", PROMPT_ERASE_WIDTH, "");
      std::fflush(out);
      if (at_end || key == 'Q' || key == KEY_ESCAPE) {
        return 0;
      }
      switch (key) {
        case 'B':
          if (line_number > lines) {
            std::rewind(in);
            const long first = line_number - 2 * lines + 3;
            if (first >= 2) {
              std::fputs("...skipping\n", out);
              skip_lines(in, first - 1);
              line_number = first;
            } else {
              line_number = 1;
            }
            line_count = 0;
            column = 0;
            resume = true;
          }
          break;
        case ' ':
          // With 25 lines, line_count falls from 24 to 1: 23 new lines are printed, and the last
          // old line stays in view at the top.
          line_count -= lines - 2;
          resume = true;
          break;
        case '\n':
        case '\r':
        case 'J':
          --line_count;
          resume = true;
          break;
        default:
          break;
      }
    }
  }
}

}  // namespace

int show_file(const std::string& name, bool builtin_only) {
  file_ptr in(std::fopen(name.c_str(), "rb"));
  if (!in) {
    return -1;
  }
  std::array<std::uint8_t, COMPRESSED_HEAD_SIZE> head{};
  const std::size_t got = std::fread(head.data(), 1, head.size(), in.get());
  // A file too short to fill the head is not tested and counts as text.
  if (got == head.size() && compressed_signature(head.data()) >= 0) {
    msgf("\n\aFile '%s' is not a text file; cannot display.\n", name.c_str());
    return -1;
  }
  std::rewind(in.get());
  const std::string pager = builtin_only ? std::string() : pager_setting();
  if (pager == "cat") {
    in.reset();
    std::fflush(run.message_stream);
    return file_to_stdout(name) == 0 ? 0 : -1;
  }
  if (!pager.empty() && pager != "qex") {
    in.reset();
    const int status = run_external_pager(pager, name);
    // Any exit status, even one that tells of an error, ends the matter here. Only -1 has the file
    // opened again, since it was closed before the program ran.
    if (status >= 0) {
      return status;
    }
    in.reset(std::fopen(name.c_str(), "rb"));
    if (!in) {
      return -1;
    }
  }
  return builtin_pager(in.get());
}

int begin_paged_output() {
  if (g_diversion.active) {
    (void)end_paged_output();
  }
  g_diversion.saved = run.message_stream;
  // After release() the name is kept in g_diversion, and both the failure path below and
  // end_paged_output hand it to rmtemp.
  g_diversion.temp_name = tempfile(TF_WIPE | TF_USE_TMP).release();
  if (!g_diversion.temp_name.empty()) {
    g_diversion.stream.reset(std::fopen(g_diversion.temp_name.c_str(), "w"));
  }
  if (!g_diversion.stream) {
    run.message_stream = g_diversion.saved;
    if (!g_diversion.temp_name.empty()) {
      rmtemp(g_diversion.temp_name);
    }
    g_diversion.temp_name.clear();
    return -1;
  }
  run.message_stream = g_diversion.stream.get();
  // The notice names the saved stream outright, because run.message_stream already leads into the
  // file.
  tprintf(g_diversion.saved, "Just a moment...");
  std::fflush(g_diversion.saved);
  g_diversion.active = true;
  return 0;
}

int end_paged_output() {
  if (!g_diversion.active) {
    return 0;
  }
  g_diversion.active = false;
  // Closing comes first so that the buffered text is in the file when show_file opens it by name.
  // The message stream must be put back before the next output, as it still points at the stream
  // just closed.
  g_diversion.stream.reset();
  run.message_stream = g_diversion.saved;
  if (path_exists(g_diversion.temp_name)) {
    std::fputc('\n', run.message_stream);
    (void)show_file(g_diversion.temp_name, false);
  }
  rmtemp(g_diversion.temp_name);
  g_diversion.temp_name.clear();
  return 0;
}

}  // namespace qex
