/*
 * Runs parlin.exe as a child process and gathers its exit code, stdout and stderr. The constructor
 * copies the files to run, a start call builds the command line, environment and pipes, and two
 * threads then drain the pipes into `err_` and `out_` while the child runs. Those strings are
 * complete only once `Collect` has joined the threads, so `Wait` joins before it copies them, and
 * the destructor ends a running child before it joins.
 */
#include "parlin_process.h"

#include <cwctype>
#include <vector>

namespace parlin::testing {
namespace fs = std::filesystem;

namespace {

// The stand-in's channel variables all start so.
constexpr wchar_t kChannelPrefix[] = L"PARLIN_STANDIN_";

struct EnvironmentStrings {
  wchar_t *block = ::GetEnvironmentStringsW();
  EnvironmentStrings() = default;
  EnvironmentStrings(const EnvironmentStrings &) = delete;
  EnvironmentStrings &operator=(const EnvironmentStrings &) = delete;
  ~EnvironmentStrings() {
    if (block)
      ::FreeEnvironmentStringsW(block);
  }
};

// Environment names ignore case on Windows, so the entry is upper-cased to match the upper-case
// prefix: `parlin_standin_x=1` counts too.
bool IsChannelVariable(std::wstring_view entry) {
  std::wstring_view name(kChannelPrefix);
  if (entry.size() < name.size())
    return false;
  for (size_t i = 0; i < name.size(); ++i)
    if (std::towupper(entry[i]) != name[i])
      return false;
  return true;
}

// This process's environment with the channel's variables replaced, as a CreateProcessW block.
std::vector<wchar_t> ChildEnvironment(const std::vector<std::wstring> &channel) {
  std::vector<wchar_t> block;
  EnvironmentStrings env;
  for (const wchar_t *p = env.block; p && *p; p += wcslen(p) + 1) {
    std::wstring_view entry(p);
    // `end() + 1` takes in the entry's terminating null, which the block needs between entries.
    if (!IsChannelVariable(entry))
      block.insert(block.end(), entry.begin(), entry.end() + 1);
  }
  for (const std::wstring &entry : channel)
    block.insert(block.end(), entry.c_str(), entry.c_str() + entry.size() + 1);
  // An extra null ends the block. With no entries at all that would be the only one, and an empty
  // block needs two.
  block.push_back(L'\0');
  if (block.size() == 1)
    block.push_back(L'\0');
  return block;
}

// Blocks until the read fails, which for a pipe happens once the last write end is closed.
void Drain(HANDLE pipe, std::string &sink) {
  char buf[4096];
  DWORD got = 0;
  while (::ReadFile(pipe, buf, sizeof buf, &got, nullptr) && got > 0)
    sink.append(buf, got);
}

// An attribute list naming the only handles the child may inherit.
class InheritList {
public:
  // The first call is meant to fail: it only reports the size to allocate. The list keeps a
  // pointer to the handle array, not a copy, so `handles_` must live as long as the list. If setup
  // fails, `get()` returns null.
  explicit InheritList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    auto *list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &size))
      return;
    list_ = list;
    if (!::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                     handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      ::DeleteProcThreadAttributeList(list_);
      list_ = nullptr;
    }
  }
  InheritList(const InheritList &) = delete;
  InheritList &operator=(const InheritList &) = delete;
  ~InheritList() {
    if (list_)
      ::DeleteProcThreadAttributeList(list_);
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

private:
  std::vector<HANDLE> handles_;
  std::vector<char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

bool MakePipe(UniqueHandle &read, UniqueHandle &write, SECURITY_ATTRIBUTES &attributes) {
  HANDLE r = nullptr, w = nullptr;
  if (!::CreatePipe(&r, &w, &attributes, 0))
    return false;
  read.reset(r);
  write.reset(w);
  return true;
}

} // namespace

// Quotes one argument so that the usual Windows argument parsing gives it back unchanged; an empty
// one becomes `""`. For `a\"b` one backslash is pending at the quote, so 1 * 2 + 1 = 3 are written
// before it.
std::wstring QuoteArgument(std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring_view::npos)
    return std::wstring(arg);
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count as escapes only before a quote.
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    out += c;
    backslashes = 0;
  }
  // Trailing backslashes stand before the closing quote and are doubled so as not to escape it:
  // `my dir\` becomes `"my dir\\"`.
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}

