/*
 * Settles under which name an output file is written and asks the yes/no questions.
 * resolve_output_name loops: it looks at what stands under the name, asks whether to overwrite it
 * or for another name, and tests the new name in turn unless the caller wants it at once. An empty
 * result means that there is no name to write to. Consent to write through a symbolic link is kept
 * in agreed_link, for one link at a time, until prompts_reset. In batchmode ask_yes_no gives the
 * default without reading.
 */
#include "env/prompts.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdio>

#include "base/process_state.h"
#include "base/translate.h"
#include "env/keyboard.h"
#include "env/paths.h"
#include "env/tempfiles.h"

namespace qex {

namespace {

// The yes-word and no-word, fetched once per run.
struct answer_words {
  std::string yes;
  std::string no;
};

const answer_words& get_answer_words() {
  static const answer_words words = [] {
    answer_words w;
    w.yes = std::string(translate("y")).substr(0, 7);
    w.no = std::string(translate("n")).substr(0, 7);
    return w;
  }();
  return words;
}

// The symbolic link to a regular file that the user agreed to write through in this
// run, by the link's own identity.
struct link_identity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool set = false;
};

link_identity agreed_link;

link_identity identity_of_link(const std::string& name) {
  struct stat st;
  if (::lstat(name.c_str(), &st) != 0) {
    return {};
  }
  return {st.st_dev, st.st_ino, true};
}

bool is_agreed_link(const std::string& name) {
  const link_identity id = identity_of_link(name);
  return id.set && agreed_link.set && id.dev == agreed_link.dev && id.ino == agreed_link.ino;
}

std::string read_line(int max_len) {
  std::string buf(static_cast<std::size_t>(max_len) + 1, '\0');
  const int n = read_keyboard_line(buf.data(), max_len, true);
  // A count of 0 or less gives an empty string, which resolve_output_name takes as giving up and
  // ask_yes_no as the default answer.
  buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return buf;
}

}  // namespace

std::string resolve_output_name(const std::string& name_in, bool return_at_once,
                                bool delete_existing) {
  std::string name = name_in;
  for (;;) {
    const output_target target = output_target_of(name);
    // A device or FIFO takes the data in place: nothing there is lost by writing.
    if (target == output_target::ABSENT || target == output_target::DEVICE) {
      return name;
    }
    // A link the user has agreed to write through: the save that follows the question
    // asks again, and the link is still there.
    if (target == output_target::LINKED && is_agreed_link(name)) {
      return name;
    }
    // The force setting does not extend to names for which output_written_this_run holds: those
    // are asked about, or refused in batchmode.
    const bool force = settings.force && !output_written_this_run(name);
    bool ask_name = false;
    if (settings.batchmode && !force) {
      msgf("\n\aOutput file '%s' already exists.\n", name.c_str());
      return {};
    }
    if (target == output_target::REFUSED) {
      msgf("\n\aOutput file '%s' already exists.\n", name.c_str());
      if (force) {
        return {};
      }
      ask_name = true;
    } else if (force) {
      // A link is remembered rather than removed, even with delete_existing, because the data is
      // to go through it; a later call for the same link then returns at once.
      if (target == output_target::LINKED) {
        agreed_link = identity_of_link(name);
      } else if (delete_existing) {
        std::remove(name.c_str());
      }
      return name;
    } else {
      msgf("\n\aOutput file '%s' already exists.  Overwrite (y/N)? ", name.c_str());
      if (ask_yes_no('n')) {
        if (target == output_target::LINKED) {
          agreed_link = identity_of_link(name);
          return name;
        }
        if (!delete_existing) {
          return name;
        }
        std::remove(name.c_str());
        if (return_at_once) {
          return name;
        }
        // Looks at the name again: normally it is now absent and is returned, but if the removal
        // failed the question comes once more.
        continue;
      }
      ask_name = true;
    }
    if (ask_name) {
      std::fputs("\n", run.message_stream);
      msgf("Enter new file name:");
      std::fputs(" ", run.message_stream);
      std::fflush(run.message_stream);
      name = read_line(static_cast<int>(FILE_NAME_MAX));
      if (name.empty()) {
        return {};
      }
      // The new name goes back here without a look at what stands under it; otherwise the next
      // round tests it like the first one.
      if (return_at_once) {
        return name;
      }
    }
  }
}

std::string offer_extension_rename(const std::string& name, std::string_view ext) {
  if (ends_with_extension(name, ext)) {
    return {};
  }
  std::string renamed = name;
  replace_extension(renamed, ext);
  if (path_exists(renamed)) {
    return {};
  }
  msgf("\nShould '%s' be renamed to '%s' (Y/n)? ", name.c_str(), renamed.c_str());
  // In batchmode this is yes without a question, so the new name is returned.
  return ask_yes_no('y') ? renamed : std::string{};
}

void prompts_reset() {
  agreed_link = {};
}

bool ask_yes_no(char default_answer) {
  const answer_words& words = get_answer_words();
  if (settings.batchmode) {
    return default_answer == 'y';
  }
  std::string answer = read_line(6);
  for (char& c : answer) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  // The translated words are tried before the English letters. If the yes-word is "nai", the
  // answer "nai" is accepted here as yes, although its first letter alone would count as no
  // further down.
  if (!words.no.empty() && answer.starts_with(words.no)) {
    return false;
  }
  if (!words.yes.empty() && answer.starts_with(words.yes)) {
    return true;
  }
  if (!answer.empty() && answer[0] == 'n') {
    return false;
  }
  if (!answer.empty() && answer[0] == 'y') {
    return true;
  }
  return default_answer == 'y';
}

}  // namespace qex
