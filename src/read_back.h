// Reading the start of a file back as its storage holds it, not as the page
// cache remembers it.
#ifndef KALVO_READ_BACK_H_
#define KALVO_READ_BACK_H_

#include <cstdint>
#include <string_view>

#include "digest.h"
#include "error.h"

// Feeds the first `count` bytes of the file open as `fd` to `digest` as its
// storage returns them, and leaves the file's position at `count`.
//
// Linux reports a failed write-back once, to the first fsync, fdatasync or
// waiting sync_file_range that asks, and keeps the pages meant in its cache,
// clean. A run that ended before it asked (Ctrl-C while the failure of a
// background data sync waited unread) leaves a file whose cached bytes are
// right and whose stored bytes are not, and no later sync says so. So the
// file is made durable, then its cached pages are dropped, and what is read
// comes from storage.
//
// Any error means that the prefix cannot be trusted as the file's start:
// "sync <path>: ..." (a write-back that fails now), "fadvise <path>: ..."
// (no way past the cache), "read <path>: ..." (storage fails the read, or
// the file ends early).
Error digestStoredPrefix(int fd, std::string_view path, int64_t count, Sha256& digest);

// Writes back the file's dirty pages and waits for them ("sync <path>: ..."),
// then drops every page of it from the page cache ("fadvise <path>: ...").
Error dropCachedPages(int fd, std::string_view path);

#endif  // KALVO_READ_BACK_H_
