/*
 * Exercises temporary files, saving and moving, output-name questions, copying, text
 * canonicalisation and wiping against real files, checking names, modes, contents and printed
 * messages. The code under test keeps its state process-wide (the registry of temporary files, the
 * temp and output directories, settings, run), so the FileIo fixture resets it before a test and
 * sweeps it afterwards. Steps that change limits, user id or standard streams run in a forked
 * child, which reports back through its exit status and files. Copies extends the fixture with a
 * routine that sends a string through one copy function, and canonical_model gives an independent
 * answer to compare with. The FileNames and Memory tests use no fixture, so they have no scratch
 * directory or captured messages.
 */
#include "env/fileio.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/md5.h"
#include "base/raii.h"
#include "base/process_state.h"
#include "support/harness.h"
#include "support/pending_break.h"
#include "support/piped_console.h"
#include "support/vec_file.h"

namespace qex {
namespace {

using ::testing::HasSubstr;

using test::read_file;
using test::read_vec;
using test::write_file;

// The mask keeps the permission bits with setuid, setgid and sticky, and drops the file type. If
// stat fails, the zeroed struct makes the result 0 and the failed expectation names the file.
mode_t file_mode(const std::string& name) {
  struct stat st {};
  EXPECT_EQ(::stat(name.c_str(), &st), 0) << name;
  return st.st_mode & 07777;
}

// Runs body in a forked child and returns its exit status (body's result), so that
// process-wide changes (resource limits, user id, standard streams) stay in the child.
int in_child(const std::function<int()>& body) {
  // Text still buffered at the fork would exist in both processes and could be written twice, so
  // the buffers are emptied first.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  // A failed EXPECT in the child is not counted in the parent's result, so bodies signal failure
  // through distinct return values. The status carries only eight bits.
  if (pid == 0) {
    const int result = body();
    // _exit skips stdio's own flushing along with the parent's exit handlers, so messages the body
    // printed have to be pushed out here.
    std::fflush(nullptr);
    ::_exit(result);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal gives 100 plus the signal number, so signal 9 reads as 109 and stays
  // apart from the small codes the bodies return.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

constexpr uid_t NOBODY = test::NOBODY_ID;

// Each test works in a fresh directory of its own, with an empty registry, default
// settings and the message stream captured.
class FileIo : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/qfXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    // mkdtemp creates the directory with mode 0700. It is opened to 0755 because children that
    // switch to NOBODY still have to reach files inside it.
    m_dir = tmpl;
    ::chmod(m_dir.c_str(), 0755);
    // getcwd returns its own buffer on success. The old directory is needed in TearDown, which
    // must leave the scratch directory before deleting it.
    ASSERT_EQ(::getcwd(m_old_cwd, sizeof m_old_cwd), m_old_cwd);
    ASSERT_EQ(::chdir(m_dir.c_str()), 0);
    // These values outlive a test, so they are set explicitly and no test depends on what ran
    // before it.
    set_temp_dir("");
    set_output_dir("qextemp");
    settings = settings_state{};
    run.text_conversion = CONV_NONE;
    run.strip_trailing_spaces = false;
    m_messages.reset(std::tmpfile());
    // The previous stream is remembered before it is replaced. From here on run.message_stream
    // only borrows the file that m_messages owns.
    m_saved_stream = run.message_stream;
    run.message_stream = m_messages.get();
    ::unsetenv("QEXPATH");
  }
  void TearDown() override {
    m_console.reset();
    // The sweep comes before the chdir because names such as qextemp.$00 are relative to the
    // scratch directory. It also comes before the stream is restored, so anything it prints stays
    // out of the test log.
    remove_all_temps();
    run.message_stream = m_saved_stream;
    set_temp_dir("");
    set_output_dir("qextemp");
    ASSERT_EQ(::chdir(m_old_cwd), 0);
    const std::string cmd = "rm -rf '" + m_dir + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  // Everything printed on the message stream since the last call.
  std::string messages() {
    // A forked child inherits the same open file, so what it printed and flushed is read back here
    // as well. The rewind is needed because the shared position stands at the end of the written
    // text.
    std::fflush(m_messages.get());
    std::rewind(m_messages.get());
    std::string s;
    char buf[512];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, m_messages.get())) != 0) {
      s.append(buf, n);
    }
    // Resetting closes the old file, which leaves run.message_stream pointing at a closed stream
    // until the next line. The two assignments must stay together.
    m_messages.reset(std::tmpfile());
    run.message_stream = m_messages.get();
    return s;
  }
  // What the console will answer: the keys of these lines, then the end of input.
  void type_lines(const std::string& text) {
    m_console.reset();
    m_console.emplace(text);
  }
  // The temporary names that exist in the directory.
  std::vector<std::string> temp_files_on_disk(const std::string& dir = ".") {
    std::vector<std::string> out;
    // Only names with the base qextemp are probed, from $00 to $99. Files made after
    // set_output_dir chose another base name are not reported.
    for (int i = 0; i < 100; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "%s/qextemp.$%02d", dir.c_str(), i);
      if (path_exists(name)) {
        out.push_back(name);
      }
    }
    return out;
  }

  std::string m_dir;
  // Holds an absolute path, so the return in TearDown works from wherever the test ended up.
  char m_old_cwd[4096] = {};
  file_ptr m_messages;
  std::FILE* m_saved_stream = nullptr;
  // Empty until a test calls type_lines; TearDown ends it before anything else is undone.
  std::optional<test::piped_console> m_console;
};

// ---- temporary files -----------------------------------------------------------------

