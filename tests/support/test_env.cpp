#include "test_env.h"

#include <atomic>
#include <fstream>
#include <stdexcept>

namespace parlin::testing {
namespace fs = std::filesystem;

namespace {

constexpr wchar_t kWinFspKey[] = L"Software\\WinFsp";
constexpr wchar_t kInstallDir[] = L"InstallDir";

fs::path ExeDir() {
  std::wstring buf(1024, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    // A result equal to the buffer size means the path was cut off, so the buffer doubles, 1024 to
    // 2048 and so on, until it fits.
    if (n < buf.size()) {
      buf.resize(n);
      return fs::path(buf).parent_path();
    }
    buf.resize(buf.size() * 2);
  }
}

// The build folder holds bin/ and standin/; multi-config generators add one more level.
fs::path StandinRoot() {
  fs::path dir = ExeDir();
  // Looks in three folders at most: for build/bin/Debug these are Debug, bin and build.
  for (int up = 0; up < 3 && !dir.empty(); ++up, dir = dir.parent_path())
    if (fs::is_directory(dir / "standin"))
      return dir / "standin";
  throw std::runtime_error("no standin folder above the test executable");
}

std::wstring LongPath(const fs::path &p) {
  std::wstring buf(32768, L'\0');
  DWORD n = ::GetLongPathNameW(p.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
  // 0 means failure, for instance a path that does not exist, and then the path comes back as
  // given.
  if (n == 0 || n >= buf.size())
    return p.wstring();
  buf.resize(n);
  return buf;
}

} // namespace

std::string Utf8(std::wstring_view text) {
  // The conversion call treats a length of 0 as an error, so empty text returns early.
  if (text.empty())
    return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

std::wstring Wide(std::string_view utf8) {
  if (utf8.empty())
    return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

fs::path ParlinExe() { return ExeDir() / "parlin.exe"; }

fs::path StandinDll(Layer layer) {
  const wchar_t *variant = layer == Layer::kNoParse    ? L"noparse"
                           : layer == Layer::kNoNotify ? L"nonotify"
                                                       : L"full";
  return StandinRoot() / variant / "winfsp-x64.dll";
}

TempDir::TempDir() {
  static std::atomic<unsigned> counter{0};
  wchar_t tmp[MAX_PATH + 1];
  DWORD n = ::GetTempPathW(MAX_PATH + 1, tmp);
  fs::path base = LongPath(fs::path(std::wstring(tmp, n)));
  for (;;) {
    fs::path candidate =
        base / (L"parlin-test-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                std::to_wstring(counter++) + L"-" + std::to_wstring(::GetTickCount64() % 100000));
    // create_directory returns false when the name is taken, and the next round's counter gives
    // another. The folder must exist before LongPath can expand it.
    if (fs::create_directory(candidate)) {
      path_ = LongPath(candidate);
      return;
    }
  }
}

TempDir::~TempDir() {
  // A process that was just killed may hold its executable for a moment.
  for (int attempt = 0; attempt < 50; ++attempt) {
    // The 50 tries, 20 ms apart, end after a second or more, leaving the folder behind without an
    // error.
    std::error_code ec;
    fs::remove_all(path_, ec);
    if (!ec)
      return;
    ::Sleep(20);
  }
}

void WriteFile(const fs::path &file, std::string_view content) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::optional<std::wstring> InstalledLayerDir() {
  wchar_t buf[1024];
  DWORD bytes = sizeof buf;
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, kWinFspKey, kInstallDir,
                     RRF_RT_REG_SZ | RRF_SUBKEY_WOW6432KEY, nullptr, buf, &bytes) != ERROR_SUCCESS)
    return std::nullopt;
  return std::wstring(buf);
}

InstallDirGuard::InstallDirGuard(const std::wstring &dir) {
  DWORD disposition = 0;
  if (::RegCreateKeyExW(HKEY_LOCAL_MACHINE, kWinFspKey, 0, nullptr, 0,
                        KEY_WOW64_32KEY | KEY_SET_VALUE | KEY_QUERY_VALUE, nullptr, key_.receive(),
                        &disposition) != ERROR_SUCCESS)
    return;
  createdKey_ = disposition == REG_CREATED_NEW_KEY;
  DWORD type = 0;
  DWORD bytes = 0;
  if (::RegQueryValueExW(key_.get(), kInstallDir, nullptr, &type, nullptr, &bytes) ==
      ERROR_SUCCESS) {
    // Type and raw bytes are kept, not a string, so that the destructor can write back exactly
    // what was there.
    std::vector<BYTE> data(bytes);
    if (::RegQueryValueExW(key_.get(), kInstallDir, nullptr, &type, data.data(), &bytes) ==
        ERROR_SUCCESS)
      previous_.emplace(type, std::move(data));
  }
  // REG_SZ data includes the terminating null: 4 characters make (4 + 1) * 2 = 10 bytes.
  ok_ = ::RegSetValueExW(key_.get(), kInstallDir, 0, REG_SZ,
                         reinterpret_cast<const BYTE *>(dir.c_str()),
                         static_cast<DWORD>((dir.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
}

InstallDirGuard::~InstallDirGuard() {
  if (!key_.get())
    return;
  if (previous_)
    ::RegSetValueExW(key_.get(), kInstallDir, 0, previous_->first, previous_->second.data(),
                     static_cast<DWORD>(previous_->second.size()));
  else
    ::RegDeleteValueW(key_.get(), kInstallDir);
  // Deletes the key only if the constructor made it; a key that was there before stays.
  if (createdKey_)
    ::RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kWinFspKey, KEY_WOW64_32KEY, 0);
}

} // namespace parlin::testing
