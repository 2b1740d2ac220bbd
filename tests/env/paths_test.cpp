/*
 * Checks how file names are taken apart and rewritten, how the home directory is chosen and made,
 * and what is found under an output name or at the end of a link. The name functions work on plain
 * strings; the rest runs against real directories, links and fifos in a scratch directory. HOME
 * and QEXPATH belong to the whole process, so the HomeDirectory fixture saves them, puts them
 * back, and calls paths_reset() on both sides of a test. Within a test the variables are set
 * before the home is looked up, as the choice and its message come with the first lookup.
 */
#include "env/paths.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "scratch_dir.h"

namespace qex {
namespace {

TEST(FileNames, TailsAndExtensions) {
  EXPECT_EQ(path_tail("c:\\dir/sub\\name.txt"), "name.txt");
  EXPECT_EQ(path_tail("a:b"), "b");
  EXPECT_EQ(path_tail("dir/"), "");
  EXPECT_EQ(path_tail("plain"), "plain");

  // A name that is nothing but the extension does not count as having it, and case matters, so
  // A.QEX fails as well.
  EXPECT_FALSE(ends_with_extension(".qex", ".qex"));
  EXPECT_FALSE(ends_with_extension("A.QEX", ".qex"));
  EXPECT_TRUE(ends_with_extension("a.qex", ".qex"));

  EXPECT_TRUE(lacks_extension("dir.d/name"));
  EXPECT_FALSE(lacks_extension("dir/name.txt"));

  struct row {
    const char* name;
    const char* stripped;
    const char* with_default;
    const char* replaced;
  };
  // In a.tar.gz the last suffix alone is taken off or replaced, and the dot in dir.d does not
  // count, as it stands before the separator.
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

  // The name has to end in .$ and exactly two digits: one digit, a letter, three digits or a
  // further extension rule it out.
  EXPECT_TRUE(looks_like_temp_name("dir/qextemp.$07"));
  EXPECT_FALSE(looks_like_temp_name("qextemp.$7"));
  EXPECT_FALSE(looks_like_temp_name("qextemp.$0a"));
  EXPECT_FALSE(looks_like_temp_name("qextemp.$001"));
  EXPECT_FALSE(looks_like_temp_name("x.$07.txt"));

  std::string s = "a\\b\\c.txt";
  slashes_to_forward(s);
  EXPECT_EQ(s, "a/b/c.txt");
}

// The environment variables of the home directory, put back after each test.
class HomeDirectory : public test::scratch_dir_test {
 protected:
  void SetUp() override {
    scratch_dir_test::SetUp();
    for (const char* name : {"HOME", "QEXPATH"}) {
      const char* v = std::getenv(name);
      m_saved.emplace_back(name, v != nullptr ? std::optional<std::string>(v) : std::nullopt);
    }
    paths_reset();
  }
  void TearDown() override {
    for (const auto& [name, value] : m_saved) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    // The home chosen from this test's variables must not outlive them, so it is forgotten once
    // they are put back.
    paths_reset();
    scratch_dir_test::TearDown();
  }
  static void set_or_unset(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Name and earlier value. No value means that the variable was not set, and TearDown() then
  // unsets it, since an empty one would be a different state.
  std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

TEST_F(HomeDirectory, ChosenFromQexpathThenHome) {
  const std::string d = m_dir;
  ASSERT_EQ(::mkdir((d + "/q").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((d + "/h").c_str(), 0755), 0);
  test::write_file(d + "/plain", "x");
  // Directories whose full names are 50 and 51 characters long.
  const std::string at_limit = d + "/" + std::string(QEXPATH_MAX - d.size() - 1, 'a');
  // Both names are filled up to a length: for a d of 20 characters, at_limit gets 29 letters after
  // the slash and this one 30. d has to be well shorter than QEXPATH_MAX, as the subtraction is
  // unsigned and would wrap.
  const std::string over_limit = d + "/" + std::string(QEXPATH_MAX - d.size(), 'b');
  ASSERT_EQ(at_limit.size(), QEXPATH_MAX);
  ASSERT_EQ(::mkdir(at_limit.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(over_limit.c_str(), 0755), 0);
  const std::string home_qex = d + "/h/.qex/";
  struct row {
    const char* what;
    std::optional<std::string> qexpath;
    std::optional<std::string> home;
    std::string directory;
    std::string message;
  };
  const row rows[] = {
      {"QEXPATH", d + "/q", d + "/h", d + "/q/", ""},
      {"QEXPATH with separator", d + "/q/", d + "/h", d + "/q/", ""},
      {"QEXPATH of 50 characters", at_limit, d + "/h", at_limit + "/", ""},
      {"HOME alone", std::nullopt, d + "/h", home_qex, ""},
      {"HOME with separator", std::nullopt, d + "/h/", home_qex, ""},
      {"empty QEXPATH", "", d + "/h", home_qex, ""},
      {"neither", std::nullopt, std::nullopt, "", ""},
      {"QEXPATH of 51 characters", over_limit, d + "/h", home_qex,
       "\aQEXPATH '" + over_limit + "' ignored: too long\n"},
      {"QEXPATH missing", d + "/missing", d + "/h", home_qex,
       "\aQEXPATH '" + d + "/missing' ignored: not a directory\n"},
      {"QEXPATH a file", d + "/plain", std::nullopt, "",
       "\aQEXPATH '" + d + "/plain' ignored: not a directory\n"},
  };
  // An unusable QEXPATH falls back to HOME, and to an empty directory name if HOME is unset too;
  // pubring.qex is then relative to the current directory. An empty QEXPATH counts as unset and is
  // not reported.
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    paths_reset();
    set_or_unset("QEXPATH", r.qexpath);
    set_or_unset("HOME", r.home);
    EXPECT_EQ(home_directory(), r.directory);
    EXPECT_EQ(home_file_path("pubring.qex"), r.directory + "pubring.qex");
    // Reported once, however often the home is looked up.
    EXPECT_EQ(messages(), r.message);
  }
}

TEST_F(HomeDirectory, DefaultHomeMadePrivateWhenFirstWritten) {
  const std::string home = m_dir + "/h";
  ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("QEXPATH");
  const std::string dir = home + "/.qex";

  make_home_directory_for(m_dir + "/elsewhere/file");
  EXPECT_FALSE(path_exists(dir)) << "a file outside the home makes no home";

  make_home_directory_for(home_file_path("randseed.bin"));
  ASSERT_TRUE(path_exists(dir));
  EXPECT_EQ(test::file_mode(dir), 0700u);
  // Once there, it is left as it is.
  ASSERT_EQ(::chmod(dir.c_str(), 0750), 0);
  make_home_directory_for(home_file_path("pubring.qex"));
  EXPECT_EQ(test::file_mode(dir), 0750u);
}

TEST_F(HomeDirectory, QexpathHomeIsNeverMade) {
  const std::string home = m_dir + "/h";
  ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((m_dir + "/q").c_str(), 0755), 0);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("QEXPATH", (m_dir + "/q").c_str(), 1);
  // The name is written out because home_file_path() would lead into q here. With QEXPATH in use,
  // .qex under HOME is not the chosen home and must not appear.
  make_home_directory_for(home + "/.qex/randseed.bin");
  EXPECT_FALSE(path_exists(home + "/.qex"));
}

TEST_F(HomeDirectory, WhatStandsUnderAnOutputName) {
  const std::string d = m_dir;
  test::write_file(d + "/file", "x");
  ASSERT_EQ(::mkdir((d + "/dir").c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo((d + "/fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink((d + "/file").c_str(), (d + "/to_file").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/null", (d + "/to_null").c_str()), 0);
  ASSERT_EQ(::symlink((d + "/dir").c_str(), (d + "/to_dir").c_str()), 0);
  ASSERT_EQ(::symlink((d + "/gone").c_str(), (d + "/dangling").c_str()), 0);
  struct row {
    std::string name;
    output_target target;
  };
  // A link is judged by what it leads to: a regular file gives LINKED, while a device or a
  // directory counts as if named directly. A dangling link is refused and not taken for an absent
  // file.
  const row rows[] = {
      {d + "/none", output_target::ABSENT},      {d + "/file", output_target::REGULAR},
      {d + "/to_file", output_target::LINKED},   {d + "/fifo", output_target::DEVICE},
      {"/dev/null", output_target::DEVICE},      {d + "/to_null", output_target::DEVICE},
      {d + "/dir", output_target::REFUSED},      {d + "/to_dir", output_target::REFUSED},
      {d + "/dangling", output_target::REFUSED},
  };
  for (const row& r : rows) {
    EXPECT_EQ(output_target_of(r.name), r.target) << r.name;
    EXPECT_EQ(is_written_in_place(r.name),
              r.target == output_target::LINKED || r.target == output_target::DEVICE)
        << r.name;
  }
}

// Where a name leads: itself, or through a chain of links (relative ones from the
// link's own directory) to a name that need not exist; a loop is not followed.
TEST_F(HomeDirectory, WhereALinkLeads) {
  const std::string d = m_dir;
  test::write_file(d + "/file", "x");
  ASSERT_EQ(::mkdir((d + "/sub").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("../file", (d + "/sub/up").c_str()), 0);
  ASSERT_EQ(::symlink("sub/up", (d + "/chain").c_str()), 0);
  ASSERT_EQ(::symlink((d + "/file").c_str(), (d + "/absolute").c_str()), 0);
  ASSERT_EQ(::symlink("gone", (d + "/dangling").c_str()), 0);
  ASSERT_EQ(::symlink("loop2", (d + "/loop1").c_str()), 0);
  ASSERT_EQ(::symlink("loop1", (d + "/loop2").c_str()), 0);
  // Targets are joined to the link's directory as text, and ".." stays in the name: chain leads to
  // sub/up, whose ../file is taken from sub, which gives sub/../file. A loop gives back the name
  // it started from. The last row is relative, so it finds its link only when the current
  // directory is m_dir.
  const std::pair<std::string, std::string> rows[] = {
      {d + "/file", d + "/file"},          {d + "/none", d + "/none"},
      {d + "/sub/up", d + "/sub/../file"}, {d + "/chain", d + "/sub/../file"},
      {d + "/absolute", d + "/file"},      {d + "/dangling", d + "/gone"},
      {d + "/loop1", d + "/loop1"},        {"chain", "sub/../file"},
  };
  for (const auto& [name, target] : rows) {
    EXPECT_EQ(link_target(name), target) << name;
  }
}

}  // namespace
}  // namespace qex
