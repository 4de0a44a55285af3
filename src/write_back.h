// Sending a file's bytes to the disk while more of it is still being
// written, so that the fsync that ends the file waits only for its tail.
#ifndef KALVO_WRITE_BACK_H_
#define KALVO_WRITE_BACK_H_

#include <cstdint>
#include <string_view>

#include "error.h"

// How many bytes are written between two write-back requests. Measured with
// 200 MB downloads to ext4 on a virtio disk: with 1 MiB steps the waits for
// the step before took 0.27 s in all, with 2 MiB 0.03 s, from 4 to 32 MiB
// under 0.01 s, with the same download time. 8 MiB: one request per eight
// body reads, and at most 16 MiB of the file dirty or under write-back.
constexpr int64_t kWriteBackStep = 8 << 20;

// Follows one file written in order from offset `start`. Every `step` bytes
// it asks the kernel to start writing the bytes just written, then waits for
// the write-back of the step before them: the disk works during the
// transfer, and at most two steps of the file are dirty at a time.
class WriteBack {
 public:
  WriteBack(int fd, std::string_view path, int64_t start, int64_t step = kWriteBackStep)
      : fd_(fd), path_(path), started_(start), waited_(start), step_(step) {}

  // To call each time the file holds its bytes up to offset `end`. Returns
  // "sync <path>: ..." when the disk failed to store them. Where the system
  // offers no write-back request for this file, does nothing from then on:
  // the final fsync does all the work, as it would without this.
  Error written(int64_t end);

 private:
  // One sync_file_range request for the bytes from `from` to `to`.
  Error request(int64_t from, int64_t to, unsigned flags);

  int fd_;
  std::string_view path_;
  int64_t started_;  // write-back requested for every byte before this offset
  int64_t waited_;   // and waited for before this one
  int64_t step_;
  bool supported_ = true;
};

#endif  // KALVO_WRITE_BACK_H_
