// parlin.exe under Wine, owned by the bridge: started in a folder of its own beside the
// stand-in layer, and never left running when the bridge is done with it.
#pragma once

#include "unique_fd.h"

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace parlin::bridge {

// A folder under the system's temporary folder, removed with everything in it. It records
// its bridge's pid in a file the bridge holds locked while it runs, so that a later bridge
// can tell a folder left by a killed one (RemoveStaleTempDirs).
class TempDir {
public:
  TempDir() = default;
  TempDir(TempDir &&other) noexcept;
  TempDir &operator=(TempDir &&other) noexcept;
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  ~TempDir();

  // Nothing, with the reason in `error`, when the folder cannot be made.
  static std::optional<TempDir> Make(std::string &error);
  const std::filesystem::path &path() const { return path_; }

private:
  std::filesystem::path path_;
  UniqueFd owner_;
};

// Removes the folders that bridges of this user were killed before removing: only folders
// named as TempDir names them, owned by this user and private to it, whose recorded bridge
// no longer runs and whose record is not locked, and in them only what a bridge puts there.
// Anything else is left alone.
void RemoveStaleTempDirs();

// How a process ended, in the shell's terms: its exit status, or 128 + the signal.
struct Ending {
  int status = 0;
  bool signaled = false;
  int code() const { return signaled ? 128 + status : status; }
  std::string Describe() const;
};

struct SpawnPlan {
  std::vector<std::string> argv;
  // NAME=VALUE entries set on top of the bridge's own environment.
  std::vector<std::string> env;
};

class ChildProcess {
public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess &) = delete;
  ChildProcess &operator=(const ChildProcess &) = delete;
  // Kills and reaps a child that is still running.
  ~ChildProcess();

  // In a process group of its own, so that the terminal's Ctrl-C reaches only the bridge,
  // which then unmounts in order; it dies with the bridge. stdin is /dev/null, stdout and
  // stderr are shared, so the program's own messages reach the user unchanged.
  static std::optional<ChildProcess> Spawn(const SpawnPlan &plan, std::string &error);
  ChildProcess(ChildProcess &&other) noexcept;

  pid_t pid() const { return pid_; }
  // The ending if the child has ended by `deadline` (at once for a past deadline).
  std::optional<Ending> Wait(std::chrono::steady_clock::time_point deadline);
  std::optional<Ending> ending() const { return ending_; }
  void Kill();

private:
  pid_t pid_ = -1;
  std::optional<Ending> ending_;
};

// "Z:" and the absolute path with backslashes: Wine's drive for the Linux root.
std::string WindowsPathOf(const std::string &linuxPath);

} // namespace parlin::bridge