TEST_F(FileIo, NinthTempfileFailsAndNamesCountUp) {
  std::vector<std::string> names;
  // The registry holds eight files at a time, so this loop fills it and the next request has to
  // fail.
  for (int i = 0; i < 8; ++i) {
    names.push_back(tempfile(0));
    char want[16];
    std::snprintf(want, sizeof want, "qextemp.$%02d", i);
    EXPECT_EQ(names.back(), want);
    EXPECT_TRUE(is_plain_file(names.back()));
    EXPECT_EQ(file_mode(names.back()), 0600u);
  }
  ::testing::internal::CaptureStderr();
  // The failure is an empty name. Its message is expected on stderr itself, although
  // run.message_stream points at the captured file.
  EXPECT_EQ(tempfile(0), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "\n\aOut of temporary files\n");

  // A freed slot and its number are used again.
  rmtemp(names[3]);
  EXPECT_FALSE(path_exists(names[3]));
  // Slot 3 is the only free one, so the call has to return qextemp.$03 again and not go on to $08.
  EXPECT_EQ(tempfile(0), names[3]);
  remove_all_temps();
  EXPECT_TRUE(temp_files_on_disk().empty());
}

TEST_F(FileIo, ExistingNamesAndLinksAreSkippedNotFollowed) {
  write_file("qextemp.$00", "someone's file");
  // The link points at nothing. An open that followed it would create target-of-link, and the last
  // check would find that file.
  ASSERT_EQ(::symlink("target-of-link", "qextemp.$01"), 0);
  const std::string name = tempfile(0);
  EXPECT_EQ(name, "qextemp.$02");
  EXPECT_EQ(read_file("qextemp.$00"), "someone's file");
  EXPECT_FALSE(path_exists("target-of-link"));
}

TEST_F(FileIo, TempfileFollowsOutputDirAndFallsBackToTmp) {
  ASSERT_EQ(::mkdir("out", 0755), 0);
  ASSERT_EQ(::mkdir("tmp", 0755), 0);
  set_temp_dir("tmp");
  set_output_dir("out/report.txt");
  // The argument is an output file name, not a directory: out/report.txt is split into the
  // directory out/ and the base name report, without its extension.
  EXPECT_EQ(output_dir(), "out/");
  EXPECT_EQ(temp_base_name(), "report");
  EXPECT_EQ(tempfile(0), "out/report.$00");
  // The number counts on while directory and base name change: $00 in out/, then $01 and $02 in
  // tmp/.
  EXPECT_EQ(tempfile(TF_USE_TMP), "tmp/report.$01");

  // An output directory that cannot take the file: the TMP directory is used instead.
  set_output_dir("missing/dir/letter.txt");
  EXPECT_EQ(tempfile(0), "tmp/letter.$02");
  // With no output directory given, output_dir falls back to the temp directory set above.
  set_output_dir("");
  EXPECT_EQ(output_dir(), "tmp/");
}

TEST_F(FileIo, TempfileThatCannotBeCreatedIsABadFileUse) {
  set_temp_dir("missing-tmp");
  set_output_dir("missing-out/x.txt");
  // The message goes to run.message_stream, so that is pointed at stderr for the capture to see
  // it. TearDown puts the saved stream back.
  run.message_stream = stderr;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(tempfile(0), "");
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("Cannot create temporary file 'missing-tmp/x.$00'"));
  // tempfile itself returns just an empty name; the exit code that fits the failure is asked for
  // separately.
  EXPECT_EQ(tempfile_failure(), exit_code::FILE_USE);
}

TEST_F(FileIo, WipeFlagOverwritesBeforeRemoval) {
  // A second link to each file shows what was left in its blocks after removal.
  const std::string wiped_name = tempfile(TF_WIPE);
  const std::string plain_name = tempfile(0);
  write_file(wiped_name, "secret plaintext");
  write_file(plain_name, "ordinary data");
  ASSERT_EQ(::link(wiped_name.c_str(), "wiped.link"), 0);
  ASSERT_EQ(::link(plain_name.c_str(), "plain.link"), 0);
  remove_all_temps();
  EXPECT_FALSE(path_exists(wiped_name));
  EXPECT_FALSE(path_exists(plain_name));
  const std::string left = read_file("wiped.link");
  // "secret plaintext" is 16 bytes long, so the wipe must write over the data in place and keep
  // the length. Truncating the file would leave 0 bytes here.
  EXPECT_EQ(left.size(), 16u);
  EXPECT_EQ(left.find("secret"), std::string::npos);
  EXPECT_EQ(read_file("plain.link"), "ordinary data");
}

TEST_F(FileIo, RemovedBehindTheRegistrysBackFreesTheSlot) {
  std::vector<std::string> names;
  for (int i = 0; i < 8; ++i) {
    names.push_back(tempfile(0));
  }
  ::unlink(names[5].c_str());
  // All eight slots are taken and the file is already gone. rmtemp must still release the slot,
  // otherwise the next tempfile would return an empty name.
  rmtemp(names[5]);
  EXPECT_EQ(tempfile(0), names[5]);
}

TEST_F(FileIo, SavetempGivesUmaskModeOrKeepsPrivate) {
  // The umask belongs to the whole process, so it is fixed for a predictable result and put back
  // below. With 022 an ordinary file gets 0666 less 022, which is 0644.
  const mode_t old_mask = ::umask(022);
  const std::string out_name = tempfile(0);
  const std::string ring_name = tempfile(TF_PRIVATE);
  write_file(out_name, "output");
  write_file(ring_name, "ring");
  EXPECT_EQ(savetemp(out_name, "result.txt"), "result.txt");
  EXPECT_EQ(savetemp(ring_name, "secring.qex"), "secring.qex");
  ::umask(old_mask);
  EXPECT_EQ(read_file("result.txt"), "output");
  EXPECT_EQ(file_mode("result.txt"), 0644u);
  // Temporary files start out as 0600. TF_PRIVATE makes savetemp leave that mode alone, whatever
  // the umask would allow.
  EXPECT_EQ(file_mode("secring.qex"), 0600u);
  EXPECT_FALSE(path_exists(out_name));
  // Both slots are free again.
  for (int i = 0; i < 8; ++i) {
    // Eight successes need the whole registry, so a slot kept by either savetemp would make one of
    // these calls return an empty name.
    EXPECT_NE(tempfile(0), "");
  }
}

