#include "download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include "answer.h"
#include "cache.h"
#include "digest.h"
#include "files.h"
#include "lazy_library.h"
#include "read_back.h"
#include "write_back.h"

namespace {

using Clock = std::chrono::steady_clock;

// ---- The cached copy and the partial file -------------------------------------

// Whether a verified copy already stands at the final path. A missing file
// means "no"; any other failure, or a copy that differs, stops the run.
Result<bool> hasVerifiedCopy(const FileAt& final, const packageRow& row) {
  Result<FileDigest> cached = digestFile(final);
  if (cached.error) {
    if (cached.error.isNotFound()) return {false, Error()};
    return {false, cached.error};
  }
  if (cached.value.sha256 == row.SHA256 && cached.value.bytes == row.Bytes) return {true, Error()};
  return {false, Error::text("copie en cache différente du paquet attendu ; fichier conservé")};
}

struct PartialFile {
  FileDescriptor file;
  int64_t received = 0;  // bytes already in the file, all of them digested
};

// The size of the partial file before it is opened: 0 when there is none.
Result<int64_t> partialSizeBefore(const FileAt& partial, int64_t expectedBytes) {
  Result<struct stat> named = statName(partial);
  if (named.error) {
    if (named.error.isNotFound()) return {0, Error()};
    return {0, named.error};
  }
  const struct stat& status = named.value;
  // A link, directory, pipe or device here is not ours to write through or
  // resume from, nor is more data than the package holds: leave it alone.
  if (!S_ISREG(status.st_mode) || status.st_size > expectedBytes) {
    return {0, Error::text("téléchargement partiel remplacé")};
  }
  return {status.st_size, Error()};
}

// Opens (or creates) the partial file and proves it is still the private
// file whose size was seen before the open.
Result<PartialFile> openPartial(const FileAt& partial, int64_t expectedBytes) {
  Result<int64_t> before = partialSizeBefore(partial, expectedBytes);
  if (before.error) return {PartialFile{}, before.error};
  // O_NOFOLLOW: a link put here after the lstat would otherwise make the
  // download write into whatever file it names. No O_TRUNC: the prefix is
  // what is resumed; no O_APPEND: writes go after the re-read prefix.
  Result<FileDescriptor> opened = openFile(partial, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
  if (opened.error) return {PartialFile{}, opened.error};
  Result<struct stat> status = statDescriptor(opened.value.get(), partial.path);
  if (status.error) return {PartialFile{}, status.error};
  // A second link would let another name see or change the package; another
  // owner or a size changed since the lstat means someone else swapped it.
  // The type is tested again: a named pipe put here after the lstat opens
  // without blocking and passes the rest, and writing into it would hang the
  // run, lock held, once the pipe is full.
  if (!S_ISREG(status.value.st_mode) || status.value.st_nlink != 1 ||
      status.value.st_uid != ::getuid() || status.value.st_size != before.value) {
    return {PartialFile{}, Error::text("téléchargement partiel non privé")};
  }
  return {PartialFile{std::move(opened.value), before.value}, Error()};
}

// ---- The transfer ---------------------------------------------------------------

const char kInterrupted[] = "téléchargement interrompu ; reprise disponible";

// Whether `error` is only this run's word that the partial file stays for the
// next run to resume.
bool promisesKeptFile(const Error& error) {
  return error.message() == kInterrupted || error.message() == kResumeRefused;
}

// How a step that writes the partial file ended: its error, and whether that
// error says that storage may not hold every byte the file was given.
struct WriteOutcome {
  Error error;
  bool lost = false;

  // Storage may have lost bytes of the file, as `failure` says: the file is
  // to go, so a promise that it stays would be untrue and is dropped; the
  // network's error, if it ended the transfer first, stays before it.
  void markLost(const Error& failure) {
    error = Error::join({promisesKeptFile(error) ? Error() : error, failure});
    lost = true;
  }
};

// Checks the answer, then writes each read of its body to the partial file
// while digesting it and printing progress.
class PackageReceiver : public ResponseReader {
 public:
  PackageReceiver(const packageRow& row, PartialFile& partial, const std::string& path,
                  Sha256& digest, int output)
      : row_(row), partial_(partial), path_(path), digest_(digest), output_(output),
        writeBack_(partial.file.get(), path, partial.received) {}

  Error onResponse(const HttpResponse& response) override {
    // The answer must be exactly the one asked for, before a byte is written.
    if (Error error = checkPackageAnswer(response, row_, partial_.received)) return error;
    writeMessage(output_, formatAnnouncement(row_.Bytes - partial_.received));
    return Error();
  }

  Error onBody(const char* data, size_t size) override {
    if (static_cast<int64_t>(size) > row_.Bytes - partial_.received) {
      return Error::text("paquet trop volumineux");
    }
    if (Error error = writeAll(partial_.file.get(), path_, std::string_view(data, size))) {
      return error;
    }
    digest_.update(data, size);
    partial_.received += static_cast<int64_t>(size);
    if (Error error = writeBack_.written(partial_.received)) {
      lost_ = true;
      return error;
    }
    if (!lastProgress_ || Clock::now() - *lastProgress_ > std::chrono::seconds(1)) {
      writeMessage(output_, formatProgress(partial_.received, row_.Bytes));
      lastProgress_ = Clock::now();  // taken after printing, on purpose
    }
    return Error();
  }

  // Once the transfer has ended, however it ended: the outcome of the data
  // sync still running, whose failure no later fsync would report again.
  // Its failure is the caller's to mark as lost bytes.
  Error finish() { return writeBack_.finish(); }

  // Whether the disk failed to store bytes of the file during the transfer.
  bool lost() const { return lost_; }

 private:
  const packageRow& row_;
  PartialFile& partial_;
  const std::string& path_;
  Sha256& digest_;
  int output_;
  WriteBack writeBack_;  // the disk stores the package during the transfer
  bool lost_ = false;
  std::optional<Clock::time_point> lastProgress_;
};

WriteOutcome download(const Deadline& deadline, DownloadClient& client, const packageRow& row,
                      PartialFile& partial, const std::string& path, Sha256& digest, int output) {
  const std::vector<std::string> headers = packageRequestHeaders(partial.received);
  PackageReceiver receiver(row, partial, path, digest, output);
  WriteOutcome outcome{client.get(deadline, row.URL, headers, receiver), receiver.lost()};
  if (!outcome.error && partial.received != row.Bytes) outcome.error = Error::text(kInterrupted);
  // Waited for however the transfer ended (the network may have failed while
  // the disk did too): the kernel reports a failed write once, to the first
  // request that asks, so a result dropped here would never be heard again.
  if (Error synced = receiver.finish()) outcome.markLost(synced);
  return outcome;
}

// True when `name` (not followed) names the file whose status is `file`.
bool namesFile(const FileAt& name, const struct stat& file) {
  Result<struct stat> named = statName(name);
  return !named.error && named.value.st_dev == file.st_dev && named.value.st_ino == file.st_ino;
}

// True when `name` (not followed) names the very file open as `fd`.
bool stillNamedBy(int fd, const FileAt& name) {
  struct stat open;
  return ::fstat(fd, &open) == 0 && namesFile(name, open);
}

// Removes a complete partial file whose digest differs, unless its name now
// holds another file: that one is not ours, and removing it would delete
// someone else's file.
Error removeInvalid(PartialFile& partial, const FileAt& partialName) {
  const bool ours = stillNamedBy(partial.file.get(), partialName);
  partial.file.reset();
  if (!ours) return Error::text("téléchargement partiel remplacé");
  // A removal that failed (an append-only directory) must not be told as
  // done: the file stays, and every later run would re-read it.
  if (Error error = unlinkName(partialName)) return error;
  return Error::text("intégrité du paquet refusée ; fichier invalide retiré");
}

// Removes `name` (the partial file, or the final name it was given) once
// storage may not hold all of the file, if the name still holds the file
// that was written (`ours`). Linux reports a failed write-back once, and the
// page cache keeps the bytes that were meant: no later sync would say which
// bytes the disk lost. Only a download from the start can be trusted again.
Error removeLost(const FileAt& name, bool ours, const Error& cause) {
  if (!ours) return cause;
  return Error::join({cause, unlinkName(name)});
}

// Ends a run whose step failed: closes the partial file, whose close may be
// the first to hear of a failed write (NFS writes back there), and removes it
// if its bytes may be lost; otherwise it stays for the next run to resume.
Error closeAfterFailure(PartialFile& partial, const FileAt& partialName, WriteOutcome outcome) {
  const bool ours = stillNamedBy(partial.file.get(), partialName);
  if (Error closed = partial.file.close(partialName.path)) outcome.markLost(closed);
  if (!outcome.lost) return outcome.error;
  return removeLost(partialName, ours, outcome.error);
}

// Makes the entries of the directory open as `fd` durable. EINVAL is the
// answer of a file system that has no way to flush a directory (legacy 9p,
// vboxsf): it reports no failed write, and refusing there would refuse
// every download.
Error syncDirectory(int fd, const std::string& path) {
  if (::fsync(fd) == 0 || errno == EINVAL) return Error();
  return Error::system("sync", path, errno);
}

// Renames the verified, durable and closed partial file, whose status is
// `written`, onto the final name, and makes that name durable.
Error publish(const FileAt& partialName, const FileAt& final, const struct stat& written) {
  // The cache directory is held as an O_PATH descriptor, which fsync
  // refuses; "." of it is that very directory. Opened before the rename, so
  // that a failure leaves the complete partial file for the next run, not a
  // final name that nothing made durable.
  const FileAt directory = final.directoryItself();
  Result<FileDescriptor> directoryFile = openFile(directory, O_RDONLY | O_DIRECTORY);
  if (directoryFile.error) return directoryFile.error;
  if (::renameat(partialName.directory, partialName.name.c_str(), final.directory,
                 final.name.c_str()) != 0) {
    return Error::system("rename", partialName.path + " " + final.path, errno);
  }
  // The new name is a change of the directory, which the file's fsync did
  // not store: on a disk that failed the directory's write-back, a name the
  // disk never held would pass as verified, and be gone after a reboot.
  if (Error error = syncDirectory(directoryFile.value.get(), directory.path)) {
    return removeLost(final, namesFile(final, written), error);
  }
  return Error();
}

// Publishes a complete partial file whose digest matches, or removes it.
Error verifyAndPublish(PartialFile& partial, const FileAt& partialName, const FileAt& final,
                       Sha256& digest, const packageRow& row, int output) {
  const std::string& partialPath = partialName.path;
  if (digest.hex() != row.SHA256) return removeInvalid(partial, partialName);
  // On stable storage before the rename, so that a crash cannot leave a
  // final file that was never verified in full.
  if (::fsync(partial.file.get()) != 0) {
    const Error failed = Error::system("sync", partialPath, errno);
    return closeAfterFailure(partial, partialName, {failed, true});
  }
  // The rename publishes whatever the name holds now: had something been put
  // there during the transfer, it would become the "verified" package while
  // the verified bytes went with the unlinked file.
  struct stat written;
  if (::fstat(partial.file.get(), &written) != 0 || !namesFile(partialName, written)) {
    return closeAfterFailure(partial, partialName, {Error::text("téléchargement partiel remplacé")});
  }
  // A failed close may be the first news of a failed write (NFS writes back
  // there); the name held the file a moment ago, checked just above.
  if (Error error = partial.file.close(partialPath)) return removeLost(partialName, true, error);
  if (Error error = publish(partialName, final, written)) return error;
  writeMessage(output, "\nPaquet vérifié.\n");
  return Error();
}

}  // namespace

Error checkParsedDownloadURL(const std::string& url) {
  const Error invalid = Error::text("origine HTTPS invalide");
  std::unique_ptr<CURLU, void (*)(CURLU*)> parsed(curl_url(), curl_url_cleanup);
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return invalid;
  }
  const auto present = [&](CURLUPart part, std::string* value = nullptr) {
    char* text = nullptr;
    bool found = curl_url_get(parsed.get(), part, &text, 0) == CURLUE_OK;
    if (found && value != nullptr) *value = text;
    curl_free(text);
    return found;
  };
  std::string scheme;
  if (!present(CURLUPART_SCHEME, &scheme)) return invalid;
  if (::strcasecmp(scheme.c_str(), "https") != 0) return invalid;
  // An empty user ("https://@host/") still counts: the "@" alone is refused.
  if (present(CURLUPART_USER) || present(CURLUPART_PASSWORD)) return invalid;
  std::string fragment, query;
  if (present(CURLUPART_FRAGMENT, &fragment) && !fragment.empty()) return invalid;
  if (present(CURLUPART_QUERY, &query) && !query.empty()) return invalid;
  return Error();
}

