#include "test.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/fuse.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <utility>

#include "files.h"

TempDir::TempDir() {
  char pattern[] = "/tmp/kalvo-unit-test-XXXXXX";
  if (::mkdtemp(pattern) == nullptr)
    throw std::runtime_error("mkdtemp " + std::string(pattern) + ": " + systemDescription(errno));
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> TempDir::entries() const {
  std::vector<std::string> names;
  std::error_code error;
  for (std::filesystem::directory_iterator it(path_, error), end; !error && it != end;
       it.increment(error)) {
    names.push_back(it->path().filename());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string inChild(const std::function<std::string()>& body) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(ends[0]);
    ::close(ends[1]);
    return "fork failed";
  }
  if (pid == 0) {
    ::close(ends[0]);
    std::string answer;
    // An exception must not unwind into the test runner's frames: the child
    // would go on running tests of its own.
    try {
      answer = body();
    } catch (const std::exception& e) {
      answer = std::string("exception: ") + e.what();
    } catch (...) {
      answer = "exception";
    }
    writeAll(ends[1], "pipe", answer);
    ::_exit(0);
  }
  ::close(ends[1]);
  std::string answer;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(ends[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) answer.append(buffer, static_cast<size_t>(n));
  }
  ::close(ends[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return answer;
}

std::string refuseCalls(const std::vector<RefusedCall>& calls) {
#if !defined(__x86_64__)
  (void)calls;
  return "the refusals are made with an x86-64 seccomp filter";
#else
  std::vector<sock_filter> filter = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  // One block per call: its tests, each of which jumps past the rest of
  // the block when it does not match, then the refusal.
  for (const RefusedCall& call : calls) {
    std::vector<std::pair<uint32_t, long>> tests = {{offsetof(seccomp_data, nr), call.number}};
    if (call.arg1 != -1) tests.push_back({offsetof(seccomp_data, args[1]), call.arg1});
    if (call.arg2 != -1) tests.push_back({offsetof(seccomp_data, args[2]), call.arg2});
    for (size_t i = 0; i < tests.size(); ++i) {
      const auto past = static_cast<uint8_t>(2 * (tests.size() - 1 - i) + 1);
      filter.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, tests[i].first));
      const auto value = static_cast<uint32_t>(tests[i].second);
      filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 0, past));
    }
    const uint32_t refusal = static_cast<uint32_t>(call.errnum) & SECCOMP_RET_DATA;
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | refusal));
  }
  filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  sock_fprog program = {static_cast<unsigned short>(filter.size()), filter.data()};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    return "no seccomp filter: " + systemDescription(errno);
  }
  return "";
#endif
}

std::string fuseUnavailable() {
  if (::geteuid() != 0) return "needs root to mount a file system";
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return "no /dev/fuse: " + systemDescription(errno);
  return "";
}

// ---- FuseFileSystem ----

namespace {

// The largest write the kernel may send in one request, and a buffer with
// room for one such request and its headers.
constexpr uint32_t kMaxWrite = 1 << 17;
constexpr size_t kRequestBuffer = 1 << 20;

}  // namespace

FuseFileSystem::FuseFileSystem(FuseFaults faults, FuseCaching caching)
    : faults_(std::move(faults)), caching_(caching), nextNode_(FUSE_ROOT_ID + 1) {
  nodes_[FUSE_ROOT_ID] = Node{FUSE_ROOT_ID, "", S_IFDIR | 0755};
}

void FuseFileSystem::addFile(const std::string& name, const std::string& bytes, uint64_t size) {
  Node& file = nodes_[add(FUSE_ROOT_ID, name, S_IFREG | 0600)];
  file.bytes = bytes;
  file.size = std::max<uint64_t>(size, bytes.size());
}

std::vector<std::string> FuseFileSystem::paths() {
  std::lock_guard<std::mutex> hold(mutex_);
  std::vector<std::string> found;
  for (const auto& [id, node] : nodes_) {
    if (id != FUSE_ROOT_ID && !pathOf(id).empty())
      found.push_back(pathOf(id) + (S_ISDIR(node.mode) ? "/" : ""));
  }
  std::sort(found.begin(), found.end());
  return found;
}