// `copy_file` throws if the target already exists or the source can't be read, so a failed setup
// surfaces here and not in `Start`.
ParlinProcess::ParlinProcess(Layer layer) {
  fs::copy_file(ParlinExe(), exe());
  if (layer != Layer::kNone)
    fs::copy_file(StandinDll(layer), dir() / "winfsp-x64.dll");
}

// The child must be gone before `Collect`: while it holds the write ends, the readers don't finish
// and the join would hang.
ParlinProcess::~ParlinProcess() {
  if (process_ && ::WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT) {
    ::TerminateProcess(process_.get(), 1);
    ::WaitForSingleObject(process_.get(), static_cast<DWORD>(kWait.count()));
  }
  Collect();
}

// `args` is appended as it stands; the caller quotes each argument that needs it.
bool ParlinProcess::Start(std::wstring_view args, const std::vector<std::wstring> &channel,
                          const fs::path &cwd) {
  std::wstring line = QuotedExe();
  if (!args.empty())
    line += L" " + std::wstring(args);
  return StartCommandLine(line, channel, cwd);
}

bool ParlinProcess::StartCommandLine(const std::wstring &commandLine,
                                     const std::vector<std::wstring> &channel,
                                     const fs::path &cwd) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  UniqueHandle errRead, errWrite, outRead, outWrite;
  startFailure_.clear();
  if (!MakePipe(errRead, errWrite, inheritable) || !MakePipe(outRead, outWrite, inheritable))
    return FailedStart("CreatePipe");
  ::SetHandleInformation(errRead.get(), HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(outRead.get(), HANDLE_FLAG_INHERIT, 0);
  UniqueHandle in(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                &inheritable, OPEN_EXISTING, 0, nullptr));
  if (!in)
    return FailedStart("CreateFileW(NUL)");

  // With inheritance on, the child would otherwise get every inheritable handle of this process. A
  // pipe end of another child leaked that way would keep that child's reader waiting after its
  // exit.
  InheritList inherit({in.get(), outWrite.get(), errWrite.get()});
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in.get();
  si.StartupInfo.hStdOutput = outWrite.get();
  si.StartupInfo.hStdError = errWrite.get();
  si.lpAttributeList = inherit.get();
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW;
  // The size in `cb` and the flag must agree, so without a list the call falls back to the plain
  // structure.
  if (inherit.get())
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  else
    si.StartupInfo.cb = sizeof si.StartupInfo;

  std::vector<wchar_t> env = ChildEnvironment(channel);
  // CreateProcessW may write to the command line buffer, so it gets a copy.
  std::wstring mutableLine = commandLine;
  std::wstring app = exe().wstring();
  std::wstring dir = cwd.wstring();
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(app.c_str(), mutableLine.data(), nullptr, nullptr, TRUE, flags, env.data(),
                        dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi))
    return FailedStart("CreateProcessW");
  UniqueHandle thread(pi.hThread);
  process_.reset(pi.hProcess);
  // Only the child may hold the write ends, so that the readers see the end of the output.
  errWrite.reset();
  outWrite.reset();
  // Each pipe has its own thread, since a child that fills one pipe blocks until it is read. The
  // thread owns the read end and closes it when done.
  errReader_ = std::thread([pipe = std::move(errRead), this] { Drain(pipe.get(), err_); });
  outReader_ = std::thread([pipe = std::move(outRead), this] { Drain(pipe.get(), out_); });
  return true;
}

// Call this right after the failing call, before another API call can replace the last error.
bool ParlinProcess::FailedStart(const char *call) {
  startFailure_ = std::string(call) + " failed with error " + std::to_string(::GetLastError());
  return false;
}

void ParlinProcess::Collect() {
  if (errReader_.joinable())
    errReader_.join();
  if (outReader_.joinable())
    outReader_.join();
}

// Without a started process this returns the default result. On timeout `exited` stays false and
// the child is killed, but the output it wrote until then is still returned.
ExitResult ParlinProcess::Wait(std::chrono::milliseconds timeout) {
  ExitResult r;
  if (!process_)
    return r;
  r.exited =
      ::WaitForSingleObject(process_.get(), static_cast<DWORD>(timeout.count())) == WAIT_OBJECT_0;
  // TerminateProcess only starts the ending; without the second wait the exit code could still
  // read as "still active".
  if (!r.exited) {
    ::TerminateProcess(process_.get(), 1);
    ::WaitForSingleObject(process_.get(), static_cast<DWORD>(kWait.count()));
  }
  ::GetExitCodeProcess(process_.get(), &r.code);
  Collect();
  r.err = err_;
  r.out = out_;
  return r;
}

} // namespace parlin::testing
