#include "env/tempfiles.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/interrupt.h"
#include "base/process_state.h"
#include "env/paths.h"
#include "env/textcopy.h"
#include "env/wipe.h"
#include "scratch_dir.h"
#include "support/harness.h"

namespace qex {
namespace {

using ::testing::HasSubstr;

using test::file_mode;
using test::in_child;
using test::read_file;
using test::write_file;

constexpr uid_t NOBODY = test::NOBODY_ID;

class TempFiles : public test::scratch_dir_test {};

TEST_F(TempFiles, NinthTempfileFailsAndNamesCountUp) {
  std::vector<std::string> names;
  for (int i = 0; i < 8; ++i) {
    names.push_back(tempfile(0).release());
    char want[16];
    std::snprintf(want, sizeof want, "qextemp.$%02d", i);
    EXPECT_EQ(names.back(), want);
    EXPECT_TRUE(is_plain_file(names.back()));
    EXPECT_EQ(file_mode(names.back()), 0600u);
  }
  ::testing::internal::CaptureStderr();
  const temp_file ninth = tempfile(0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "\n\aOut of temporary files\n");
  EXPECT_FALSE(ninth);
  EXPECT_EQ(ninth.name(), "");
  EXPECT_EQ(ninth.failure(), exit_code::FILE_ERROR);

  // A freed slot and its number are used again.
  rmtemp(names[3]);
  EXPECT_FALSE(path_exists(names[3]));
  EXPECT_EQ(tempfile(0).release(), names[3]);
  remove_all_temps();
  EXPECT_TRUE(temp_files_on_disk().empty());
}

TEST_F(TempFiles, ExistingNamesAndLinksAreSkippedNotFollowed) {
  write_file("qextemp.$00", "someone's file");
  ASSERT_EQ(::symlink("target-of-link", "qextemp.$01"), 0);
  const std::string name = tempfile(0).release();
  EXPECT_EQ(name, "qextemp.$02");
  EXPECT_EQ(read_file("qextemp.$00"), "someone's file");
  EXPECT_FALSE(path_exists("target-of-link"));
}

// Someone moves a temporary file away and puts a link to a file of theirs under its
// name: the stages still read and write the file the registry made, the wipe overwrites
// that file, and the name is not renamed into the output.
TEST_F(TempFiles, UsedThroughTheirDescriptorWhateverIsPutUnderTheName) {
  write_file("victim", "the victim's file\n");
  write_file("plain.txt", "the plaintext\n");
  mutable_settings().force = true;
  temp_file temp = tempfile(TF_WIPE);
  ASSERT_TRUE(temp);
  const std::string name = temp.name();
  ASSERT_EQ(::rename(name.c_str(), "moved-away"), 0);
  ASSERT_EQ(::symlink("victim", name.c_str()), 0);

  EXPECT_EQ(copy_file_by_name("plain.txt", name), 0);
  EXPECT_EQ(read_file("moved-away"), "the plaintext\n");
  {
    file_ptr in = open_stage_stream(name, "rb");
    ASSERT_TRUE(in);
    char back[32] = {};
    EXPECT_EQ(std::fread(back, 1, sizeof back, in.get()), 14u);
    EXPECT_STREQ(back, "the plaintext\n");
  }

  EXPECT_EQ(temp.save("result.txt"), "");
  EXPECT_FALSE(path_exists("result.txt"));
  EXPECT_THAT(messages(), HasSubstr("Can't create output file 'result.txt'"));

  temp.remove();
  EXPECT_EQ(read_file("victim"), "the victim's file\n");
  EXPECT_EQ(read_file("moved-away").find("plaintext"), std::string::npos) << "not wiped";
  EXPECT_EQ(read_file("moved-away").size(), 14u);
}

// A temporary file its owner renamed into place keeps its data: forgetting it frees the
// slot without the wipe through its descriptor, which would reach the renamed file.
// A copy renamed over another registered temporary file takes over that slot, so that
// the name is still known as the file it holds.
TEST_F(TempFiles, FilesRenamedByTheirOwnerAreLeftAlone) {
  temp_file key = tempfile(TF_WIPE);
  write_file(key.name(), "secret key ring");
  ASSERT_EQ(::rename(key.name().c_str(), "secring.qex"), 0);
  key.forget();
  EXPECT_FALSE(key);
  remove_all_temps();
  EXPECT_EQ(read_file("secring.qex"), "secret key ring");

  const std::string ring = tempfile(TF_WIPE).release();
  const std::string copy = tempfile(0).release();
  write_file(ring, "old copy");
  write_file(copy, "new copy");
  ASSERT_EQ(rename_temp_over(copy, ring), 0);
  EXPECT_FALSE(is_temp_file(copy));
  EXPECT_TRUE(is_temp_file(ring));
  EXPECT_EQ(rename_temp_over(copy, ring), -1);  // no longer registered
  ASSERT_EQ(save_with_backup(ring, "pubring.qex"), 0) << messages();
  EXPECT_EQ(read_file("pubring.qex"), "new copy");
  remove_all_temps();
  EXPECT_EQ(read_file("pubring.qex"), "new copy");
}

TEST_F(TempFiles, TempfileFollowsOutputDirAndFallsBackToTmp) {
  ASSERT_EQ(::mkdir("out", 0755), 0);
  ASSERT_EQ(::mkdir("tmp", 0755), 0);
  set_temp_dir("tmp");
  set_output_dir("out/report.txt");
  EXPECT_EQ(output_dir(), "out/");
  EXPECT_EQ(temp_base_name(), "report");
  EXPECT_EQ(tempfile(0).release(), "out/report.$00");
  EXPECT_EQ(tempfile(TF_USE_TMP).release(), "tmp/report.$01");

  // An output directory that cannot take the file: the TMP directory is used instead.
  set_output_dir("missing/dir/letter.txt");
  EXPECT_EQ(tempfile(0).release(), "tmp/letter.$02");
  set_output_dir("");
  EXPECT_EQ(output_dir(), "tmp/");
}

TEST_F(TempFiles, TempfileThatCannotBeCreatedIsABadFileUse) {
  set_temp_dir("missing-tmp");
  set_output_dir("missing-out/x.txt");
  run.message_stream = stderr;
  ::testing::internal::CaptureStderr();
  const temp_file none = tempfile(0);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("Cannot create temporary file 'missing-tmp/x.$00'"));
  EXPECT_FALSE(none);
  EXPECT_EQ(none.failure(), exit_code::FILE_USE);
}

TEST_F(TempFiles, WipeFlagOverwritesBeforeRemoval) {
  // A second link to each file shows what was left in its blocks after removal.
  const std::string wiped_name = tempfile(TF_WIPE).release();
  const std::string plain_name = tempfile(0).release();
  write_file(wiped_name, "secret plaintext");
  write_file(plain_name, "ordinary data");
  ASSERT_EQ(::link(wiped_name.c_str(), "wiped.link"), 0);
  ASSERT_EQ(::link(plain_name.c_str(), "plain.link"), 0);
  remove_all_temps();
  EXPECT_FALSE(path_exists(wiped_name));
  EXPECT_FALSE(path_exists(plain_name));
  const std::string left = read_file("wiped.link");
  EXPECT_EQ(left.size(), 16u);
  EXPECT_EQ(left.find("secret"), std::string::npos);
  EXPECT_EQ(read_file("plain.link"), "ordinary data");
}

// A TF_WIPE file let go on a way out of failure is overwritten whole, as on success: a
// save refused (the output exists in batch mode), or the holder unwound by the user's
// break. A second link shows what was left in its blocks: none of its lines, and its
// length (more than one block of filler).
TEST_F(TempFiles, WipedOnTheWaysOutOfFailureToo) {
  std::string plain;
  for (int i = 0; i < 700; ++i) {
    plain += "plaintext line " + std::to_string(i) + " of the stage\n";
  }
  ASSERT_GT(plain.size(), 16384u);
  const auto holds_plaintext = [&](const std::string& left) {
    for (std::size_t at = 0; at + 24 <= plain.size(); at += 24) {
      if (left.find(plain.substr(at, 24)) != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  mutable_settings().batchmode = true;
  write_file("result.txt", "the user's file");

  const std::vector<std::pair<const char*, std::function<void(temp_file&)>>> ways = {
      {"save refused", [](temp_file& held) { EXPECT_EQ(held.save("result.txt"), ""); }},
      {"break", [](temp_file&) { throw run_interrupted{}; }},
  };
  int n = 0;
  for (const auto& [what, fail] : ways) {
    SCOPED_TRACE(what);
    const std::string link = "left" + std::to_string(n++);
    std::string name;
    try {
      temp_file held = tempfile(TF_WIPE);
      ASSERT_TRUE(held);
      name = held.name();
      {
        file_ptr out = open_stage_stream(name, "wb");
        ASSERT_TRUE(out);
        ASSERT_EQ(std::fwrite(plain.data(), 1, plain.size(), out.get()), plain.size());
      }
      ASSERT_EQ(::link(name.c_str(), link.c_str()), 0);
      fail(held);
    } catch (const run_interrupted&) {
    }
    EXPECT_FALSE(path_exists(name));
    const std::string left = read_file(link);
    EXPECT_EQ(left.size(), plain.size());
    EXPECT_FALSE(holds_plaintext(left));
  }
  EXPECT_EQ(read_file("result.txt"), "the user's file");
}

TEST_F(TempFiles, RemovedBehindTheRegistrysBackFreesTheSlot) {
  std::vector<std::string> names;
  for (int i = 0; i < 8; ++i) {
    names.push_back(tempfile(0).release());
  }
  ::unlink(names[5].c_str());
  rmtemp(names[5]);
  EXPECT_EQ(tempfile(0).release(), names[5]);
}

// The holder removes its file when it goes (overwritten first under TF_WIPE) unless it
// released it; a move hands the file over, and a holder given another file removes its
// own first. Every slot is free again afterwards.
TEST_F(TempFiles, TempFileHolderRemovesItsFileUnlessReleased) {
  std::string name;
  {
    const temp_file held = tempfile(TF_WIPE);
    ASSERT_TRUE(held);
    name = held.name();
    write_file(name, "secret plaintext");
    ASSERT_EQ(::link(name.c_str(), "held.link"), 0);
  }
  EXPECT_FALSE(path_exists(name));
  EXPECT_EQ(read_file("held.link").size(), 16u);
  EXPECT_EQ(read_file("held.link").find("secret"), std::string::npos);

  {
    temp_file held = tempfile(0);
    name = held.release();
    EXPECT_FALSE(held);
    EXPECT_EQ(held.name(), "");
  }
  EXPECT_TRUE(path_exists(name));
  rmtemp(name);  // still registered
  EXPECT_FALSE(path_exists(name));

  temp_file first = tempfile(0);
  const std::string first_name = first.name();
  temp_file second(std::move(first));
  EXPECT_FALSE(first);
  EXPECT_EQ(second.name(), first_name);
  first = tempfile(0);
  const std::string other_name = first.name();
  EXPECT_NE(other_name, first_name);
  second = std::move(first);
  EXPECT_FALSE(first);
  EXPECT_FALSE(path_exists(first_name));
  EXPECT_TRUE(path_exists(other_name));
  EXPECT_EQ(second.name(), other_name);
  second.remove();
  EXPECT_FALSE(second);
  EXPECT_FALSE(path_exists(other_name));

  for (int i = 0; i < 8; ++i) {
    EXPECT_NE(tempfile(0).release(), "");
  }
}

// save() lets go of a saved file only: the name the registry gives out again belongs to
// the new holder, and a refused save leaves the file with the holder, which removes it.
TEST_F(TempFiles, TempFileSaveLetsGoOfTheSavedFileOnly) {
  std::string reused;
  {
    temp_file held = tempfile(0);
    const std::string name = held.name();
    write_file(name, "output");
    EXPECT_EQ(held.save("result.txt"), "result.txt");
    EXPECT_FALSE(held);
    temp_file next = tempfile(0);
    EXPECT_EQ(next.name(), name);  // the number is free again
    write_file(next.name(), "next stage");
    reused = next.release();
  }
  EXPECT_EQ(read_file("result.txt"), "output");
  EXPECT_EQ(read_file(reused), "next stage");
  rmtemp(reused);

  mutable_settings().batchmode = true;
  std::string refused_name;
  {
    temp_file refused = tempfile(0);
    refused_name = refused.name();
    write_file(refused_name, "new");
    EXPECT_EQ(refused.save("result.txt"), "");
    EXPECT_TRUE(refused);
    EXPECT_EQ(refused.name(), refused_name);
    EXPECT_EQ(read_file(refused_name), "new");
  }
  EXPECT_FALSE(path_exists(refused_name));
  EXPECT_EQ(read_file("result.txt"), "output");
}

TEST_F(TempFiles, SavetempGivesUmaskModeOrKeepsPrivate) {
  const mode_t old_mask = ::umask(022);
  const std::string out_name = tempfile(0).release();
  const std::string ring_name = tempfile(TF_PRIVATE).release();
  write_file(out_name, "output");
  write_file(ring_name, "ring");
  EXPECT_EQ(savetemp(out_name, "result.txt"), "result.txt");
  EXPECT_EQ(savetemp(ring_name, "secring.qex"), "secring.qex");
  ::umask(old_mask);
  EXPECT_EQ(read_file("result.txt"), "output");
  EXPECT_EQ(file_mode("result.txt"), 0644u);
  EXPECT_EQ(file_mode("secring.qex"), 0600u);
  EXPECT_FALSE(path_exists(out_name));
  // Both slots are free again.
  for (int i = 0; i < 8; ++i) {
    EXPECT_NE(tempfile(0).release(), "");
  }
}

TEST_F(TempFiles, SavetempRefusedInBatchModeKeepsEverything) {
  mutable_settings().batchmode = true;
  write_file("result.txt", "old");
  const std::string name = tempfile(0).release();
  write_file(name, "new");
  EXPECT_EQ(savetemp(name, "result.txt"), "");
  EXPECT_EQ(messages(), "\n\aOutput file 'result.txt' already exists.\n");
  EXPECT_EQ(read_file("result.txt"), "old");
  EXPECT_EQ(read_file(name), "new");
  remove_all_temps();  // still registered: cleaned up at exit
  EXPECT_FALSE(path_exists(name));

  mutable_settings().force = true;
  const std::string again = tempfile(0).release();
  write_file(again, "new");
  EXPECT_EQ(savetemp(again, "result.txt"), "result.txt");
  EXPECT_EQ(read_file("result.txt"), "new");
  EXPECT_EQ(savetemp("result.txt", "result.txt"), "result.txt");
}

// An output may be named like a temporary file of the run: its own name, the name of
// another registered file, or its own name spelt another way. In every case the saved
// file survives the clean-up at exit, holding the data and with the mode of an output.
TEST_F(TempFiles, SavedOutputNamedLikeATemporaryFileSurvivesTheCleanUp) {
  struct row {
    const char* what;
    std::function<std::string(const std::string& saved, const std::string& other)> wanted;
  };
  const std::vector<row> rows = {
      {"its own name", [](const std::string& saved, const std::string&) { return saved; }},
      {"another temporary file's name",
       [](const std::string&, const std::string& other) { return other; }},
      {"its own name spelt another way",
       [](const std::string& saved, const std::string&) { return "./" + saved; }},
  };
  for (const bool force : {false, true}) {
    for (const row& r : rows) {
      SCOPED_TRACE(std::string(r.what) + (force ? ", force" : ""));
      tempfiles_reset();
      mutable_settings().batchmode = true;
      mutable_settings().force = force;
      const mode_t old_mask = ::umask(022);
      const std::string other = tempfile(TF_WIPE).release();
      const std::string saved = tempfile(TF_WIPE).release();
      write_file(other, "scratch of an earlier stage");
      write_file(saved, "the plaintext");
      const std::string wanted = r.wanted(saved, other);
      EXPECT_EQ(savetemp(saved, wanted), wanted);
      ::umask(old_mask);
      remove_all_temps();
      EXPECT_EQ(read_file(wanted), "the plaintext");
      EXPECT_EQ(file_mode(wanted), 0644u);
      // The slot of the saved file is free for the next temporary file.
      const std::string next = tempfile(0).release();
      EXPECT_NE(next, "");
      EXPECT_NE(next, wanted);
      rmtemp(next);
      ::unlink(wanted.c_str());
      ::unlink(other.c_str());
      ::unlink(saved.c_str());
    }
  }
}

// FORCE replaces a file that was there before the run, never one this run saved: under
// whatever name reaches it, a second save is refused in batch mode like any other.
TEST_F(TempFiles, ForceNeverReplacesAnOutputOfThisRun) {
  mutable_settings().batchmode = true;
  mutable_settings().force = true;
  write_file("before.txt", "from an earlier run");
  const std::string first = tempfile(0).release();
  write_file(first, "first");
  ASSERT_EQ(savetemp(first, "before.txt"), "before.txt");
  EXPECT_EQ(read_file("before.txt"), "first");
  EXPECT_TRUE(output_written_this_run("before.txt"));
  ASSERT_EQ(::link("before.txt", "same.txt"), 0);
  for (const char* name : {"before.txt", "./before.txt", "same.txt"}) {
    const std::string second = tempfile(0).release();
    write_file(second, "second");
    messages();
    EXPECT_EQ(savetemp(second, name), "") << name;
    EXPECT_EQ(messages(), std::string("\n\aOutput file '") + name + "' already exists.\n");
    EXPECT_EQ(read_file("before.txt"), "first") << name;
    rmtemp(second);
  }
  EXPECT_FALSE(output_written_this_run("other.txt"));
  write_file("other.txt", "not ours");
  EXPECT_FALSE(output_written_this_run("other.txt"));
}

// Renames that cross file systems become copies; the private mode survives, and the
// source is wiped before removal.
TEST_F(TempFiles, SavetempAcrossFileSystemsCopiesAndWipesTheSource) {
  struct stat here {
  }, shm{};
  if (::stat(".", &here) != 0 || ::stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  const std::string dest = "/dev/shm/qf_fileio_" + std::to_string(::getpid());
  const std::string name = tempfile(TF_PRIVATE).release();
  write_file(name, "secret key ring");
  ASSERT_EQ(::link(name.c_str(), "source.link"), 0);
  EXPECT_EQ(savetemp(name, dest), dest);
  EXPECT_EQ(read_file(dest), "secret key ring");
  EXPECT_EQ(file_mode(dest), 0600u);
  EXPECT_FALSE(path_exists(name));
  EXPECT_EQ(read_file("source.link").find("secret"), std::string::npos);
  ::unlink(dest.c_str());
}

// An output that is a link to a file, a FIFO or a device is written into, never renamed
// over or removed; the temporary file is wiped and removed as after a copy.
TEST_F(TempFiles, SavetempWritesInPlace) {
  mutable_settings().force = true;
  write_file("target", "old");
  ASSERT_EQ(::symlink("target", "link"), 0);
  std::string name = tempfile(TF_WIPE).release();
  write_file(name, "secret plaintext");
  ASSERT_EQ(::link(name.c_str(), "source.link"), 0);
  EXPECT_EQ(savetemp(name, "link"), "link");
  EXPECT_EQ(output_target_of("link"), output_target::LINKED);
  EXPECT_EQ(read_file("target"), "secret plaintext");
  EXPECT_FALSE(path_exists(name));
  EXPECT_EQ(read_file("source.link").find("secret"), std::string::npos);

  ASSERT_EQ(::mkfifo("pipe", 0600), 0);
  std::string received;
  std::thread reader([&] { received = read_file("pipe"); });
  name = tempfile(0).release();
  write_file(name, "through the pipe");
  EXPECT_EQ(savetemp(name, "pipe"), "pipe");
  reader.join();
  EXPECT_EQ(received, "through the pipe");
  EXPECT_EQ(output_target_of("pipe"), output_target::DEVICE);

  // A write error there is the write error; the device stays, the data stays registered.
  ASSERT_EQ(::symlink("/dev/full", "full"), 0);
  name = tempfile(0).release();
  write_file(name, std::string(100000, 'x'));
  EXPECT_EQ(savetemp(name, "full"), "");
  EXPECT_THAT(messages(), HasSubstr("\nDisk full.\n"));
  EXPECT_EQ(output_target_of("full"), output_target::DEVICE);
  EXPECT_TRUE(path_exists(name));
  remove_all_temps();
  EXPECT_FALSE(path_exists(name));
}

TEST_F(TempFiles, SaveWithBackupKeepsTheOldFileAsBak) {
  write_file("pubring.qex", "old ring");
  write_file("pubring.bak", "older ring");
  std::string name = tempfile(0).release();
  write_file(name, "new ring");
  EXPECT_EQ(save_with_backup(name, "pubring.qex"), 0);
  EXPECT_EQ(read_file("pubring.qex"), "new ring");
  EXPECT_EQ(read_file("pubring.bak"), "old ring");

  // A ring that does not exist yet simply appears.
  name = tempfile(0).release();
  write_file(name, "first ring");
  EXPECT_EQ(save_with_backup(name, "secring.qex"), 0);
  EXPECT_EQ(read_file("secring.qex"), "first ring");
  EXPECT_FALSE(path_exists("secring.bak"));

  // A replacement that cannot be put in place leaves the old ring where it was.
  name = tempfile(0).release();
  write_file(name, "lost ring");
  ASSERT_EQ(std::remove(name.c_str()), 0);
  EXPECT_EQ(save_with_backup(name, "pubring.qex"), -1);
  EXPECT_EQ(read_file("pubring.qex"), "new ring");
  // The temporary file it would have been made from is gone.
  EXPECT_EQ(messages(), "Can't create output file 'pubring.qex': No such file or directory\n");
}

// While a ring is replaced again and again, its name and its backup's lead to a whole
// file at every moment (a process killed in the middle of a replacement leaves a ring and
// a backup behind): the old file gets the backup's name, by a rename, before the new one
// takes the ring's.
TEST_F(TempFiles, SaveWithBackupNeverLeavesTheNameEmpty) {
  constexpr int REPLACEMENTS = 1500;
  write_file("pubring.qex", "ring 0");
  write_file("pubring.bak", "an older ring");
  std::atomic<bool> done{false};
  std::atomic<long> looks{0};
  std::atomic<long> missing{0};
  std::thread watcher([&] {
    while (!done.load()) {
      struct stat st {};
      for (const char* name : {"pubring.qex", "pubring.bak"}) {
        if (::stat(name, &st) != 0) {
          ++missing;
        }
      }
      ++looks;
    }
  });
  for (int i = 1; i <= REPLACEMENTS; ++i) {
    const std::string name = tempfile(0).release();
    write_file(name, "ring " + std::to_string(i));
    ASSERT_EQ(save_with_backup(name, "pubring.qex"), 0);
  }
  done = true;
  watcher.join();
  EXPECT_GT(looks.load(), 0);
  EXPECT_EQ(missing.load(), 0) << "of " << looks.load() << " looks";
  EXPECT_EQ(read_file("pubring.qex"), "ring " + std::to_string(REPLACEMENTS));
  EXPECT_EQ(read_file("pubring.bak"), "ring " + std::to_string(REPLACEMENTS - 1));
}

// Read-only places need a user that root's privileges do not cover.
TEST_F(TempFiles, UnwritableOutputDirectoryAndReadOnlyFile) {
  ASSERT_EQ(::mkdir("ro", 0555), 0);
  write_file("locked.txt", "keep me");
  ASSERT_EQ(::chmod("locked.txt", 0444), 0);
  ASSERT_EQ(::chown(".", NOBODY, NOBODY), 0);
  const int result = in_child([] {
    if (::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0) {
      return 90;
    }
    const std::string name = tempfile(0).release();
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
    if (wipe_file("locked.txt") != -1) {
      return 4;
    }
    return 0;
  });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(read_file("locked.txt"), "keep me");
  EXPECT_FALSE(path_exists("ro/out.txt"));
  EXPECT_EQ(messages(), "Can't create output file 'ro/out.txt': Permission denied\n");
}

// A temporary file that cannot be removed keeps its slot, and the next sweep tries again.
TEST_F(TempFiles, UndeletableTempKeepsItsSlotUntilTheNextSweep) {
  ASSERT_EQ(::mkdir("d", 0755), 0);
  ASSERT_EQ(::chown("d", NOBODY, NOBODY), 0);
  write_file("child.err", "", 0666);
  const int result = in_child([] {
    if (::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0) {
      return 90;
    }
    const int err = ::open("child.err", O_WRONLY);
    ::dup2(err, 2);
    mutable_settings().verbose_mode = true;
    set_output_dir("d/x.txt");
    const std::string name = tempfile(0).release();
    if (name != "d/x.$00" || ::chmod("d", 0555) != 0) {
      return 1;
    }
    rmtemp(name);
    if (!path_exists(name)) {
      return 2;
    }
    ::chmod("d", 0755);
    remove_all_temps();
    return path_exists(name) ? 3 : 0;
  });
  EXPECT_EQ(result, 0);
  EXPECT_FALSE(path_exists("d/x.$00"));
  const std::string text = messages();
  EXPECT_NE(text.find("rmtemp: removing 'd/x.$00'\n"), std::string::npos) << text;
  EXPECT_EQ(read_file("child.err"),
            "\nrmtemp: Failed to remove d/x.$00\nError: Permission denied\n");
}

TEST_F(TempFiles, TempAndOutputDirectories) {
  set_temp_dir("/var/tmp");
  EXPECT_EQ(temp_dir(), "/var/tmp/");
  set_temp_dir("/var/tmp/");
  EXPECT_EQ(temp_dir(), "/var/tmp/");
  set_temp_dir("dos\\dir");
  EXPECT_EQ(temp_dir(), "dos\\dir/");
  set_temp_dir("");
  EXPECT_EQ(temp_dir(), "");
  set_output_dir("reports/averyverylongname.txt");
  EXPECT_EQ(output_dir(), "reports/");
  EXPECT_EQ(temp_base_name(), "averyveryl");
  set_output_dir("qextemp");
}

}  // namespace
}  // namespace qex