// This is not a second URL parser: it looks for the four things the check
// refuses and nothing else. That is enough because the URL it is given has
// already passed the contract check, which proved it to be the build's fixed
// prefix followed by the digest, and the prefix's host was refused at
// configure time unless it was a host name with an optional port. What is
// left to catch is a URL that would send the request elsewhere than the
// text says: another scheme, user information, a query or a fragment.
Error checkDownloadURLText(const std::string& url) {
  const Error invalid = Error::text("origine HTTPS invalide");
  const size_t colon = url.find(':');
  if (colon != 5 || ::strncasecmp(url.data(), "https", 5) != 0) return invalid;
  const std::string_view rest = std::string_view(url).substr(colon + 1);
  // Exactly two slashes: libcurl's parsers take "https:///u@other/p" for
  // user "u" at host "other", where the authority after "//" looks empty.
  if (rest.substr(0, 2) != "//" || rest.substr(2, 1) == "/") return invalid;
  const size_t end = std::min(rest.find_first_of("/?#", 2), rest.size());
  const std::string_view authority = rest.substr(2, end - 2);
  // "https://expected.host@other.host/" names other.host: user information
  // would let a URL read as one server while the request goes to another.
  if (authority.find('@') != std::string_view::npos) return invalid;
  // A query or fragment may only be there empty, as libcurl's parser lets
  // "?" and "#" with nothing after them through.
  const size_t tail = url.find_first_of("?#");
  if (tail != std::string::npos) {
    const std::string_view after = std::string_view(url).substr(tail);
    if (after != "?" && after != "#" && after != "?#") return invalid;
  }
  return Error();
}

