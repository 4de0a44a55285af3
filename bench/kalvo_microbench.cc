// In-process measurements of the installer's data paths: the SHA-256 stream,
// the cached-copy check (digestFile), the re-read of a resumed prefix, the
// publish step at the end of a download, with and without the directory's
// fsync, the root side's staging copy (stagePackage with an action that does
// nothing) and, as floors, a plain read and a plain read-and-write of the
// same file.
//
// The test file is KALVO_BENCH_FILE_MB megabytes (default 100) of random bytes
// in KALVO_BENCH_DIR (default /tmp), made once and removed at exit; run it on
// the file system whose speed matters.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "cache.h"
#include "digest.h"
#include "files.h"
#include "install_linux.h"
#include "read_back.h"

namespace {

constexpr size_t kMiB = 1 << 20;

std::string environment(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

// The random test file, its size and digest; made on first use.
struct TestFile {
  std::string directory;
  std::string path;
  int64_t bytes = 0;
  std::string sha256;

  TestFile() {
    directory = environment("KALVO_BENCH_DIR", "/tmp") + "/kalvo-microbench-" +
                std::to_string(::getpid());
    if (::mkdir(directory.c_str(), 0700) != 0) std::abort();
    path = directory + "/package";
    bytes = std::stoll(environment("KALVO_BENCH_FILE_MB", "100")) * 1000000;
    Result<FileDescriptor> out = openFile(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
    Result<FileDescriptor> random = openFile("/dev/urandom", O_RDONLY);
    if (out.error || random.error) std::abort();
    std::vector<char> buffer(kMiB);
    Sha256 digest;
    for (int64_t left = bytes; left > 0;) {
      size_t piece = static_cast<size_t>(std::min<int64_t>(left, kMiB));
      if (readExactly(random.value.get(), "/dev/urandom", buffer.data(), piece)) std::abort();
      if (writeAll(out.value.get(), path, std::string_view(buffer.data(), piece))) std::abort();
      digest.update(buffer.data(), piece);
      left -= static_cast<int64_t>(piece);
    }
    sha256 = digest.hex();
  }
  ~TestFile() { removeAll(directory); }
};

TestFile& testFile() {
  static TestFile file;
  return file;
}

void setBytes(benchmark::State& state, int64_t perIteration) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * perIteration);
}

void BM_Sha256(benchmark::State& state) {
  std::vector<char> buffer(static_cast<size_t>(state.range(0)), 'k');
  for (auto _ : state) {
    Sha256 digest;
    for (int i = 0; i < 64; ++i) digest.update(buffer.data(), buffer.size());
    benchmark::DoNotOptimize(digest.hex());
  }
  setBytes(state, 64 * state.range(0));
}
BENCHMARK(BM_Sha256)->Arg(16 * 1024)->Arg(128 * 1024)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

// The floor of every pass over the file: reading it, nothing else.
void BM_ReadOnly(benchmark::State& state) {
  TestFile& file = testFile();
  std::vector<char> buffer(kMiB);
  for (auto _ : state) {
    Result<FileDescriptor> in = openFile(file.path, O_RDONLY);
    while (::read(in.value.get(), buffer.data(), buffer.size()) > 0) {
    }
  }
  setBytes(state, file.bytes);
}
BENCHMARK(BM_ReadOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

// Read and hash in pieces of state.range(0) bytes: how the piece size of a
// pass over the file trades system calls against the CPU caches.
void BM_ReadAndHash(benchmark::State& state) {
  TestFile& file = testFile();
  std::vector<char> buffer(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    Result<FileDescriptor> in = openFile(file.path, O_RDONLY);
    Sha256 digest;
    for (ssize_t n; (n = ::read(in.value.get(), buffer.data(), buffer.size())) > 0;) {
      digest.update(buffer.data(), static_cast<size_t>(n));
    }
    if (digest.hex() != file.sha256) state.SkipWithError("digest");
  }
  setBytes(state, file.bytes);
}
BENCHMARK(BM_ReadAndHash)
    ->RangeMultiplier(4)
    ->Range(16 * 1024, 4 << 20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_DigestFile(benchmark::State& state) {
  TestFile& file = testFile();
  for (auto _ : state) {
    Result<FileDigest> measured = digestFile(file.path);
    if (measured.error || measured.value.sha256 != file.sha256) state.SkipWithError("digestFile");
  }
  setBytes(state, file.bytes);
}
BENCHMARK(BM_DigestFile)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- The re-read of a resumed prefix -----------------------------------------------

// The prefix re-read: the first 100 MB of the test file (all of it when it
// is smaller), hashed as the download hashes it before it resumes.
constexpr int64_t kPrefixBytes = 100 * 1000000;

int64_t prefixBytes() { return std::min(kPrefixBytes, testFile().bytes); }

// A partial file as a stopped download leaves it, made before each timed
// re-read and removed after it, untimed: the prefix written anew to a new
// file and made durable, its pages still in the page cache, nothing of it
// read since. (The host of a virtual disk may still serve it from its own
// memory: docs/benchmarks.md says what that does to the figures.)
class FreshPrefix {
 public:
  explicit FreshPrefix(benchmark::State& state) : state_(state) {
    state_.PauseTiming();
    static const std::string bytes = prefixBytesOfTheTestFile();
    path_ = testFile().directory + "/prefix.partial";
    Result<FileDescriptor> out = openFile(path_, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (out.error || writeAll(out.value.get(), path_, bytes) || ::fsync(out.value.get()) != 0) {
      std::abort();
    }
    state_.ResumeTiming();
  }
  ~FreshPrefix() {
    state_.PauseTiming();
    ::unlink(path_.c_str());
    state_.ResumeTiming();
  }
  FreshPrefix(const FreshPrefix&) = delete;
  FreshPrefix& operator=(const FreshPrefix&) = delete;

  const std::string& path() const { return path_; }

 private:
  static std::string prefixBytesOfTheTestFile() {
    std::string bytes(static_cast<size_t>(prefixBytes()), '\0');
    Result<FileDescriptor> in = openFile(testFile().path, O_RDONLY);
    if (in.error || readExactly(in.value.get(), testFile().path, bytes.data(), bytes.size())) {
      std::abort();
    }
    return bytes;
  }

  benchmark::State& state_;
  std::string path_;
};

// As the download re-read a prefix before: from the page cache, which still
// holds what the stopped run wrote.
void BM_RereadPrefixFromTheCache(benchmark::State& state) {
  std::vector<char> buffer(kMiB);
  for (auto _ : state) {
    FreshPrefix prefix(state);
    Result<FileDescriptor> in = openFile(prefix.path(), O_RDONLY);
    Sha256 digest;
    for (int64_t left = prefixBytes(); left > 0;) {
      const size_t piece = static_cast<size_t>(std::min<int64_t>(left, kMiB));
      if (readExactly(in.value.get(), prefix.path(), buffer.data(), piece)) std::abort();
      digest.update(buffer.data(), piece);
      left -= static_cast<int64_t>(piece);
    }
    benchmark::DoNotOptimize(digest.hex());
  }
  setBytes(state, prefixBytes());
}
BENCHMARK(BM_RereadPrefixFromTheCache)->Unit(benchmark::kMillisecond)->UseRealTime();

// As it re-reads it now (digestStoredPrefix): fdatasync, the file's cached
// pages dropped, then plain reads from storage, with the kernel's readahead.
void BM_RereadPrefixFromStorage(benchmark::State& state) {
  for (auto _ : state) {
    FreshPrefix prefix(state);
    Result<FileDescriptor> in = openFile(prefix.path(), O_RDWR);
    Sha256 digest;
    if (digestStoredPrefix(in.value.get(), prefix.path(), prefixBytes(), digest)) std::abort();
    benchmark::DoNotOptimize(digest.hex());
  }
  setBytes(state, prefixBytes());
}
BENCHMARK(BM_RereadPrefixFromStorage)->Unit(benchmark::kMillisecond)->UseRealTime();

// The way not taken: O_DIRECT reads of 1 MiB into an aligned buffer, each
// waiting for the device, the page cache left as it is.
void BM_RereadPrefixDirect(benchmark::State& state) {
  constexpr size_t kAlignment = 4096;  // a multiple of any logical block size
  std::unique_ptr<char, decltype(&std::free)> buffer(
      static_cast<char*>(std::aligned_alloc(kAlignment, kMiB)), &std::free);
  for (auto _ : state) {
    FreshPrefix prefix(state);
    Result<FileDescriptor> in = openFile(prefix.path(), O_RDONLY | O_DIRECT);
    if (in.error) return state.SkipWithError(in.error.message().c_str());
    Sha256 digest;
    for (int64_t done = 0; done < prefixBytes();) {
      // Whole blocks are read; only the prefix's bytes are hashed.
      const ssize_t n = ::pread(in.value.get(), buffer.get(), kMiB, done);
      if (n <= 0) return state.SkipWithError("O_DIRECT read");
      const int64_t used = std::min<int64_t>(n, prefixBytes() - done);
      digest.update(buffer.get(), static_cast<size_t>(used));
      done += used;
    }
    benchmark::DoNotOptimize(digest.hex());
  }
  setBytes(state, prefixBytes());
}
BENCHMARK(BM_RereadPrefixDirect)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- The end of a download ----------------------------------------------------------

// The publish step of a download (verifyAndPublish): the partial file's
// fsync, its close, the rename onto the final name and, with range(1) = 1,
// the fsync of the directory that stores the new name. Before each, untimed,
// a new partial file gets range(0) KiB of a download's tail, dirty in the
// page cache: 16 MiB is the most WriteBack leaves (two steps,
// src/write_back.h), 64 KiB shows the directory's fsync nearly alone. After
// each, untimed, the final file goes and the directory is flushed, so that
// every round starts with nothing of the round before left to store.
void BM_PublishDownload(benchmark::State& state) {
  const std::string& directory = testFile().directory;
  const std::string partial = directory + "/p.partial", final = directory + "/p.deb";
  const std::string tail(static_cast<size_t>(state.range(0)) * 1024, 't');
  Result<FileDescriptor> held = openFile(directory, O_RDONLY | O_DIRECTORY);
  if (held.error) return state.SkipWithError(held.error.message().c_str());
  for (auto _ : state) {
    state.PauseTiming();
    Result<FileDescriptor> file = openFile(partial, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (file.error || writeAll(file.value.get(), partial, tail)) std::abort();
    state.ResumeTiming();
    if (::fsync(file.value.get()) != 0 || file.value.close(partial)) std::abort();
    if (::rename(partial.c_str(), final.c_str()) != 0) std::abort();
    if (state.range(1) == 1) {
      Result<FileDescriptor> flushed = openFile(directory, O_RDONLY | O_DIRECTORY);
      if (flushed.error || ::fsync(flushed.value.get()) != 0) std::abort();
    }
    state.PauseTiming();
    if (::unlink(final.c_str()) != 0 || ::fsync(held.value.get()) != 0) std::abort();
    state.ResumeTiming();
  }
  setBytes(state, static_cast<int64_t>(tail.size()));
}
BENCHMARK(BM_PublishDownload)
    ->ArgNames({"tail_KiB", "directory_fsync"})
    ->ArgsProduct({{64, 16 * 1024}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The floor of the staging copy: read and write in 1 MiB pieces, no digest.
void BM_CopyOnly(benchmark::State& state) {
  TestFile& file = testFile();
  const std::string target = file.directory + "/copy";
  std::vector<char> buffer(kMiB);
  for (auto _ : state) {
    Result<FileDescriptor> in = openFile(file.path, O_RDONLY);
    Result<FileDescriptor> out = openFile(target, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    for (ssize_t n; (n = ::read(in.value.get(), buffer.data(), buffer.size())) > 0;) {
      if (writeAll(out.value.get(), target, std::string_view(buffer.data(), n))) std::abort();
    }
    out.value.reset();
    ::unlink(target.c_str());
  }
  setBytes(state, file.bytes);
}
BENCHMARK(BM_CopyOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StagePackage(benchmark::State& state) {
  TestFile& file = testFile();
  packageRow row{"deb", "kalvo-0.4.39.deb", file.bytes, file.sha256, ""};
  const StagedAction nothing = [](const std::string&) { return Error(); };
  for (auto _ : state) {
    Result<FileDescriptor> in = openFile(file.path, O_RDONLY);
    Error error = stagePackage(SourceFile{in.value.get(), file.path}, ::getuid(), file.directory,
                               nothing, row);
    if (error) state.SkipWithError(error.message().c_str());
  }
  setBytes(state, file.bytes);
}
BENCHMARK(BM_StagePackage)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
