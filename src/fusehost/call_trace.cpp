/*
 * Writes one line of text per traced call to the file that PARLIN_TRACE names. The file is opened
 * during static initialisation, and the enabled flag is set from the outcome. Each write builds
 * its line in a shared buffer under a mutex, then appends it to the file.
 */
#include "fusehost/call_trace.h"

#include "base/unique_handle.h"

#include <windows.h>

#include <cinttypes>
#include <cstdio>
#include <mutex>
#include <string>

namespace parlin::fusehost::trace {
namespace {

base::UniqueHandle openTrace() {
  wchar_t path[MAX_PATH * 4];
  DWORD n = ::GetEnvironmentVariableW(L"PARLIN_TRACE", path, static_cast<DWORD>(std::size(path)));
  // Zero means unset or empty; a count of at least the array's size means the value did not fit.
  // Either way tracing stays off.
  if (n == 0 || n >= std::size(path))
    return {};
  // Appending, and shared, so that several processes may trace into one file.
  return base::UniqueHandle(::CreateFileW(path, FILE_APPEND_DATA,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                          FILE_ATTRIBUTE_NORMAL, nullptr));
}

// Must stay above detail::enabled: statics of one source file are initialised in order, and the
// flag reads this handle.
base::UniqueHandle traceFile = openTrace();
std::mutex lineMutex;
std::string line;

void appendPath(const char *path) {
  if (!path) {
    line += "(null)";
    return;
  }
  // An empty path still needs a word of its own. A real "~" is written %7E, so the two cannot be
  // confused.
  if (!*path)
    line += "~";
  for (const char *p = path; *p; ++p) {
    // Unsigned, or UTF-8 bytes from 0x80 up could be negative and pass for controls. "a b" becomes
    // a%20b.
    auto c = static_cast<unsigned char>(*p);
    if (c <= 0x20 || c == 0x7F || c == '%' || c == '~') {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      line += hex;
    } else {
      line += static_cast<char>(c);
    }
  }
}

void appendArg(const Arg &arg) {
  if (!arg.name)
    return;
  char text[48];
  if (arg.hex)
    std::snprintf(text, sizeof text, "=0x%" PRIx64, static_cast<uint64_t>(arg.value));
  else
    std::snprintf(text, sizeof text, "=%" PRId64, arg.value);
  line += ' ';
  line += arg.name;
  line += text;
}

} // namespace

namespace detail {
const bool enabled = traceFile.valid();
}

void write(const Call &call, int rc) noexcept {
  try {
    // Guards the shared buffer until the line is written, so threads cannot mix their text.
    std::lock_guard lock(lineMutex);
    line.clear();
    line += call.op;
    line += ' ';
    appendPath(call.path);
    if (call.path2) {
      line += ' ';
      appendPath(call.path2);
    }
    appendArg(call.a);
    appendArg(call.b);
    line += " -> ";
    line += std::to_string(rc);
    line += '\n';
    DWORD written = 0;
    ::WriteFile(traceFile.get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  } catch (...) {
    // A line that cannot be made is lost; the call it describes goes on.
  }
}

} // namespace parlin::fusehost::trace