TEST_F(FileIo, SavetempRefusedInBatchModeKeepsEverything) {
  settings.batchmode = true;
  write_file("result.txt", "old");
  const std::string name = tempfile(0);
  write_file(name, "new");
  // Batch mode cannot ask, so an existing target is a refusal. Old target and new data both have
  // to survive it.
  EXPECT_EQ(savetemp(name, "result.txt"), "");
  EXPECT_EQ(messages(), "\n\aOutput file 'result.txt' already exists.\n");
  EXPECT_EQ(read_file("result.txt"), "old");
  EXPECT_EQ(read_file(name), "new");
  remove_all_temps();  // still registered: cleaned up at exit
  EXPECT_FALSE(path_exists(name));

  // Batch mode stays on: force alone is enough to replace the existing file without a question.
  settings.force = true;
  const std::string again = tempfile(0);
  write_file(again, "new");
  EXPECT_EQ(savetemp(again, "result.txt"), "result.txt");
  EXPECT_EQ(read_file("result.txt"), "new");
  // Saving a file under its own name must succeed and not treat the file as an obstacle to itself.
  EXPECT_EQ(savetemp("result.txt", "result.txt"), "result.txt");
}

// Renames that cross file systems become copies; the private mode survives, and the
// source is wiped before removal.
TEST_F(FileIo, SavetempAcrossFileSystemsCopiesAndWipesTheSource) {
  struct stat here {}, shm {};
  // On a single file system the move would be a plain rename, which neither copies nor wipes, so
  // there would be nothing to test.
  if (::stat(".", &here) != 0 || ::stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  // The target lies outside the scratch directory, so TearDown will not remove it. The process id
  // keeps runs at the same time apart.
  const std::string dest = "/dev/shm/qf_fileio_" + std::to_string(::getpid());
  const std::string name = tempfile(TF_PRIVATE);
  write_file(name, "secret key ring");
  // The second link keeps the source's data reachable after its name is gone, so the wipe can be
  // checked.
  ASSERT_EQ(::link(name.c_str(), "source.link"), 0);
  EXPECT_EQ(savetemp(name, dest), dest);
  EXPECT_EQ(read_file(dest), "secret key ring");
  EXPECT_EQ(file_mode(dest), 0600u);
  EXPECT_FALSE(path_exists(name));
  EXPECT_EQ(read_file("source.link").find("secret"), std::string::npos);
  ::unlink(dest.c_str());
}

TEST_F(FileIo, SaveWithBackupKeepsTheOldFileAsBak) {
  write_file("pubring.qex", "old ring");
  // Only one generation is kept: this older backup is replaced by the previous ring.
  write_file("pubring.bak", "older ring");
  std::string name = tempfile(0);
  write_file(name, "new ring");
  EXPECT_EQ(save_with_backup(name, "pubring.qex"), 0);
  EXPECT_EQ(read_file("pubring.qex"), "new ring");
  EXPECT_EQ(read_file("pubring.bak"), "old ring");

  // A ring that does not exist yet simply appears.
  name = tempfile(0);
  write_file(name, "first ring");
  EXPECT_EQ(save_with_backup(name, "secring.qex"), 0);
  EXPECT_EQ(read_file("secring.qex"), "first ring");
  EXPECT_FALSE(path_exists("secring.bak"));

  // A replacement that cannot be put in place leaves the old ring where it was.
  name = tempfile(0);
  write_file(name, "lost ring");
  // Deleting the new file first makes the final step fail, after the point where the old ring may
  // already have been moved aside.
  ASSERT_EQ(std::remove(name.c_str()), 0);
  EXPECT_EQ(save_with_backup(name, "pubring.qex"), -1);
  EXPECT_EQ(read_file("pubring.qex"), "new ring");
  // The comparison covers the whole test, so the two successful saves above must have printed
  // nothing.
  EXPECT_EQ(messages(), "Can't create output file 'pubring.qex'\n");
}

TEST_F(FileIo, MoveFileFailureKeepsTheSource) {
  write_file("src.bin", "data");
  // An unreachable target must fail before the source is touched. A missing source, tried next,
  // must not leave an empty target behind.
  EXPECT_EQ(move_file("src.bin", "no/such/dir/dst.bin"), -1);
  EXPECT_EQ(read_file("src.bin"), "data");
  EXPECT_EQ(move_file("missing.bin", "dst.bin"), -1);
  EXPECT_FALSE(path_exists("dst.bin"));
  EXPECT_EQ(move_file("src.bin", "dst.bin"), 0);
  EXPECT_EQ(read_file("dst.bin"), "data");
  EXPECT_FALSE(path_exists("src.bin"));
}

// Read-only places need a user that root's privileges do not cover.
TEST_F(FileIo, UnwritableOutputDirectoryAndReadOnlyFile) {
  ASSERT_EQ(::mkdir("ro", 0555), 0);
  write_file("locked.txt", "keep me");
  ASSERT_EQ(::chmod("locked.txt", 0444), 0);
  // The child needs to create its temporary file here, while ro and locked.txt stay with their
  // creator. Giving files away takes root's privileges, so without them the test stops at this
  // assertion.
  ASSERT_EQ(::chown(".", NOBODY, NOBODY), 0);
  const int result = in_child([] {
    // The group has to change first, because after setuid the process no longer has the right to
    // change it. 90 marks a failed setup, apart from the numbered checks below.
    if (::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0) {
      return 90;
    }
    const std::string name = tempfile(0);
    write_file(name, "output");
    if (savetemp(name, "ro/out.txt") != "") {
      return 1;
    }
    if (read_file(name) != "output") {
      return 2;  // the data must still be there, registered
    }
    remove_all_temps();
    if (path_exists(name)) {
      return 3;
    }
    // The file is read-only and belongs to another user, so it cannot be opened for writing. The
    // wipe must report that, and the parent then checks that the content is unchanged.
    if (wipe_file("locked.txt") != -1) {
      return 4;
    }
    return 0;
  });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(read_file("locked.txt"), "keep me");
  EXPECT_FALSE(path_exists("ro/out.txt"));
  EXPECT_EQ(messages(), "Can't create output file 'ro/out.txt'\n");
}

// A temporary file that cannot be removed keeps its slot, and the next sweep tries again.
TEST_F(FileIo, UndeletableTempKeepsItsSlotUntilTheNextSweep) {
  ASSERT_EQ(::mkdir("d", 0755), 0);
  // Removing a file needs write permission on its directory, not on the file. As owner of d, the
  // child can take that permission away and give it back.
  ASSERT_EQ(::chown("d", NOBODY, NOBODY), 0);
  // The parent creates this file because the scratch directory itself is not writable for NOBODY.
  write_file("child.err", "", 0666);
  const int result = in_child([] {
    if (::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0) {
      return 90;
    }
    const int err = ::open("child.err", O_WRONLY);
    ::dup2(err, 2);
    // Verbose mode brings out the "rmtemp: removing" line that the parent looks for.
    settings.verbose_mode = true;
    set_output_dir("d/x.txt");
    const std::string name = tempfile(0);
    if (name != "d/x.$00" || ::chmod("d", 0555) != 0) {
      return 1;
    }
    rmtemp(name);
    if (!path_exists(name)) {
      return 2;
    }
    ::chmod("d", 0755);
    // The name was never handed over again, so the file can only disappear here if the failed
    // rmtemp left it registered.
    remove_all_temps();
    return path_exists(name) ? 3 : 0;
  });
  EXPECT_EQ(result, 0);
  EXPECT_FALSE(path_exists("d/x.$00"));
  const std::string text = messages();
  EXPECT_NE(text.find("rmtemp: removing 'd/x.$00'\n"), std::string::npos) << text;
  // An exact match: one failed attempt is reported, and the second one, with the directory
  // writable again, adds nothing.
  EXPECT_EQ(read_file("child.err"),
            "\nrmtemp: Failed to remove d/x.$00\nError: Permission denied\n");
}

// ---- output names and questions ------------------------------------------------------

TEST_F(FileIo, AskYesNoAnswers) {
  struct row {
    const char* typed;
    char default_answer;
    bool expected;
  };
  // A leading y or n decides in either case. An empty line, an unrelated answer such as x and the
  // end of input all give the default.
  for (const row r : {row{"Yes\n", 'n', true}, row{"y\n", 'n', true}, row{"\n", 'y', true},
                      row{"\n", 'n', false}, row{"NO\n", 'y', false}, row{"x\n", 'y', true},
                      row{"x\n", 'n', false}, row{"", 'y', true}, row{"", 'n', false}}) {
    type_lines(r.typed);
    EXPECT_EQ(ask_yes_no(r.default_answer), r.expected)
        << "typed '" << r.typed << "' default " << r.default_answer;
  }
  // Batch mode takes the default without reading.
  settings.batchmode = true;
  type_lines("n\n");
  EXPECT_TRUE(ask_yes_no('y'));
  char unread = 0;
  // If the question had consumed input, the first byte waiting on descriptor 0 would no longer be
  // the typed n.
  EXPECT_EQ(::read(0, &unread, 1), 1);
  EXPECT_EQ(unread, 'n');
}

TEST_F(FileIo, ResolveOutputNameQuestions) {
  struct row {
    const char* label;
    bool batch, force, delete_existing;
    const char* typed;
    const char* result;
    bool existing_left;
  };
  // The batch row types a y that would permit overwriting if it were read, so its empty result
  // shows that nothing was asked. With batch and force both on, force wins.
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
    // Some rows delete the file, so it is created afresh for each one.
    write_file("out.txt", "existing");
    settings.batchmode = r.batch;
    settings.force = r.force;
    type_lines(r.typed);
    EXPECT_EQ(resolve_output_name("out.txt", false, r.delete_existing), r.result) << r.label;
    EXPECT_EQ(path_exists("out.txt"), r.existing_left) << r.label;
  }
  EXPECT_NE(messages().find("\n\aOutput file 'out.txt' already exists.  Overwrite (y/N)? "),
            std::string::npos);

  // A directory in the way cannot be overwritten: another name is asked for.
  settings.batchmode = false;
  settings.force = false;
  ASSERT_EQ(::mkdir("dir.txt", 0755), 0);
  type_lines("fresh.txt\n");
  EXPECT_EQ(resolve_output_name("dir.txt", false, true), "fresh.txt");
  EXPECT_EQ(messages(), "\n\aOutput file 'dir.txt' already exists.\n\nEnter new file name: ");
  settings.force = true;
  // Force covers files only. The typed line was used up above, so no other name can be given and
  // the result is empty.
  EXPECT_EQ(resolve_output_name("dir.txt", false, true), "");
}

