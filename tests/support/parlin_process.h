// Runs a copy of parlin.exe in a throw-away folder, with a chosen stand-in layer beside it,
// and captures its exit status and output.
#pragma once

#include "test_env.h"
#include "win_handles.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace parlin::testing {

// Quotes one argument so that CommandLineToArgvW gives it back unchanged.
std::wstring QuoteArgument(std::wstring_view arg);

struct ExitResult {
  bool exited = false; // false: killed after the timeout
  DWORD code = 0;
  std::string err; // bytes written to stderr
  std::string out; // bytes written to stdout
};

class ParlinProcess {
public:
  // Copies parlin.exe and the layer variant (none for Layer::kNone) into a new folder.
  explicit ParlinProcess(Layer layer);
  ParlinProcess(const ParlinProcess &) = delete;
  ParlinProcess &operator=(const ParlinProcess &) = delete;
  // Kills a process still running.
  ~ParlinProcess();

  const std::filesystem::path &dir() const { return dir_.path(); }
  // The running process's id, 0 before it started.
  DWORD id() const { return process_ ? ::GetProcessId(process_.get()) : 0; }
  std::filesystem::path exe() const { return dir_ / "parlin.exe"; }
  // The executable's path in quotes, as a first command-line word.
  std::wstring QuotedExe() const { return L"\"" + exe().wstring() + L"\""; }

  // Starts with the whole command line, first word included; the executable is always the
  // copy. `channel` holds the stand-in's "NAME=VALUE" variables (a controller's Environment());
  // none of this process's own reach the child. An empty cwd inherits.
  bool StartCommandLine(const std::wstring &commandLine, const std::vector<std::wstring> &channel,
                        const std::filesystem::path &cwd = {});
  // Starts with QuotedExe() followed by the arguments.
  bool Start(std::wstring_view args, const std::vector<std::wstring> &channel,
             const std::filesystem::path &cwd = {});

  // Why the last start failed: the call and its Windows error.
  const std::string &startFailure() const { return startFailure_; }

  // Waits for the exit, killing the process when the timeout passes.
  ExitResult Wait(std::chrono::milliseconds timeout = kWait);

private:
  void Collect();
  bool FailedStart(const char *call);

  TempDir dir_;
  UniqueHandle process_;
  std::thread errReader_;
  std::thread outReader_;
  std::string err_;
  std::string out_;
  std::string startFailure_;
};

} // namespace parlin::testing
