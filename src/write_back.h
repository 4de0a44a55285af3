// Sending a file's bytes to the disk while more of it is still being
// written, so that the fsync that ends the file waits only for its tail.
#ifndef KALVO_WRITE_BACK_H_
#define KALVO_WRITE_BACK_H_

#include <linux/aio_abi.h>

#include <cstdint>
#include <string_view>

#include "error.h"

// How many bytes are written between two write-back requests. Measured with
// 200 MB downloads to ext4 on a virtio disk: with 1 MiB steps the waits for
// the step before took 0.27 s in all, with 2 MiB 0.03 s, from 4 to 32 MiB
// under 0.01 s, with the same download time. 8 MiB: one request per eight
// body reads, and at most 16 MiB of the file dirty or under write-back.
constexpr int64_t kWriteBackStep = 8 << 20;

// How many bytes are written, at least, between the starts of two background
// data syncs. Measured writing 200 MiB at 450 MB/s (about the installer's
// pace) to ext4 on a virtio disk, 7 rounds: what is left to wait for at the
// end (the last data sync, then the fsync) took 0.17 s without data syncs,
// 0.05 s with one every 8, 16 or 24 MiB, 0.055 s every 32 and 0.065 s every
// 48 MiB. 16 MiB: as short an end as 8, with half the journal commits.
constexpr int64_t kDataSyncStep = 16 << 20;

// An fdatasync of one file that the kernel runs (Linux native AIO,
// IOCB_CMD_FDSYNC, done by a kernel worker) while this thread goes on: it
// makes the disk empty its volatile write cache during the transfer, which
// only an fsync or fdatasync asks for. At most one is outstanding. Where the
// system offers none (no AIO, a sandbox, no free AIO context, a file system
// or a kernel before 4.18 that refuses the request), or the file is in
// memory only (tmpfs), it does nothing: the final fsync still makes the
// file durable, only later.
class BackgroundDataSync {
 public:
  BackgroundDataSync(int fd, std::string_view path) : fd_(fd), path_(path) {}
  BackgroundDataSync(const BackgroundDataSync&) = delete;
  BackgroundDataSync& operator=(const BackgroundDataSync&) = delete;
  // Waits for the outstanding request, if any, and releases the context.
  // Its result is lost then: owners call finish() on every way out.
  ~BackgroundDataSync();

  // Starts one unless one is still running; never waits for it. `started`
  // tells whether one was. Returns "sync <path>: ..." when the one before
  // failed.
  Error startIfIdle(bool& started);
  // Waits for the outstanding request, if any: returns "sync <path>: ..."
  // when it failed. Nothing is left outstanding after it.
  Error finish();

 private:
  // Reads the outstanding request's completion if there is one, waiting for
  // it when `wait`; reports its failure.
  Error reap(bool wait);
  Error submit(bool& started);
  // Releases the context: no more requests from here on.
  void stop();

  int fd_;
  std::string_view path_;
  aio_context_t context_ = 0;
  iocb request_ = {};
  bool outstanding_ = false;
  bool supported_ = true;
};

// Follows one file written in order from offset `start`. Every `step` bytes
// it asks the kernel to start writing the bytes just written, then waits for
// the write-back of the step before them: the disk works during the
// transfer, and at most two steps of the file are dirty at a time. Every
// `syncStep` bytes or more it also starts a BackgroundDataSync.
class WriteBack {
 public:
  WriteBack(int fd, std::string_view path, int64_t start, int64_t step = kWriteBackStep,
            int64_t syncStep = kDataSyncStep)
      : fd_(fd), path_(path), started_(start), waited_(start), synced_(start), step_(step),
        syncStep_(syncStep), dataSync_(fd, path) {}

  // To call each time the file holds its bytes up to offset `end`. Returns
  // "sync <path>: ..." when the disk failed to store them. Where the system
  // offers no write-back request for this file, does nothing from then on:
  // the final fsync does all the work, as it would without this.
  Error written(int64_t end);
  // To call once writing ends, however it ends, and before the file's
  // fsync: waits for the background data sync and returns "sync <path>: ..."
  // if it failed, since no later fsync would report that failure again.
  Error finish() { return dataSync_.finish(); }

 private:
  // Starts the write-back of the bytes up to `end`, waits for the step before.
  Error writeBackStep(int64_t end);
  // Asks the kernel to start writing the bytes from `from` to `to`.
  Error startWriting(int64_t from, int64_t to);
  // Writes the bytes from `from` to `to` and waits until they are stored.
  Error waitFor(int64_t from, int64_t to);

  int fd_;
  std::string_view path_;
  int64_t started_;  // write-back requested for every byte before this offset
  int64_t waited_;   // and waited for before this one
  int64_t synced_;   // the file's end when the last data sync was started
  int64_t step_;
  int64_t syncStep_;
  bool supported_ = true;
  BackgroundDataSync dataSync_;
};

#endif  // KALVO_WRITE_BACK_H_