TEST_F(FileIo, OfferExtensionRename) {
  type_lines("\n");
  // The empty line accepts the default, which the capital Y in the prompt announces.
  EXPECT_EQ(offer_extension_rename("data", ".zip"), "data.zip");
  EXPECT_EQ(messages(), "\nShould 'data' be renamed to 'data.zip' (Y/n)? ");
  type_lines("n\n");
  EXPECT_EQ(offer_extension_rename("data.bin", ".zip"), "");
  // No typed line is left. Both remaining calls have to decline by themselves: one name already
  // has the extension, and for the other the target exists.
  EXPECT_EQ(offer_extension_rename("data.zip", ".zip"), "");
  write_file("taken.zip", "");
  EXPECT_EQ(offer_extension_rename("taken", ".zip"), "");
}

// ---- file names ------------------------------------------------------------------------

TEST(FileNames, TailsAndExtensions) {
  // Slash, backslash and colon all count as separators, and a name that ends in one has an empty
  // tail.
  EXPECT_EQ(path_tail("c:\\dir/sub\\name.txt"), "name.txt");
  EXPECT_EQ(path_tail("a:b"), "b");
  EXPECT_EQ(path_tail("dir/"), "");
  EXPECT_EQ(path_tail("plain"), "plain");

  // A bare ".qex" has no name in front of the extension and so does not count. The comparison is
  // case-sensitive.
  EXPECT_FALSE(ends_with_extension(".qex", ".qex"));
  EXPECT_FALSE(ends_with_extension("A.QEX", ".qex"));
  EXPECT_TRUE(ends_with_extension("a.qex", ".qex"));

  // Only a dot in the last path component starts an extension; the one in dir.d is ignored.
  EXPECT_TRUE(lacks_extension("dir.d/name"));
  EXPECT_FALSE(lacks_extension("dir/name.txt"));

  // Only the last extension is affected: a.tar.gz strips to a.tar and is replaced to a.tar.asc,
  // while add_default_extension leaves it as it is.
  struct row {
    const char* name;
    const char* stripped;
    const char* with_default;
    const char* replaced;
  };
  for (const row r : {row{"letter.txt", "letter", "letter.txt", "letter.asc"},
                      row{"letter", "letter", "letter.asc", "letter.asc"},
                      row{"dir.d/letter", "dir.d/letter", "dir.d/letter.asc", "dir.d/letter.asc"},
                      row{"a.tar.gz", "a.tar", "a.tar.gz", "a.tar.asc"}}) {
    std::string s = r.name;
    strip_extension(s);
    EXPECT_EQ(s, r.stripped);
    s = r.name;
    add_default_extension(s, ".asc");
    EXPECT_EQ(s, r.with_default);
    s = r.name;
    replace_extension(s, ".asc");
    EXPECT_EQ(s, r.replaced);
  }

  // The form is exactly ".$" and two digits at the very end, so one digit, three digits, a letter
  // or a further extension is rejected.
  EXPECT_TRUE(looks_like_temp_name("dir/qextemp.$07"));
  EXPECT_FALSE(looks_like_temp_name("qextemp.$7"));
  EXPECT_FALSE(looks_like_temp_name("qextemp.$0a"));
  EXPECT_FALSE(looks_like_temp_name("qextemp.$001"));
  EXPECT_FALSE(looks_like_temp_name("x.$07.txt"));

  std::string s = "a\\b\\c.txt";
  slashes_to_forward(s);
  EXPECT_EQ(s, "a/b/c.txt");
}

