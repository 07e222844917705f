// Where the built files are, throw-away directories, text conversion and the WinFsp registry
// value, for tests that run parlin.exe as a process.
#pragma once

#include "win_handles.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parlin::testing {

// The bound on every wait, so that a broken parlin never hangs a test run.
inline constexpr std::chrono::milliseconds kWait{10000};

std::string Utf8(std::wstring_view text);
std::wstring Wide(std::string_view utf8);

enum class Layer { kNone, kFull, kNoParse, kNoNotify };

// parlin.exe beside the test executable, and a stand-in layer variant built with it.
std::filesystem::path ParlinExe();
std::filesystem::path StandinDll(Layer layer);

// A fresh directory under the temporary folder (long-name form), removed with its content.
class TempDir {
public:
  TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  ~TempDir();
  const std::filesystem::path &path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path &rel) const { return path_ / rel; }

private:
  std::filesystem::path path_;
};

// Creates the directories, then the file with the given content.
void WriteFile(const std::filesystem::path &file, std::string_view content = {});

// WinFsp's InstallDir value (HKLM\Software\WinFsp, 32-bit view), if set.
std::optional<std::wstring> InstalledLayerDir();

// Sets InstallDir for the lifetime of the guard and then puts back what was there before.
class InstallDirGuard {
public:
  explicit InstallDirGuard(const std::wstring &dir);
  InstallDirGuard(const InstallDirGuard &) = delete;
  InstallDirGuard &operator=(const InstallDirGuard &) = delete;
  ~InstallDirGuard();
  // False when the value could not be set (no administrator rights on Windows).
  bool ok() const { return ok_; }

private:
  UniqueRegKey key_;
  bool createdKey_ = false;
  bool ok_ = false;
  std::optional<std::pair<DWORD, std::vector<BYTE>>> previous_;
};

} // namespace parlin::testing
