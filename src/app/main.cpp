// parlin SRC MOUNTPOINT [FUSE options...]: mirrors SRC as a file system through WinFsp.
#include "app/mirror_mount.h"
#include "app/mount_options.h"
#include "base/last_error.h"
#include "base/path.h"
#include "base/text.h"
#include "fusehost/layer_library.h"
#include "mirror/stat.h"

#include <windows.h>

#include <shellapi.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

using parlin::base::wideToUtf8;

// A console shows the Chinese messages only through the wide-character call; anything
// else gets the UTF-8 bytes unchanged.
void writeError(std::string_view utf8) {
  HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  DWORD written = 0;
  if (::GetConsoleMode(err, &mode)) {
    std::wstring wide;
    if (!parlin::base::utf8ToWide(utf8, wide)) {
      ::WriteConsoleW(err, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
      return;
    }
  }
  ::WriteFile(err, utf8.data(), static_cast<DWORD>(utf8.size()), &written, nullptr);
}

std::vector<std::string> commandLineWords() {
  int argc = 0;
  wchar_t **argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  parlin::base::UniqueLocalMemory owner(argv);
  std::vector<std::string> words;
  for (int i = 0; argv && i < argc; ++i)
    words.push_back(wideToUtf8(argv[i]));
  return words;
}

std::string systemMessage(parlin::base::WinError error) {
  const DWORD code = error.code();
  wchar_t *text = nullptr;
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
  parlin::base::UniqueLocalMemory owner(text);
  std::string msg = n ? wideToUtf8({text, n}) : "error " + std::to_string(code);
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r' || msg.back() == ' '))
    msg.pop_back();
  return msg;
}

// `path` made absolute; on failure the failure's message text in `error`. An absolute path is
// only cleaned: GetFullPathNameW would rewrite its names ("a." to "a", "nul" to a device).
bool absoluteSource(const std::string &path, std::string &out, std::string &error) {
  if (parlin::base::isAbsolute(path)) {
    out = path;
    return true;
  }
  std::wstring wide;
  if (parlin::base::WinError err = parlin::base::utf8ToWide(path, wide)) {
    error = "GetFullPathNameW: " + systemMessage(err);
    return false;
  }
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetFullPathNameW(wide.c_str(), static_cast<DWORD>(buf.size()), buf.data(), nullptr);
    if (n == 0) {
      error = "GetFullPathNameW: " + systemMessage(parlin::base::lastError(ERROR_INVALID_NAME));
      return false;
    }
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(n);
  }
  out = parlin::base::cleanPath(wideToUtf8(buf));
  return true;
}

// One line for each stretch of time in which changes made directly in the source go unseen;
// the mount serves on.
void sayWatchEnded(const std::string &root, parlin::watcher::WatchEnd end,
                   parlin::base::WinError error) {
  if (end == parlin::watcher::WatchEnd::kUnsupported) {
    writeError("源目录不支持变化通知: " + root + ": " + systemMessage(error) +
               " (直接在源目录中的更改在缓存时间过后显示)\n");
    return;
  }
  std::string reason =
      end == parlin::watcher::WatchEnd::kReplaced ? "已被另一个目录取代" : systemMessage(error);
  writeError("停止监视源目录的变化: " + root + ": " + reason + " (源目录恢复后自动继续)\n");
}

// The layer mounts a drive only for exactly "X:"; cleaning makes "X:." or "X:\" of it.
std::string mountPointForLayer(std::string mountPoint) {
  auto isLetter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (mountPoint.size() == 3 && isLetter(mountPoint[0]) && mountPoint[1] == ':' &&
      (mountPoint[2] == '.' || mountPoint[2] == '\\'))
    mountPoint.resize(2);
  return mountPoint;
}

} // namespace

int main() {
  using namespace parlin;
  std::vector<std::string> words = commandLineWords();
  if (words.size() < 3) {
    writeError("用法: " + (words.empty() ? std::string() : words[0]) +
               " <源目录> <挂载点> [FUSE选项...]\n");
    return 1;
  }
  // An empty source is no folder: cleaned to "." it would expose the current one, which an
  // unset variable in a script would do unnoticed.
  if (words[1].empty()) {
    writeError("无效的源目录: \n");
    return 1;
  }
  std::string source = base::cleanPath(words[1]);
  std::string mountPoint = base::cleanPath(words[2]);

  std::string root;
  std::string error;
  if (!absoluteSource(source, root, error)) {
    writeError("无效的源目录: " + error + "\n");
    return 1;
  }
  mirror::FileInfo info;
  if (mirror::statFollow(root, info) || !info.isDir()) {
    writeError("无效的源目录: " + root + "\n");
    return 1;
  }

  std::vector<std::string> options = {"-o", "uid=-1", "-o", "gid=-1"};
  options.insert(options.end(), words.begin() + 3, words.end());
  const MountOptions asked = readMountOptions(options);
  // The user may know that nothing else changes the source: said once, then mounted.
  if (asked.cachesFileData)
    writeError("注意: FileInfoTimeout=-1 让 Windows 缓存文件数据: 在源目录中直接变长的文件, "
               "经已打开的句柄只能读到原来的长度, 直到有程序查询它的大小; "
               "变更记录溢出后只通知根目录\n");

  MirrorMount mount(root, asked.readOnly, [&root](watcher::WatchEnd end, base::WinError error) {
    sayWatchEnded(root, end, error);
  });
  if (auto loadError = fusehost::loadLayer()) {
    if (loadError->missingProcedure.empty())
      writeError("无法加载 WinFsp: 找不到 winfsp-x64.dll\n");
    else
      writeError("无法加载 WinFsp: 缺少过程 " + loadError->missingProcedure + "\n");
    return 2;
  }
  if (!mount.host().Mount(words[0], mountPointForLayer(mountPoint), options)) {
    writeError("无法完成挂载\n");
    return 1;
  }
  return 0;
}