TEST(FileNames, HomeFilePathAndDirectories) {
  ::unsetenv("QEXPATH");
  EXPECT_EQ(home_file_path("pubring.qex"), "pubring.qex");
  ::setenv("QEXPATH", "/home/q", 1);
  EXPECT_EQ(home_file_path("pubring.qex"), "/home/q/pubring.qex");
  ::setenv("QEXPATH", "/home/q/", 1);
  EXPECT_EQ(home_file_path("pubring.qex"), "/home/q/pubring.qex");
  // One slash and 49 letters make 50 characters, the longest QEXPATH accepted. With one more the
  // variable is ignored and the bare name comes back.
  const std::string fifty = "/" + std::string(49, 'h');
  ::setenv("QEXPATH", fifty.c_str(), 1);
  EXPECT_EQ(home_file_path("x"), fifty + "/x");
  ::setenv("QEXPATH", (fifty + "h").c_str(), 1);
  EXPECT_EQ(home_file_path("x"), "x");
  ::unsetenv("QEXPATH");

  set_temp_dir("/var/tmp");
  EXPECT_EQ(temp_dir(), "/var/tmp/");
  set_temp_dir("/var/tmp/");
  EXPECT_EQ(temp_dir(), "/var/tmp/");
  set_temp_dir("dos\\dir");
  // A slash is added because the name lacks one at its end; the backslash inside is not converted.
  EXPECT_EQ(temp_dir(), "dos\\dir/");
  set_temp_dir("");
  EXPECT_EQ(temp_dir(), "");
  set_output_dir("reports/averyverylongname.txt");
  EXPECT_EQ(output_dir(), "reports/");
  // The base name is cut to ten characters, so averyverylongname becomes averyveryl.
  EXPECT_EQ(temp_base_name(), "averyveryl");
  set_output_dir("qextemp");
}

// ---- copies and canonical text ----------------------------------------------------------

class Copies : public FileIo {
 protected:
  // Runs one copy routine from a file holding input to a new file; returns the output.
  std::string through(int (*copy)(std::FILE*, std::FILE*, std::uint32_t), const std::string& input,
                      std::uint32_t count = UINT32_MAX, int* status = nullptr) {
    // count limits the input bytes taken, and its default is far above the inputs used here, so
    // the copy runs to the end. A caller that passes status judges the result itself; otherwise
    // anything but 0 fails the test.
    write_file("in.bin", input);
    file_ptr in(std::fopen("in.bin", "rb"));
    file_ptr out(std::fopen("out.bin", "wb"));
    const int st = copy(in.get(), out.get(), count);
    if (status != nullptr) {
      *status = st;
    } else {
      EXPECT_EQ(st, 0);
    }
    // Closing writes out what stdio still buffers; read before that, the file could lack its tail.
    out.reset();
    return read_file("out.bin");
  }
};

