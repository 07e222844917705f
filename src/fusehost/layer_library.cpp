/*
 * Finds the WinFsp DLL, loads it and resolves its exports into one table shared by the process.
 * loadLayer does this once and keeps the outcome, so a failure is repeated to later callers and
 * not retried. The table's pointers may be used only after loadLayer has returned no error.
 */
#include "fusehost/layer_library.h"

#include "base/unique_handle.h"

#include <cstdlib>
#include <mutex>

namespace parlin::fusehost {
namespace {

int returnZero(int) { return 0; }
int returnZeroSignals(void *) { return 0; }

// Filled by position, so it must follow the field order of fsp_fuse_env. The daemonize and signal
// hooks do nothing and report success.
abi::fsp_fuse_env env = {abi::kEnvWindows,  std::malloc, std::free, returnZero,
                         returnZeroSignals, nullptr,     nullptr,   {nullptr, nullptr}};

LayerLibrary library;
std::once_flag loadOnce;
std::optional<LoadError> loadResult;

// InstallDir of HKLM\Software\WinFsp in the 32-bit view, where WinFsp's installer puts it.
std::wstring installDir() {
  base::UniqueRegKey key;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\WinFsp", 0, KEY_READ | KEY_WOW64_32KEY,
                      key.receive()) != ERROR_SUCCESS)
    return {};
  wchar_t buf[260];
  DWORD type = 0;
  DWORD bytes = sizeof buf;
  if (::RegQueryValueExW(key.get(), L"InstallDir", nullptr, &type, reinterpret_cast<BYTE *>(buf),
                         &bytes) != ERROR_SUCCESS ||
      type != REG_SZ)
    return {};
  // `bytes` now holds the stored length, which may include the terminator: `C:\W` stored with it
  // is 10 bytes, giving five characters, of which the last is dropped. A value too long for the
  // buffer has already failed the query.
  std::wstring dir(buf, bytes / sizeof(wchar_t));
  if (!dir.empty() && dir.back() == L'\0')
    dir.pop_back();
  return dir;
}

HMODULE findLayer() {
  if (HMODULE m = ::LoadLibraryW(L"winfsp-x64.dll"))
    return m;
  std::wstring dir = installDir();
  if (dir.empty())
    return nullptr;
  if (dir.back() != L'\\' && dir.back() != L'/')
    dir.push_back(L'\\');
  return ::LoadLibraryW((dir + L"bin\\winfsp-x64.dll").c_str());
}

template <typename Fn> bool resolve(const char *name, Fn &out) {
  out = reinterpret_cast<Fn>(reinterpret_cast<void *>(::GetProcAddress(library.module, name)));
  return out != nullptr;
}

std::optional<LoadError> load() {
  library.module = findLayer();
  if (!library.module)
    return LoadError{};
  const char *missing = nullptr;
  if (!resolve("fsp_fuse_main_real", library.mainReal))
    missing = "fsp_fuse_main_real";
  else if (!resolve("fsp_fuse_exit", library.exit))
    missing = "fsp_fuse_exit";
  else if (!resolve("fsp_fuse_get_context", library.getContext))
    missing = "fsp_fuse_get_context";
  else if (!resolve("fsp_fuse_opt_parse", library.optParse))
    missing = "fsp_fuse_opt_parse";
  else if (!resolve("fsp_fuse_opt_free_args", library.optFreeArgs))
    missing = "fsp_fuse_opt_free_args";
  if (missing)
    return LoadError{missing};
  // Optional: the result is ignored, and a null pointer here makes FuseHost::Notify return false.
  resolve("fsp_fuse_notify", library.notify);
  return std::nullopt;
}

} // namespace

std::optional<LoadError> loadLayer() {
  std::call_once(loadOnce, [] { loadResult = load(); });
  return loadResult;
}

const LayerLibrary &layer() { return library; }

abi::fsp_fuse_env *layerEnv() { return &env; }

} // namespace parlin::fusehost
