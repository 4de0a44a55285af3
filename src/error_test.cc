/*
 * Pins down the exact texts that Error builds and when it counts as an error. Messages are
 * compared as whole strings, so a change of wording or separator fails here.
 */
#include "error.h"

#include <gtest/gtest.h>

#include <cerrno>

TEST(ErrorTest, SystemErrorReadsLikeThePlatformAndKeepsErrno) {
  Error error = Error::system("open", "/etc/os-release", ENOENT);
  EXPECT_EQ(error.message(), "open /etc/os-release: no such file or directory");
  EXPECT_TRUE(error.isNotFound());
  EXPECT_EQ(Error::system("open", "/x", ELOOP).message(),
            "open /x: too many levels of symbolic links");
  EXPECT_EQ(Error::system("read", "/etc", EISDIR).message(), "read /etc: is a directory");
}

TEST(ErrorTest, WrapPutsTheInnerTextInPlaceAndKeepsItsErrno) {
  Error inner = Error::system("open", "/x", ENOENT);
  // The inner message replaces %w, and the ENOENT stays reachable through the wrapper, so
  // isNotFound() still answers true.
  Error wrapped = Error::wrap("installation à vérifier, téléchargement conservé : %w", inner);
  EXPECT_EQ(wrapped.message(),
            "installation à vérifier, téléchargement conservé : open /x: no such file or directory");
  EXPECT_TRUE(wrapped.isNotFound());
}

TEST(ErrorTest, JoinDropsAbsentMembersAndSeparatesLines) {
  Error a = Error::text("a");
  Error b = Error::text("b");
  EXPECT_FALSE(Error::join({Error(), Error()}));
  EXPECT_EQ(Error::join({Error(), a}).message(), "a");
  EXPECT_EQ(Error::join({a, Error(), b}).message(), "a\nb");
  // A joined error can itself be joined: "a\nb" and "c" give three plain lines, without nesting
  // marks.
  EXPECT_EQ(Error::join({Error::join({a, b}), Error::text("c")}).message(), "a\nb\nc");
}

TEST(ErrorTest, NoErrorIsFalseAndEmpty) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.message(), "");
  EXPECT_FALSE(none.isNotFound());
}