// The canonical form by the rules themselves, one byte at a time.
std::string canonical_model(const std::string& in, bool strip) {
  std::string out;
  std::size_t spaces = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    // The skipped CR leaves the held spaces alone, so in "a \r\n" the space still counts as
    // trailing when the LF arrives. A CR without LF is ordinary text.
    if (c == '\r' && i + 1 < in.size() && in[i + 1] == '\n') {
      continue;  // CR LF reads as LF
    }
    // Spaces are only counted until the next byte decides: a line end drops them, other text
    // writes them. With strip on, "a  \nb  " gives "a\r\nb".
    if (strip && c == ' ') {
      ++spaces;
    } else if (c == '\n') {
      spaces = 0;
      out += "\r\n";
    } else {
      out.append(spaces, ' ');
      spaces = 0;
      out += c;
    }
  }
  // Spaces still held at the end of the input are trailing too and are left out.
  return out;
}

TEST_F(Copies, CanonicalTextCases) {
  struct row {
    const char* in;
    bool strip;
    const char* out;
  };
  // In "\r\r\n" only the second CR belongs to the line end; the first is kept as text. For the
  // same reason the spaces before a lone CR survive stripping.
  const row rows[] = {
      {"a  \nb  ", true, "a\r\nb"},
      {"a  \nb  ", false, "a  \r\nb  "},
      {"a\r\nb\r\n", false, "a\r\nb\r\n"},
      {"a\rb", false, "a\rb"},
      {"a\r", false, "a\r"},
      {"\r\r\n", false, "\r\r\n"},
      {"a \r\n", true, "a\r\n"},
      {"a \rb \r", true, "a \rb \r"},
      {"", false, ""},
  };
  for (const row& r : rows) {
    run.strip_trailing_spaces = r.strip;
    EXPECT_EQ(through(copy_to_canonical_text, r.in), r.out) << r.in << " strip " << r.strip;
  }
  run.strip_trailing_spaces = false;
  // The way back drops every CR, including those not followed by LF.
  EXPECT_EQ(through(copy_from_canonical_text, "a\r\nb\r\r\nc\r"), "a\nb\nc");
  // The count refers to input, not output: the four bytes "ab\nc" become five.
  EXPECT_EQ(through(copy_to_canonical_text, "ab\ncd\n", 4), "ab\r\nc");
}

// Long runs of spaces are written in pieces (no buffer overrun), and line ends split
// across the 4096-byte blocks are still recognised.
TEST_F(Copies, BlockBoundariesAndLongSpaceRuns) {
  // The 20000 spaces must be kept because text follows them, but that is not known until the x
  // arrives many blocks later. The 9000 after it must vanish.
  const std::string spaces_then_text = std::string(20000, ' ') + "x" + std::string(9000, ' ');
  run.strip_trailing_spaces = true;
  EXPECT_EQ(through(copy_to_canonical_text, spaces_then_text), std::string(20000, ' ') + "x");
  // At 4094 the CR is the last byte of the first block and the LF opens the second. At 4095 the
  // space ends the block, and at 8191 it ends the second block.
  for (std::size_t at : {4094u, 4095u, 4096u, 8191u}) {
    const std::string in = std::string(at, 'a') + " \r\n" + "b";
    for (bool strip : {false, true}) {
      run.strip_trailing_spaces = strip;
      EXPECT_EQ(through(copy_to_canonical_text, in), canonical_model(in, strip))
          << "at " << at << " strip " << strip;
    }
  }
}

TEST_F(Copies, CanonicalTextAgreesWithTheRulesOnRandomText) {
  const char* scale = std::getenv("QEX_TEST_SCALE");
  // Twenty rounds by default; the environment variable multiplies that, and values below 1 count
  // as 1.
  const int rounds = 20 * (scale != nullptr ? std::max(1, std::atoi(scale)) : 1);
  const unsigned seed = std::random_device{}();
  // The seed differs from run to run, so it is printed to let a failing text be generated again.
  std::printf("seed %u\n", seed);
  std::mt19937 rng(seed);
  // The space is listed twice, so that runs of spaces before line ends turn up often.
  const char alphabet[] = {'a', ' ', ' ', '\r', '\n', 'z'};
  for (int round = 0; round < rounds; ++round) {
    std::string in(rng() % 20000, '\0');
    for (char& c : in) {
      c = alphabet[rng() % sizeof alphabet];
    }
    const bool strip = (round & 1) != 0;
    run.strip_trailing_spaces = strip;
    const std::string out = through(copy_to_canonical_text, in);
    ASSERT_EQ(out, canonical_model(in, strip)) << "seed " << seed << " round " << round;
    run.strip_trailing_spaces = false;
    std::string back = out;
    // Erasing all CRs models the reverse conversion, which treats lone ones and those in line ends
    // alike.
    std::erase(back, '\r');
    ASSERT_EQ(through(copy_from_canonical_text, out), back) << "seed " << seed;
  }
}

TEST_F(Copies, CopyBytesCountsAndPositions) {
  std::string data(10000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) {
    // Seven steps through all 256 byte values before repeating, so zero, CR and LF occur and show
    // that copy_bytes changes none of them.
    data[i] = static_cast<char>(i * 7);
  }
  EXPECT_EQ(through(copy_bytes, data), data);
  // One byte more than a 4096-byte block, so the count has to hold across a block boundary.
  EXPECT_EQ(through(copy_bytes, data, 4097), data.substr(0, 4097));
  EXPECT_EQ(through(copy_bytes, data, 0), "");

  write_file("in.bin", data);
  file_ptr in(std::fopen("in.bin", "rb"));
  file_ptr out(std::fopen("out.bin", "wb"));
  // The arguments are count, then start: 100 bytes from offset 5000.
  EXPECT_EQ(copy_bytes_from(in.get(), out.get(), 100, 5000), 0);
  out.reset();
  EXPECT_EQ(read_file("out.bin"), data.substr(5000, 100));
  std::fseek(in.get(), 1234, SEEK_SET);
  // From position 1234 there are 8766 bytes left. Measuring them must not move the stream, as the
  // next line checks.
  EXPECT_EQ(bytes_remaining(in.get()), 10000u - 1234u);
  EXPECT_EQ(std::ftell(in.get()), 1234);
}

