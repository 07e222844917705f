/*
 * Creates a uniquely named folder under the user's temp directory and deletes it with its contents
 * on destruction. The file operations pass a relative name through path(), which joins it to
 * root_, and then winPath(), which converts it for the wide Windows calls. Setup steps and read()
 * throw on failure, while the attribute calls and hold() hand failure back for the test to judge.
 */
#include "temp_tree.h"

#include "base/text.h"
#include "base/unique_handle.h"

#include <atomic>
#include <stdexcept>

namespace parlin::testing {
namespace {

// toWinPath returns an error that tests true on failure, so a bad path becomes an exception here.
std::wstring winPath(const std::string &s) {
  std::wstring w;
  if (base::toWinPath(s, w))
    throw std::runtime_error("bad test path: " + s);
  return w;
}

// Deletes depth first, because RemoveDirectoryW only takes an empty folder. Results are ignored,
// so an entry that cannot be deleted leaves its parent folders behind without an error. The search
// handle is closed before the folder goes, since it would hold the folder open.
void removeTree(const std::wstring &dir) {
  WIN32_FIND_DATAW fd;
  HANDLE find = ::FindFirstFileW((dir + L"\\*").c_str(), &fd);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      std::wstring name = fd.cFileName;
      // In a do-while loop, continue still evaluates the condition, so the search moves on.
      if (name == L"." || name == L"..")
        continue;
      // A read-only file refuses DeleteFileW, so attributes are reset first. fd still holds the
      // earlier ones, and the directory test below relies on that.
      std::wstring child = dir + L"\\" + name;
      ::SetFileAttributesW(child.c_str(), FILE_ATTRIBUTE_NORMAL);
      if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        removeTree(child);
      else
        ::DeleteFileW(child.c_str());
    } while (::FindNextFileW(find, &fd));
    ::FindClose(find);
  }
  ::RemoveDirectoryW(dir.c_str());
}

} // namespace

TempTree::TempTree() {
  static std::atomic<int> counter{0};
  wchar_t tmp[MAX_PATH];
  DWORD n = ::GetTempPathW(MAX_PATH, tmp);
  std::wstring tmpDir(tmp, n);
  if (!tmpDir.empty() && tmpDir.back() == L'\\')
    tmpDir.pop_back();
  // The process id separates concurrent runs, the counter separates trees within one process, and
  // the tick count separates runs that reuse an id.
  std::wstring dir = tmpDir + L"\\parlin-test-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                     std::to_wstring(counter++) + L"-" + std::to_wstring(::GetTickCount64());
  // Fails if the folder already exists, so a tree starts out empty.
  if (!::CreateDirectoryW(dir.c_str(), nullptr))
    throw std::runtime_error("cannot create temp dir");
  root_ = base::wideToUtf8(dir);
}

TempTree::~TempTree() { removeTree(winPath(root_)); }

std::string TempTree::path(const std::string &rel) const {
  std::string p = root_ + "\\" + rel;
  for (char &c : p)
    if (c == '/')
      c = '\\';
  return p;
}

std::wstring TempTree::wide(const std::string &rel) const { return winPath(path(rel)); }

void TempTree::mkdir(const std::string &rel) const {
  if (!::CreateDirectoryW(wide(rel).c_str(), nullptr))
    throw std::runtime_error("mkdir failed: " + rel);
}

void TempTree::write(const std::string &rel, const std::string &content) const {
  // Share mode 0 makes this fail while another handle has the file open for reading or writing.
  // CREATE_ALWAYS replaces earlier content, but the parent folder must exist.
  base::UniqueHandle h(::CreateFileW(wide(rel).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h)
    throw std::runtime_error("write failed: " + rel);
  DWORD done = 0;
  BOOL ok =
      ::WriteFile(h.get(), content.data(), static_cast<DWORD>(content.size()), &done, nullptr);
  if (!ok || done != content.size())
    throw std::runtime_error("write failed: " + rel);
}

std::string TempTree::read(const std::string &rel) const {
  base::UniqueHandle h(::CreateFileW(wide(rel).c_str(), GENERIC_READ,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h)
    throw std::runtime_error("read failed: " + rel);
  std::string out;
  char buf[65536];
  DWORD got = 0;
  // At the end of the file ReadFile succeeds with got == 0, which ends the loop.
  while (::ReadFile(h.get(), buf, sizeof buf, &got, nullptr) && got > 0)
    out.append(buf, got);
  return out;
}

bool TempTree::exists(const std::string &rel) const {
  return attributes(rel) != INVALID_FILE_ATTRIBUTES;
}

DWORD TempTree::attributes(const std::string &rel) const {
  return ::GetFileAttributesW(wide(rel).c_str());
}

bool TempTree::setAttributes(const std::string &rel, DWORD attributes) const {
  return ::SetFileAttributesW(wide(rel).c_str(), attributes);
}

base::UniqueHandle TempTree::hold(const std::string &rel, DWORD share) const {
  // Backup semantics are what let CreateFileW open a directory. With share 0, later opens for
  // reading or writing fail until the returned handle closes.
  return base::UniqueHandle(::CreateFileW(wide(rel).c_str(), GENERIC_READ, share, nullptr,
                                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

} // namespace parlin::testing
