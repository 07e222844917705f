/*
 * Makes a bridge's private folder, starts and reaps its child process, and clears folders that
 * killed bridges left behind. TempDir::Make writes the pid into a record and keeps it locked;
 * RemoveStaleTempDirs later uses both the pid and the lock to tell an abandoned folder from a live
 * one. ChildProcess pairs fork with waitpid: once ending_ is set, the pid is neither signalled nor
 * waited for again. Whatever has to allocate for the child is done before the fork.
 */
#include "process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <thread>
#include <utility>

extern char **environ;

namespace parlin::bridge {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTempPrefix = "parlin-bridge-";
constexpr const char *kOwnerFile = "bridge.pid";
// Everything a bridge puts in its folder (fifo.cpp names the two FIFOs).
constexpr std::string_view kStagedNames[] = {"parlin.exe", "winfsp-x64.dll", "to-layer",
                                             "from-layer", kOwnerFile};

struct DirCloser {
  void operator()(DIR *d) const { ::closedir(d); }
};
using DirStream = std::unique_ptr<DIR, DirCloser>;

// The entries of an open folder, read through a descriptor of their own.
DirStream ListingOf(int dirFd) {
  // closedir closes the descriptor it was given, so the stream gets a duplicate and dirFd stays
  // usable. The two share a read position: a second listing of the same dirFd would not start at
  // the beginning.
  int copy = ::dup(dirFd);
  DIR *d = copy >= 0 ? ::fdopendir(copy) : nullptr;
  // A failed fdopendir does not take the descriptor over, so it has to be closed here.
  if (!d && copy >= 0)
    ::close(copy);
  return DirStream(d);
}

fs::path TempBase() {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : base;
}

// Matches what Make's template yields: the prefix and the six characters that mkdtemp puts in
// place of XXXXXX, 14 + 6 = 20 in all.
bool IsTempDirName(std::string_view name) {
  if (!name.starts_with(kTempPrefix) || name.size() != kTempPrefix.size() + 6)
    return false;
  for (char c : name.substr(kTempPrefix.size()))
    if (!std::isalnum(static_cast<unsigned char>(c)))
      return false;
  return true;
}

// True when the folder's bridge has gone: its pid runs no more and nobody holds its record.
bool OwnerGone(int dirFd) {
  // Every doubt below answers false, which keeps the folder: no record, one that is no regular
  // file or belongs to another user, or one without a pid.
  UniqueFd record(::openat(dirFd, kOwnerFile, O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!record || ::fstat(record.Get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_uid != ::geteuid())
    return false;
  char text[32] = {};
  ssize_t n = ::read(record.Get(), text, sizeof text - 1);
  char *end = nullptr;
  long pid = n > 0 ? std::strtol(text, &end, 10) : 0;
  // Only ESRCH proves that no such process exists; EPERM means that one runs under another user.
  // If the pid has been reused, the folder is kept.
  if (pid <= 0 || end == text || (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH))
    return false;
  // The lock catches what the pid cannot show, such as a living bridge in another pid namespace.
  return ::flock(record.Get(), LOCK_EX | LOCK_NB) == 0;
}

bool HoldsOnlyStagedNames(int dirFd) {
  DirStream listing = ListingOf(dirFd);
  // A folder that cannot be listed counts as holding something else, so it is not removed.
  bool only = listing != nullptr;
  while (dirent *entry = listing ? ::readdir(listing.get()) : nullptr) {
    std::string_view name = entry->d_name;
    only = only && (name == "." || name == ".." ||
                    std::ranges::find(kStagedNames, name) != std::end(kStagedNames));
  }
  return only;
}

void RemoveIfStale(int baseFd, const char *name) {
  struct stat st {};
  // The folder must be closed to group and others, as mkdtemp makes it: 0700 & 077 is 0, while
  // 0750 & 077 leaves 050 and is passed over.
  if (::fstatat(baseFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
      st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return;
  UniqueFd dir(::openat(baseFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir || !HoldsOnlyStagedNames(dir.Get()) || !OwnerGone(dir.Get()))
    return;
  // Names that are not there just fail to unlink. The pid record goes last, so a removal cut short
  // leaves a folder that a later run still recognises. AT_REMOVEDIR refuses a folder that is not
  // empty, so a file added since the check survives.
  for (std::string_view staged : kStagedNames)
    ::unlinkat(dir.Get(), std::string(staged).c_str(), 0);
  ::unlinkat(baseFd, name, AT_REMOVEDIR);
}

} // namespace

void RemoveStaleTempDirs() {
  UniqueFd base(::open(TempBase().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DirStream listing = base ? ListingOf(base.Get()) : nullptr;
  while (dirent *entry = listing ? ::readdir(listing.get()) : nullptr)
    if (IsTempDirName(entry->d_name))
      RemoveIfStale(base.Get(), entry->d_name);
}

// The other's path is emptied explicitly, because its destructor removes whatever folder path_
// still names.
TempDir::TempDir(TempDir &&other) noexcept
    : path_(std::exchange(other.path_, {})), owner_(std::move(other.owner_)) {}

TempDir &TempDir::operator=(TempDir &&other) noexcept {
  if (this != &other) {
    // `old` takes over the present folder and removes it at the end of this block, once the new
    // members are in place.
    TempDir old(std::move(*this));
    path_ = std::exchange(other.path_, {});
    owner_ = std::move(other.owner_);
  }
  return *this;
}

TempDir::~TempDir() {
  if (path_.empty())
    return;
  std::error_code ec;
  // owner_ is destroyed only after this body, so the record stays locked while the folder is being
  // removed.
  fs::remove_all(path_, ec);
}

std::optional<TempDir> TempDir::Make(std::string &error) {
  fs::path base = TempBase();
  std::string templ = (base / (std::string(kTempPrefix) + "XXXXXX")).string();
  if (!::mkdtemp(templ.data())) {
    error = "cannot make a folder in " + base.string() + ": " + std::strerror(errno);
    return std::nullopt;
  }
  TempDir dir;
  dir.path_ = templ;
  dir.owner_.Reset(::open((dir.path_ / kOwnerFile).c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  std::string pid = std::to_string(::getpid()) + "\n";
  // The lock comes before the pid. Until the pid is written, OwnerGone finds an empty record and
  // answers false; once it can be read, the lock is already held. On failure, the destructor of
  // `dir` removes the folder.
  if (!dir.owner_ || ::flock(dir.owner_.Get(), LOCK_EX) != 0 ||
      ::write(dir.owner_.Get(), pid.data(), pid.size()) != static_cast<ssize_t>(pid.size())) {
    error = "cannot record the bridge in " + templ + ": " + std::strerror(errno);
    return std::nullopt;
  }
  return dir;
}

std::string Ending::Describe() const {
  if (signaled)
    return "killed by signal " + std::to_string(status);
  return "exit status " + std::to_string(status);
}

namespace {

std::vector<std::string> MergedEnvironment(const std::vector<std::string> &overrides) {
  std::vector<std::string> env;
  auto overridden = [&](const char *entry) {
    for (const std::string &o : overrides) {
      size_t eq = o.find('=');
      // The comparison includes the "=", so an override of PATH (5 characters with it) does not
      // drop PATHEXT. Each override must contain one: without it, eq + 1 wraps to 0 and every
      // entry matches.
      if (std::strncmp(entry, o.c_str(), eq + 1) == 0)
        return true;
    }
    return false;
  };
  for (char **e = environ; *e; ++e)
    if (!overridden(*e))
      env.emplace_back(*e);
  env.insert(env.end(), overrides.begin(), overrides.end());
  return env;
}

// The pointers lead into the strings' own buffers, so `strings` must stay alive and unchanged
// while they are used. The closing null is the end mark execve needs.
std::vector<char *> Pointers(std::vector<std::string> &strings) {
  std::vector<char *> out;
  out.reserve(strings.size() + 1);
  for (std::string &s : strings)
    out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

Ending EndingOf(int wstatus) {
  if (WIFSIGNALED(wstatus))
    return {WTERMSIG(wstatus), true};
  return {WEXITSTATUS(wstatus), false};
}

// Between fork and exec only async-signal-safe calls are allowed.
[[noreturn]] void RunChild(pid_t parent, char *const argv[], char *const envp[]) {
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The death signal covers only a parent that dies after prctl. If it died earlier, the child
  // already has another parent and must leave by itself.
  if (::getppid() != parent)
    ::_exit(127);
  int null = ::open("/dev/null", O_RDONLY);
  if (null >= 0) {
    ::dup2(null, STDIN_FILENO);
    ::close(null);
  }
  // The signal mask survives execve, so signals blocked in the forking thread would otherwise stay
  // blocked in the new program.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(argv[0], argv, envp);
  // Reached only when execve fails. Spawn has succeeded by then, so the parent learns of it
  // through Wait, as exit status 127.
  const char msg[] = "parlin-bridge: cannot start Wine\n";
  (void)!::write(STDERR_FILENO, msg, sizeof msg - 1);
  ::_exit(127);
}

} // namespace

std::optional<ChildProcess> ChildProcess::Spawn(const SpawnPlan &plan, std::string &error) {
  // Copies, because execve takes pointers to non-const characters. They are made before the fork:
  // in the child, an allocator lock held by another thread would never be released.
  std::vector<std::string> args = plan.argv;
  std::vector<std::string> env = MergedEnvironment(plan.env);
  std::vector<char *> argv = Pointers(args);
  std::vector<char *> envp = Pointers(env);
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    error = std::string("fork: ") + std::strerror(errno);
    return std::nullopt;
  }
  if (pid == 0)
    RunChild(parent, argv.data(), envp.data());
  ChildProcess child;
  child.pid_ = pid;
  return child;
}

// With pid_ at -1 the moved-from object neither kills nor reaps the child.
ChildProcess::ChildProcess(ChildProcess &&other) noexcept
    : pid_(std::exchange(other.pid_, -1)), ending_(other.ending_) {}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !ending_) {
    Kill();
    Wait(std::chrono::steady_clock::time_point::max());
  }
}

std::optional<Ending> ChildProcess::Wait(std::chrono::steady_clock::time_point deadline) {
  using namespace std::chrono_literals;
  while (!ending_ && pid_ > 0) {
    bool forever = deadline == std::chrono::steady_clock::time_point::max();
    int wstatus = 0;
    // Without a deadline this blocks; otherwise it polls every 20 ms, trying at least once even
    // when the deadline has passed. With 50 ms left it looks at about 0, 20, 40 and 60 ms, so the
    // return can come slightly late.
    pid_t got = ::waitpid(pid_, &wstatus, forever ? 0 : WNOHANG);
    if (got == pid_) {
      ending_ = EndingOf(wstatus);
      break;
    }
    if (got < 0 && errno != EINTR) {
      ending_ = Ending{127, false}; // not our child any more: nothing left to wait for
      break;
    }
    if (!forever) {
      if (std::chrono::steady_clock::now() >= deadline)
        break;
      std::this_thread::sleep_for(20ms);
    }
  }
  return ending_;
}

void ChildProcess::Kill() {
  // Until it is reaped, an ended child keeps its pid, so the signal cannot hit a stranger.
  // Afterwards the number may be reused, hence the test of ending_.
  if (pid_ > 0 && !ending_)
    ::kill(pid_, SIGKILL);
}

// "/home/a b" becomes "Z:\home\a b"; a relative path is first put below the current folder.
std::string WindowsPathOf(const std::string &linuxPath) {
  std::string absolute = linuxPath;
  if (absolute.empty() || absolute[0] != '/') {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    absolute = (cwd / linuxPath).string();
  }
  std::string out = "Z:";
  for (char c : absolute)
    out += c == '/' ? '\\' : c;
  return out;
}

} // namespace parlin::bridge