TEST_F(Copies, WholeFileCopiesAndCanonicalisation) {
  write_file("text.txt", "one  \r\ntwo\n");
  EXPECT_EQ(copy_file_by_name("text.txt", "copy.txt"), 0);
  EXPECT_EQ(read_file("copy.txt"), "one  \r\ntwo\n");
  EXPECT_EQ(canonicalize_text_file("text.txt", "canon.txt"), 0);
  // The existing CR LF is not doubled and the bare LF gains its CR. The spaces stay because
  // stripping is off.
  EXPECT_EQ(read_file("canon.txt"), "one  \r\ntwo\r\n");
  // The conversion setting is shared by the whole program, so canonicalising one file must leave
  // it as it was.
  EXPECT_EQ(run.text_conversion, CONV_NONE);
  EXPECT_EQ(copy_file_by_name("missing.txt", "copy2.txt"), -1);
  EXPECT_EQ(copy_file_by_name("text.txt", "no/dir/copy.txt"), -1);
}

TEST_F(Copies, FullDeviceIsDiskFull) {
  write_file("big.bin", std::string(100000, 'x'));
  // Writes to /dev/full always fail with the error for a full disk, so no disk has to be filled.
  EXPECT_EQ(copy_file_by_name("big.bin", "/dev/full"), -1);
  EXPECT_EQ(messages(), "\nDisk full.\n");
}

// A file size limit makes writes fail the way a full disk does; the partial output of
// a failed move is removed and the source kept.
TEST_F(Copies, FileSizeLimitFailsCopiesAndMoves) {
  const std::string data(200000, 'q');
  write_file("big.bin", data);
  struct stat here {}, shm {};
  // Only a move between file systems writes data. A rename would succeed under the limit, so that
  // step is left out when there is no second one.
  const bool cross = ::stat(".", &here) == 0 && ::stat("/dev/shm", &shm) == 0 &&
                     here.st_dev != shm.st_dev;
  const std::string far = "/dev/shm/qf_limit_" + std::to_string(::getpid());
  const int result = in_child([&] {
    // The default action of SIGXFSZ ends the process. Ignored, it lets the write return an error
    // that the copy routine can handle.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit lim{50000, 50000};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    if (copy_file_by_name("big.bin", "copy.bin") != -1) {
      return 1;
    }
    if (canonicalize_text_file("big.bin", "canon.bin") != -1) {
      return 2;
    }
    if (cross && move_file("big.bin", far) != -1) {
      return 3;
    }
    return 0;
  });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(read_file("big.bin"), data);
  if (cross) {
    EXPECT_FALSE(path_exists(far));
  }
  const std::string text = messages();
  // More than one step fails in the child, so the message is searched for and not compared as a
  // whole.
  EXPECT_NE(text.find("\nFile write error.\n"), std::string::npos) << text;
}