std::string FuseFileSystem::contents(const std::string& path) {
  std::lock_guard<std::mutex> hold(mutex_);
  for (const auto& [id, node] : nodes_) {
    if (id != FUSE_ROOT_ID && pathOf(id) == path) return node.bytes;
  }
  return "";
}

// The served mount of one runMounted: on destruction, however `body` ended,
// lazily unmounts, then stops and joins the serving thread. MNT_DETACH: a
// file still open on the mount must not keep it in place.
class FuseFileSystem::Session {
 public:
  Session(FuseFileSystem& fileSystem, int stopReader, int stopWriter, std::string mountPoint)
      : stopWriter_(stopWriter), mountPoint_(std::move(mountPoint)) {
    thread_ = std::thread([&fileSystem, stopReader] { fileSystem.serve(stopReader); });
  }
  ~Session() {
    ::umount2(mountPoint_.c_str(), MNT_DETACH);
    // Once unmounted the connection usually ends by itself; a file left open
    // on the detached mount keeps it up, and this wakes the thread instead.
    writeMessage(stopWriter_, "x");
    thread_.join();
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

 private:
  int stopWriter_;
  std::string mountPoint_;
  std::thread thread_;
};

std::string FuseFileSystem::runMounted(const std::string& mountPoint,
                                       const std::function<std::string()>& body) {
  return inChild([&]() -> std::string {
    // A mount namespace of this child's own, private so that nothing
    // propagates to the runner's: the mount goes away with the child.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return "SKIP no mount namespace: " + systemDescription(errno);
    FileDescriptor device(::open("/dev/fuse", O_RDWR | O_CLOEXEC));
    if (!device.valid()) return "SKIP no /dev/fuse: " + systemDescription(errno);
    int stop[2];
    if (::pipe2(stop, O_CLOEXEC) != 0) return "pipe failed";
    FileDescriptor stopReader(stop[0]), stopWriter(stop[1]);
    std::string options = "fd=" + std::to_string(device.get()) +
                          ",rootmode=40000,user_id=" + std::to_string(::getuid()) +
                          ",group_id=" + std::to_string(::getgid());
    if (::mount("kalvo-test", mountPoint.c_str(), "fuse", MS_NOSUID | MS_NODEV,
                options.c_str()) != 0)
      return "SKIP cannot mount FUSE: " + systemDescription(errno);
    device_ = device.get();
    Session session(*this, stopReader.get(), stopWriter.get(), mountPoint);
    return body();
  });
}

// Answers requests until the connection ends or `stop` becomes readable.
void FuseFileSystem::serve(int stop) {
  std::vector<char> request(kRequestBuffer);
  for (;;) {
    pollfd waits[2] = {{device_, POLLIN, 0}, {stop, POLLIN, 0}};
    if (::poll(waits, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (waits[1].revents != 0) return;
    ssize_t n = ::read(device_, request.data(), request.size());
    if (n < 0 && (errno == EINTR || errno == ENOENT || errno == EAGAIN)) continue;
    if (n < static_cast<ssize_t>(sizeof(fuse_in_header))) return;  // ENODEV: unmounted
    const auto* header = reinterpret_cast<const fuse_in_header*>(request.data());
    std::lock_guard<std::mutex> hold(mutex_);
    answer(*header, request.data() + sizeof(fuse_in_header));
  }
}

void FuseFileSystem::reply(const fuse_in_header& header, int error, const void* body,
                           size_t size) {
  fuse_out_header out{};
  out.len = static_cast<uint32_t>(sizeof out + size);
  out.error = -error;
  out.unique = header.unique;
  std::string message(reinterpret_cast<const char*>(&out), sizeof out);
  if (size > 0) message.append(static_cast<const char*>(body), size);
  writeAll(device_, "/dev/fuse", message);
}

fuse_attr FuseFileSystem::attributes(uint64_t id) const {
  const Node& node = nodes_.at(id);
  fuse_attr attr{};
  attr.ino = id;
  attr.uid = ::getuid();
  attr.gid = ::getgid();
  attr.nlink = S_ISDIR(node.mode) ? 2 : 1;
  attr.mode = node.mode;
  attr.size = node.size;
  attr.blksize = 4096;
  return attr;
}

void FuseFileSystem::replyEntry(const fuse_in_header& header, uint64_t node) {
  fuse_entry_out out{};
  out.nodeid = node;
  out.attr = attributes(node);
  reply(header, 0, &out, sizeof out);
}

uint64_t FuseFileSystem::add(uint64_t parent, const std::string& name, mode_t mode) {
  uint64_t id = nextNode_++;
  nodes_[id] = Node{parent, name, mode};
  return id;
}

// The linked nodes in `parent`, in the order they were made.
std::vector<uint64_t> FuseFileSystem::children(uint64_t parent) const {
  std::vector<uint64_t> found;
  for (const auto& [id, node] : nodes_) {
    if (id != FUSE_ROOT_ID && node.linked && node.parent == parent) found.push_back(id);
  }
  return found;
}

// The linked node `name` in `parent`, or 0.
uint64_t FuseFileSystem::child(uint64_t parent, const std::string& name) const {
  for (uint64_t id : children(parent)) {
    if (nodes_.at(id).name == name) return id;
  }
  return 0;
}

// "a/b" for a linked node, "" for the top or one removed (or below one).
std::string FuseFileSystem::pathOf(uint64_t id) const {
  std::string path;
  while (id != FUSE_ROOT_ID) {
    const Node& node = nodes_.at(id);
    if (!node.linked) return "";
    path = path.empty() ? node.name : node.name + "/" + path;
    id = node.parent;
  }
  return path;
}

// Directory records from index `from` on, as many as fit in `size` bytes.
std::string FuseFileSystem::directoryEntries(uint64_t node, uint64_t from, uint32_t size) const {
  std::vector<std::pair<std::string, uint64_t>> names = {{".", node},
                                                         {"..", nodes_.at(node).parent}};
  for (uint64_t id : children(node)) names.push_back({nodes_.at(id).name, id});
  std::string out;
  for (uint64_t i = from; i < names.size(); ++i) {
    fuse_dirent dirent{};
    dirent.ino = names[i].second;
    dirent.off = i + 1;
    dirent.namelen = static_cast<uint32_t>(names[i].first.size());
    dirent.type = S_ISDIR(nodes_.at(names[i].second).mode) ? DT_DIR : DT_REG;
    std::string record(reinterpret_cast<const char*>(&dirent), FUSE_NAME_OFFSET);
    record += names[i].first;
    record.resize(FUSE_DIRENT_ALIGN(record.size()), '\0');
    if (out.size() + record.size() > size) break;
    out += record;
  }
  return out;
}

void FuseFileSystem::read(const fuse_in_header& header, const char* body) {
  const auto* in = reinterpret_cast<const fuse_read_in*>(body);
  const std::string& bytes = nodes_[header.nodeid].bytes;
  if (in->offset >= bytes.size()) {
    // A failing disk reads fine up to some point, then gives errors.
    if (faults_.read) return reply(header, faults_.read);
    return reply(header, 0);
  }
  size_t count = std::min<uint64_t>(in->size, bytes.size() - in->offset);
  reply(header, 0, bytes.data() + in->offset, count);
  replaceAfterRead(header.nodeid, in->offset + count);
}

// What someone else does once the code under test has read a file whole:
// unlinks it and puts a new file under its name.
void FuseFileSystem::replaceAfterRead(uint64_t id, uint64_t end) {
  Node& file = nodes_[id];
  // File names are never empty, so "" (no replacement) matches none.
  if (file.name != faults_.replaceAfterRead || !file.linked || end < file.bytes.size()) return;
  faults_.replaceAfterRead.clear();
  replace(id);
}

// Unlinks the file `id` and puts a new file holding "swapped" under its name.
void FuseFileSystem::replace(uint64_t id) {
  Node& file = nodes_[id];
  file.linked = false;
  Node& swapped = nodes_[add(file.parent, file.name, S_IFREG | 0600)];
  swapped.bytes = "swapped";
  swapped.size = swapped.bytes.size();
}

// Whether a request with the fault `errnum` fails now: always, or only the
// first `onlyFirst` times when that is not 0; `failed` counts them.
bool FuseFileSystem::failsNow(int errnum, int onlyFirst, int& failed) {
  if (errnum == 0 || (onlyFirst != 0 && failed >= onlyFirst)) return false;
  ++failed;
  return true;
}

void FuseFileSystem::write(const fuse_in_header& header, const char* body) {
  if (failsNow(faults_.write, faults_.failingWrites, writesFailed_)) {
    return reply(header, faults_.write);
  }
  const auto* in = reinterpret_cast<const fuse_write_in*>(body);
  Node& file = nodes_[header.nodeid];
  if (file.bytes.size() < in->offset + in->size) file.bytes.resize(in->offset + in->size);
  file.bytes.replace(in->offset, in->size, body + sizeof(fuse_write_in), in->size);
  file.size = std::max<uint64_t>(file.size, file.bytes.size());
  fuse_write_out out{};
  out.size = in->size;
  reply(header, 0, &out, sizeof out);
}

// Write-back caching makes the kernel send the times it keeps, and a file
// may be truncated; nothing else is asked of this file system.
void FuseFileSystem::setAttributes(const fuse_in_header& header, const char* body) {
  const auto* in = reinterpret_cast<const fuse_setattr_in*>(body);
  Node& node = nodes_[header.nodeid];
  if (in->valid & FATTR_SIZE) {
    node.bytes.resize(in->size);
    node.size = in->size;
  }
  fuse_attr_out out{};
  out.attr = attributes(header.nodeid);
  reply(header, 0, &out, sizeof out);
}

// Direct: every read and write reaches us, none is cached. Write-back: the
// cache is kept across opens, as a local file system keeps its page cache.
uint32_t FuseFileSystem::openFlags() const {
  return caching_ == FuseCaching::direct ? FOPEN_DIRECT_IO : FOPEN_KEEP_CACHE;
}

void FuseFileSystem::flush(const fuse_in_header& header) {
  const bool fails = failsNow(faults_.flush, faults_.failingFlushes, flushesFailed_);
  reply(header, fails ? faults_.flush : 0);
}

void FuseFileSystem::fsync(const fuse_in_header& header) {
  const bool passes = fsyncsSeen_++ < faults_.passingFsyncs;
  if (header.opcode == FUSE_FSYNCDIR) {
    if (uint64_t id = child(header.nodeid, faults_.replaceAtDirectorySync); id != 0) replace(id);
  }
  reply(header, passes ? 0 : faults_.fsync);
}

// Without an answer here fstatfs fails, and the code under test would take
// the file system for one it cannot tell (and start no data sync on it).
void FuseFileSystem::statFileSystem(const fuse_in_header& header) {
  fuse_statfs_out out{};
  out.st.bsize = out.st.frsize = 4096;
  out.st.blocks = out.st.bfree = out.st.bavail = 1 << 20;
  out.st.namelen = 255;
  reply(header, 0, &out, sizeof out);
}

void FuseFileSystem::remove(const fuse_in_header& header, const std::string& name,
                            bool directory) {
  if (int fault = directory ? faults_.rmdir : faults_.unlink; fault != 0) {
    return reply(header, fault);
  }
  uint64_t id = child(header.nodeid, name);
  if (id == 0) return reply(header, ENOENT);
  if (S_ISDIR(nodes_[id].mode) != directory) return reply(header, directory ? ENOTDIR : EISDIR);
  if (directory && !children(id).empty()) return reply(header, ENOTEMPTY);
  nodes_[id].linked = false;
  reply(header, 0);
}

// Gives a node of the directory `header.nodeid` another name, in `newParent`,
// replacing the file that name held. `names`: the old name, then the new
// one, each ending with a NUL. (The kernel sends FUSE_RENAME2 only for
// renameat2 with flags, which nothing here uses.)
void FuseFileSystem::rename(const fuse_in_header& header, uint64_t newParent, const char* names) {
  const std::string from = names, to = names + from.size() + 1;
  uint64_t id = child(header.nodeid, from);
  if (id == 0) return reply(header, ENOENT);
  if (uint64_t replaced = child(newParent, to); replaced != 0 && replaced != id) {
    if (S_ISDIR(nodes_[replaced].mode)) return reply(header, EISDIR);
    nodes_[replaced].linked = false;
  }
  nodes_[id].parent = newParent;
  nodes_[id].name = to;
  reply(header, 0);
}

void FuseFileSystem::answer(const fuse_in_header& header, const char* body) {
  switch (header.opcode) {
    case FUSE_INIT: {
      const auto* in = reinterpret_cast<const fuse_init_in*>(body);
      fuse_init_out init{};
      init.major = FUSE_KERNEL_VERSION;
      init.minor = FUSE_KERNEL_MINOR_VERSION;
      init.max_write = kMaxWrite;
      if (caching_ == FuseCaching::writeBack) init.flags = in->flags & FUSE_WRITEBACK_CACHE;
      return reply(header, 0, &init, sizeof init);
    }
    case FUSE_LOOKUP: {
      uint64_t id = child(header.nodeid, body);
      return id == 0 ? reply(header, ENOENT) : replyEntry(header, id);
    }
    case FUSE_GETATTR: {
      fuse_attr_out out{};
      out.attr = attributes(header.nodeid);
      return reply(header, 0, &out, sizeof out);
    }
    case FUSE_MKDIR: {
      const auto* in = reinterpret_cast<const fuse_mkdir_in*>(body);
      std::string name = body + sizeof(fuse_mkdir_in);
      if (child(header.nodeid, name) != 0) return reply(header, EEXIST);
      return replyEntry(header, add(header.nodeid, name, S_IFDIR | (in->mode & 07777)));
    }
    case FUSE_CREATE: {
      const auto* in = reinterpret_cast<const fuse_create_in*>(body);
      std::string name = body + sizeof(fuse_create_in);
      if (child(header.nodeid, name) != 0) return reply(header, EEXIST);
      uint64_t id = add(header.nodeid, name, S_IFREG | (in->mode & 07777));
      struct {
        fuse_entry_out entry;
        fuse_open_out open;
      } out{};
      out.entry.nodeid = id;
      out.entry.attr = attributes(id);
      out.open.open_flags = openFlags();
      return reply(header, 0, &out, sizeof out);
    }
    case FUSE_OPEN: {
      fuse_open_out out{};
      out.open_flags = openFlags();
      return reply(header, 0, &out, sizeof out);
    }
    case FUSE_OPENDIR: {
      if (faults_.opendir) return reply(header, faults_.opendir);
      fuse_open_out out{};
      return reply(header, 0, &out, sizeof out);
    }
    case FUSE_READ:
      return read(header, body);
    case FUSE_WRITE:
      return write(header, body);
    case FUSE_SETATTR:
      return setAttributes(header, body);
    case FUSE_FLUSH:
      return flush(header);
    case FUSE_FSYNC:
    case FUSE_FSYNCDIR:  // a directory's fsync counts with the files'
      return fsync(header);
    case FUSE_STATFS:
      return statFileSystem(header);
    case FUSE_READDIR: {
      const auto* in = reinterpret_cast<const fuse_read_in*>(body);
      std::string out = directoryEntries(header.nodeid, in->offset, in->size);
      return reply(header, 0, out.data(), out.size());
    }
    case FUSE_UNLINK:
      return remove(header, body, false);
    case FUSE_RENAME: {
      const auto* in = reinterpret_cast<const fuse_rename_in*>(body);
      return rename(header, in->newdir, body + sizeof(fuse_rename_in));
    }
    case FUSE_RMDIR:
      return remove(header, body, true);
    case FUSE_RELEASE:
    case FUSE_RELEASEDIR:
      return reply(header, 0);
    case FUSE_FORGET:
    case FUSE_BATCH_FORGET:
    case FUSE_INTERRUPT:
      return;  // no reply is expected
    default:
      return reply(header, ENOSYS);
  }
}
