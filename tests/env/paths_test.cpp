#include "env/paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace qex {
namespace {

TEST(FileNames, TailsAndExtensions) {
  EXPECT_EQ(path_tail("c:\\dir/sub\\name.txt"), "name.txt");
  EXPECT_EQ(path_tail("a:b"), "b");
  EXPECT_EQ(path_tail("dir/"), "");
  EXPECT_EQ(path_tail("plain"), "plain");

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

  EXPECT_TRUE(looks_like_temp_name("dir/qextemp.$07"));
  EXPECT_FALSE(looks_like_temp_name("qextemp.$7"));
  EXPECT_FALSE(looks_like_temp_name("qextemp.$0a"));
  EXPECT_FALSE(looks_like_temp_name("qextemp.$001"));
  EXPECT_FALSE(looks_like_temp_name("x.$07.txt"));

  std::string s = "a\\b\\c.txt";
  slashes_to_forward(s);
  EXPECT_EQ(s, "a/b/c.txt");
}

TEST(FileNames, HomeFilePath) {
  ::unsetenv("QEXPATH");
  EXPECT_EQ(home_file_path("pubring.qex"), "pubring.qex");
  ::setenv("QEXPATH", "/home/q", 1);
  EXPECT_EQ(home_file_path("pubring.qex"), "/home/q/pubring.qex");
  ::setenv("QEXPATH", "/home/q/", 1);
  EXPECT_EQ(home_file_path("pubring.qex"), "/home/q/pubring.qex");
  const std::string fifty = "/" + std::string(49, 'h');
  ::setenv("QEXPATH", fifty.c_str(), 1);
  EXPECT_EQ(home_file_path("x"), fifty + "/x");
  ::setenv("QEXPATH", (fifty + "h").c_str(), 1);
  EXPECT_EQ(home_file_path("x"), "x");
  ::unsetenv("QEXPATH");
}

}  // namespace
}  // namespace qex