TEST_F(Copies, StandardStreams) {
  const std::string data = std::string(3000, 'z') + "\r\n";
  write_file("data.bin", data);
  const int result = in_child([&] {
    const int data_fd = ::open("data.bin", O_RDONLY);
    ::dup2(data_fd, 0);
    if (stdin_to_file("from_stdin.bin") != 0) {
      return 1;
    }
    // Text buffered for the old standard output would otherwise end up in stdout.bin once
    // descriptor 1 is replaced.
    std::fflush(stdout);
    const int fd = ::open("stdout.bin", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    if (file_to_stdout("data.bin") != 0) {
      return 2;
    }
    const int full = ::open("/dev/full", O_WRONLY);
    ::dup2(full, 1);
    // A small file may fit in stdio's buffer, so the error may not show until stdout is flushed.
    // file_to_stdout has to notice it even then.
    if (file_to_stdout("data.bin") != -1) {
      return 3;
    }
    if (file_to_stdout("missing.bin") != -1) {
      return 4;
    }
    return 0;
  });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(read_file("from_stdin.bin"), data);
  EXPECT_EQ(read_file("stdout.bin"), data);
  // Just one message is expected, so the missing input file adds none to this stream.
  EXPECT_EQ(messages(), "\aWrite error on stdout.\n");
}

// Every copy of a stage ends the run at the user's break instead of going on through a
// large file; the move that hands over a finished result completes.
TEST_F(Copies, ABreakRequestStopsTheCopiesButNotTheFinalMove) {
  const std::string data(100000, 'b');
  write_file("data.bin", data);
  const auto streams = [](int (*copy)(std::FILE*, std::FILE*, std::uint32_t)) {
    // The function pointer is captured by value because the closure runs after this call has
    // returned.
    return [copy] {
      file_ptr in(std::fopen("data.bin", "rb"));
      file_ptr out(std::fopen("out.bin", "wb"));
      (void)copy(in.get(), out.get(), UINT32_MAX);
    };
  };
  const std::pair<const char*, std::function<void()>> copies[] = {
      {"copy_bytes", streams(copy_bytes)},
      {"copy_to_canonical_text", streams(copy_to_canonical_text)},
      {"copy_from_canonical_text", streams(copy_from_canonical_text)},
      {"copy_file_by_name", [] { (void)copy_file_by_name("data.bin", "out.bin"); }},
      {"canonicalize_text_file", [] { (void)canonicalize_text_file("data.bin", "out.bin"); }},
      {"stdin_to_file",
       [] {
         ::dup2(::open("data.bin", O_RDONLY), 0);
         (void)stdin_to_file("out.bin");
       }},
      {"file_to_stdout",
       [] {
         ::dup2(::open("/dev/null", O_WRONLY), 1);
         (void)file_to_stdout("data.bin");
       }},
  };
  // Several bodies replace descriptors 0 or 1 and never restore them, so they rely on
  // with_break_pending to keep them apart from this process.
  for (const auto& [name, copy] : copies) {
    SCOPED_TRACE(name);
    EXPECT_EQ(test::with_break_pending(copy), test::BREAK_ENDED_IT);
  }

  struct stat here {}, shm {};
  // The move has to be one that copies, since a rename has no loop in which a break could be
  // noticed.
  if (::stat(".", &here) != 0 || ::stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev) {
    GTEST_SKIP() << "no second file system at /dev/shm for a move that copies";
  }
  const std::string far = "/dev/shm/qf_break_" + std::to_string(::getpid());
  EXPECT_EQ(test::with_break_pending([&] {
              // Leaving with status 3 keeps a failed move from passing as a normal return.
              if (move_file("data.bin", far) != 0) {
                ::_exit(3);
              }
            }),
            test::BODY_RETURNED);
  EXPECT_EQ(read_file(far), data);
  EXPECT_FALSE(path_exists("data.bin"));
  ::unlink(far.c_str());
}

// A read error on standard input is no end of the data.
TEST_F(Copies, UnreadableStandardInputIsAFailure) {
  const int result = in_child([] {
    ::dup2(::open("/dev/null", O_WRONLY), 0);  // reading it fails
    // Success here would mean that the failed read was taken for an empty input.
    return stdin_to_file("from_stdin.bin") == -1 ? 0 : 1;
  });
  EXPECT_EQ(result, 0);
}

// ---- the text test, wiping, memory -------------------------------------------------------

TEST_F(FileIo, LooksLikeTextFile) {
  struct row {
    // A std::string and not a char pointer, because some samples contain a zero byte.
    std::string bytes;
    bool text;
  };
  // Form feed, tab, line ends, 0x1a, 0x1b and bytes from 0x80 up pass as text. Other control bytes
  // such as 0x03, 0x0e and 0x1f do not, and neither does an empty file.
  const row rows[] = {
      {"\f\x1b\f", true},
      {"plain text\r\n\ttabbed\x1a", true},
      {"\x80\xe9\xff high bytes", true},
      {std::string(1, '\0'), false},
      {"\x0e", false},
      {"text\x1f", false},
      {"", false},
      {"PK\x03\x04 rest", false},
      {std::string(600, 'a') + std::string(1, '\0'), true},  // beyond the first 512 bytes
  };
  for (const row& r : rows) {
    write_file("sample", r.bytes);
    EXPECT_EQ(looks_like_text_file("sample"), r.text) << r.bytes.size() << " bytes";
  }
  EXPECT_FALSE(looks_like_text_file("missing"));
}

std::string hex(const std::string& s) {
  std::string out;
  char b[3];
  // The loop variable must be unsigned: a negative char would widen to ffffff80, and the
  // three-byte buffer would keep just "ff".
  for (unsigned char c : s) {
    std::snprintf(b, sizeof b, "%02x", c);
    out += b;
  }
  return out;
}

TEST_F(FileIo, OverwriteStreamWritesTheGeneratedFiller) {
  const auto records = read_vec("overwrite.vec");
  ASSERT_EQ(records.size(), 5u);
  // The fields are used by position: file length, the first 16 bytes in hex, 16 bytes from offset
  // 8192, and the MD5 of the whole file.
  for (const auto& r : records) {
    const std::size_t len = std::stoul(r[0].second);
    write_file("victim", std::string(len, 's'));
    {
      // Mode r+b keeps the existing content and length; a w mode would truncate the file and leave
      // nothing to overwrite.
      file_ptr f(std::fopen("victim", "r+b"));
      EXPECT_EQ(overwrite_stream(f.get()), 0);
      // The final position shows that exactly len bytes were written, neither stopping short nor
      // growing the file.
      EXPECT_EQ(std::ftell(f.get()), static_cast<long>(len));
    }
    const std::string d = read_file("victim");
    ASSERT_EQ(d.size(), len);
    EXPECT_EQ(hex(d.substr(0, 16)), r[1].second) << len;
    // A file of 8192 bytes or less has no second sample and is expected to give an empty string.
    // The test also avoids substr, which throws for a start beyond the end.
    EXPECT_EQ(hex(d.size() > 8192 ? d.substr(8192, 16) : ""), r[2].second) << len;
    md5_context ctx;
    md5_init(ctx);
    md5_update(ctx, d.data(), d.size());
    std::uint8_t digest[16];
    md5_final(digest, ctx);
    EXPECT_EQ(hex(std::string(reinterpret_cast<char*>(digest), 16)), r[3].second) << len;
  }
  write_file("empty", "");
  // Having nothing to overwrite is success; only a file that cannot be opened is a failure.
  EXPECT_EQ(wipe_file("empty"), 0);
  EXPECT_EQ(read_file("empty"), "");
  EXPECT_EQ(wipe_file("missing"), -1);
}

TEST(Memory, AllocZeroedGivesZeroedMemory) {
  // A request for zero bytes must still give a usable non-null pointer, so callers can treat null
  // as failure.
  const alloc_ptr p = alloc_zeroed(0);
  ASSERT_NE(p, nullptr);
  const alloc_ptr q = alloc_zeroed(4096);
  EXPECT_EQ(q[0], 0);
  EXPECT_EQ(q[4095], 0);
}

}  // namespace
}  // namespace qex
