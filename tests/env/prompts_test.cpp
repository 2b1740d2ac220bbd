/*
 * Checks the console questions asked before an output file is overwritten or renamed. Each test
 * queues keystrokes with type_lines, calls a prompt function, then compares the returned name with
 * what is left on disk and what messages() captured. An empty returned name means that no output
 * name was settled. Both helpers carry state between steps: type_lines discards input left from
 * the previous call, and messages() empties the capture, so its position decides which calls a
 * check covers.
 */
#include "env/prompts.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/process_state.h"
#include "env/paths.h"
#include "scratch_dir.h"
#include "support/harness.h"

namespace qex {
namespace {

using test::write_file;

// The fixture's SetUp restores default settings before each test, so batchmode and force changes
// do not leak between tests. Within a test they persist and must be set back by hand.
class Prompts : public test::scratch_dir_test {};

TEST_F(Prompts, AskYesNoAnswers) {
  struct row {
    const char* typed;
    char default_answer;
    bool expected;
  };
  // Unrecognized text, an empty line and end of input all fall back to the default: "x\n" gives
  // true with 'y' and false with 'n'.
  for (const row r : {row{"Yes\n", 'n', true}, row{"y\n", 'n', true}, row{"\n", 'y', true},
                      row{"\n", 'n', false}, row{"NO\n", 'y', false}, row{"x\n", 'y', true},
                      row{"x\n", 'n', false}, row{"", 'y', true}, row{"", 'n', false}}) {
    type_lines(r.typed);
    EXPECT_EQ(ask_yes_no(r.default_answer), r.expected)
        << "typed '" << r.typed << "' default " << r.default_answer;
  }
  // Batch mode takes the default without reading.
  mutable_settings().batchmode = true;
  type_lines("n\n");
  EXPECT_TRUE(ask_yes_no('y'));
  char unread = 0;
  // Reading descriptor 0 directly shows that the queued 'n' is still there for a later reader.
  EXPECT_EQ(::read(0, &unread, 1), 1);
  EXPECT_EQ(unread, 'n');
}

TEST_F(Prompts, ResolveOutputNameQuestions) {
  struct row {
    const char* label;
    bool batch, force, delete_existing;
    const char* typed;
    const char* result;
    bool existing_left;
  };
  const row rows[] = {
      {"yes deletes", false, false, true, "y\n", "out.txt", false},
      {"yes keeps without delete", false, false, false, "y\n", "out.txt", true},
      {"no then new name", false, false, true, "n\nother.txt\n", "other.txt", true},
      {"no then nothing", false, false, true, "n\n\n", "", true},
      {"end of input", false, false, true, "", "", true},
      {"batch refuses", true, false, true, "y\n", "", true},
      {"force replaces", true, true, true, "", "out.txt", false},
      {"force without delete", false, true, false, "", "out.txt", true},
  };
  for (const row& r : rows) {
    // Recreated for every row, because rows such as "yes deletes" remove it.
    write_file("out.txt", "existing");
    mutable_settings().batchmode = r.batch;
    mutable_settings().force = r.force;
    type_lines(r.typed);
    EXPECT_EQ(resolve_output_name("out.txt", false, r.delete_existing), r.result) << r.label;
    EXPECT_EQ(path_exists("out.txt"), r.existing_left) << r.label;
  }
  // This also drains the rows' output, which the exact comparison for dir.txt below depends on.
  EXPECT_NE(messages().find("\n\aOutput file 'out.txt' already exists.  Overwrite (y/N)? "),
            std::string::npos);

  // A directory in the way cannot be overwritten: another name is asked for.
  mutable_settings().batchmode = false;
  mutable_settings().force = false;
  ASSERT_EQ(::mkdir("dir.txt", 0755), 0);
  // Just a name is queued, since a directory brings no yes/no question.
  type_lines("fresh.txt\n");
  EXPECT_EQ(resolve_output_name("dir.txt", false, true), "fresh.txt");
  EXPECT_EQ(messages(), "\n\aOutput file 'dir.txt' already exists.\n\nEnter new file name: ");
  mutable_settings().force = true;
  // Force does not override a directory: the result is empty.
  EXPECT_EQ(resolve_output_name("dir.txt", false, true), "");
}

// Devices and FIFOs take the data as they are: no question, whatever the mode, and
// nothing is removed.
TEST_F(Prompts, DevicesAndFifosAreTakenWithoutQuestion) {
  ASSERT_EQ(::mkfifo("pipe", 0600), 0);
  ASSERT_EQ(::symlink("/dev/null", "null"), 0);
  for (const bool batch : {false, true}) {
    for (const bool force : {false, true}) {
      mutable_settings().batchmode = batch;
      mutable_settings().force = force;
      // A refusal and an empty name are queued, so a question asked by mistake would give ""
      // instead of the name.
      type_lines("n\n\n");
      for (const char* name : {"pipe", "null"}) {
        EXPECT_EQ(resolve_output_name(name, false, true), name) << batch << force;
        EXPECT_EQ(output_target_of(name), output_target::DEVICE) << name << " was replaced";
      }
    }
  }
  EXPECT_EQ(messages(), "");
}

// A link to a regular file is asked about as the file would be, once, and stays a link.
TEST_F(Prompts, LinkToAFileIsAskedAboutOnceAndKept) {
  write_file("target", "kept");
  ASSERT_EQ(::symlink("target", "link"), 0);
  type_lines("n\n\n");
  EXPECT_EQ(resolve_output_name("link", false, true), "");
  mutable_settings().batchmode = true;
  EXPECT_EQ(resolve_output_name("link", false, true), "");
  mutable_settings().batchmode = false;
  type_lines("y\n");
  EXPECT_EQ(resolve_output_name("link", false, true), "link");
  EXPECT_EQ(output_target_of("link"), output_target::LINKED);
  EXPECT_EQ(test::read_file("target"), "kept");
  // Besides finding the question, this empties the capture, so the later check for "" covers the
  // repeated call alone.
  EXPECT_NE(messages().find("Output file 'link' already exists.  Overwrite (y/N)? "),
            std::string::npos);
  // The save that follows the agreement does not ask again.
  type_lines("n\n\n");
  // The queued refusal would give "" if the question came up again.
  EXPECT_EQ(resolve_output_name("link", false, true), "link");
  EXPECT_EQ(messages(), "");
  // Another link is asked about afresh; FORCE answers for it and keeps it too.
  ASSERT_EQ(::symlink("target", "other"), 0);
  mutable_settings().force = true;
  EXPECT_EQ(resolve_output_name("other", false, true), "other");
  EXPECT_EQ(output_target_of("other"), output_target::LINKED);
}

TEST_F(Prompts, OfferExtensionRename) {
  type_lines("\n");
  EXPECT_EQ(offer_extension_rename("data", ".zip"), "data.zip");
  EXPECT_EQ(messages(), "\nShould 'data' be renamed to 'data.zip' (Y/n)? ");
  type_lines("n\n");
  EXPECT_EQ(offer_extension_rename("data.bin", ".zip"), "");
  EXPECT_EQ(offer_extension_rename("data.zip", ".zip"), "");
  write_file("taken.zip", "");
  // The offered name, taken.zip, already exists, so the result is empty.
  EXPECT_EQ(offer_extension_rename("taken", ".zip"), "");
}

}  // namespace
}  // namespace qex
