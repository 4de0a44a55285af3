/*
 * Checks cleanPath through a table of inputs and expected results, and joinPath through single
 * calls whose results must come out cleaned too. The cases cover repeated slashes, dot elements,
 * relative paths and a parent step at the root.
 */
#include "paths.h"

#include <gtest/gtest.h>

namespace {

struct CleanCase {
  const char* path;
  const char* cleaned;
};

TEST(PathsTest, CleanPathTable) {
  const CleanCase cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"/tmp/home/", "/tmp/home"},
      {"/tmp//home///.cache//", "/tmp/home/.cache"},
      {"/tmp/./home/.", "/tmp/home"},
      {"/tmp/home/../other", "/tmp/other"},
      {"/tmp/a/b/../../c", "/tmp/c"},
      {"/..", "/"},
      {"/../../tmp", "/tmp"},
      {"/tmp/..", "/"},
      {"home/.cache", "home/.cache"},
      {"./home//.cache/", "home/.cache"},
      {"home/..", "."},
      {"home/../..", ".."},
      {"../home", "../home"},
      {"../../home/../x", "../../x"},
      {"a/../../b", "../b"},
      {"..a/.b/...", "..a/.b/..."},
  };
  for (const CleanCase& c : cases) {
    // All rows share this line, so the quoted input tells a failing row apart; the quotes keep the
    // empty path visible.
    EXPECT_EQ(cleanPath(c.path), c.cleaned) << "path: \"" << c.path << "\"";
  }
}

TEST(PathsTest, JoinSkipsEmptyElementsAndCleans) {
  EXPECT_EQ(joinPath({"/tmp/cache/", "Torvanel", "KALVO", "installer-0.4.39"}),
            "/tmp/cache/Torvanel/KALVO/installer-0.4.39");
  EXPECT_EQ(joinPath({"//tmp//cache//", "Torvanel"}), "/tmp/cache/Torvanel");
  EXPECT_EQ(joinPath({"home/.cache", "Torvanel"}), "home/.cache/Torvanel");
  EXPECT_EQ(joinPath({"/", "Torvanel"}), "/Torvanel");
  EXPECT_EQ(joinPath({"", "a", "", "b"}), "a/b");
  // An element may climb out of the one before it: /x/dir/../y becomes /x/y.
  EXPECT_EQ(joinPath({"/x/dir", "../y"}), "/x/y");
  // With only empty elements the result stays empty, whereas cleanPath turns "" into ".".
  EXPECT_EQ(joinPath({"", ""}), "");
}

}  // namespace