Error checkDownloadURL(const std::string& url) {
  // libcurl parses the URL: without it, say why rather than blame the URL.
  if (Error missing = loadLibrary(kLibcurl)) return missing;
  // libcurl before 7.62 (RHEL 8 and its rebuilds have 7.61) has no parser.
  if (librarySymbol(kLibcurl, "curl_url") == nullptr) return checkDownloadURLText(url);
  return checkParsedDownloadURL(url);
}

std::string formatAnnouncement(int64_t remainingBytes) {
  char text[128];
  std::snprintf(text, sizeof text, "Téléchargement de KALVO : %.1f Mo à recevoir.\n",
                static_cast<double>(remainingBytes) / 1000000.0);
  return text;
}

std::string formatProgress(int64_t receivedBytes, int64_t totalBytes) {
  char text[96];
  std::snprintf(text, sizeof text, "\r%lld / %lld Mo (%lld%%)",
                static_cast<long long>(receivedBytes / 1000000),
                static_cast<long long>(totalBytes / 1000000),
                static_cast<long long>(receivedBytes * 100 / totalBytes));
  return text;
}

Error fetch(const Deadline& deadline, DownloadClient& client, const FileAt& final, int output,
            packageRow row) {
  if (Error error = checkDownloadURL(row.URL)) return error;
  Result<bool> cached = hasVerifiedCopy(final, row);
  if (cached.error) return cached.error;
  if (cached.value) return Error();

  // Before the partial file is created: a run that cannot hash leaves none.
  Sha256 digest;
  if (digest.error()) return digest.error();
  const FileAt partialName = final.withSuffix(".partial");
  const std::string& partialPath = partialName.path;
  Result<PartialFile> partial = openPartial(partialName, row.Bytes);
  if (partial.error) return partial.error;
  // The prefix as the disk holds it, read from there; its position is left
  // at its end, where the rest of the package is then written. A prefix
  // that storage cannot return is lost: only a download from the start can
  // be trusted again.
  if (Error error = digestStoredPrefix(partial.value.file.get(), partialPath,
                                      partial.value.received, digest)) {
    return closeAfterFailure(partial.value, partialName, {error, true});
  }
  if (partial.value.received < row.Bytes) {
    WriteOutcome outcome =
        download(deadline, client, row, partial.value, partialPath, digest, output);
    if (outcome.error) return closeAfterFailure(partial.value, partialName, outcome);
  }
  return verifyAndPublish(partial.value, partialName, final, digest, row, output);
}
