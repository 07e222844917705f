// Any bytes as a FUSE path, mapped below a source root as every operation maps it: the result
// is an error or a path below the root, which maps back to the same FUSE path. Also any bytes
// as a Windows path through the cleaning that the root and the fast paths rely on.
#include "base/path.h"
#include "base/text.h"
#include "oracle.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using namespace parlin::base;
using parlin::fuzz::check;

// Roots as the program is given them: absolute and cleaned, a drive's root, a folder, a share.
constexpr std::string_view kRoots[] = {"C:\\", "C:\\src", "Z:\\tmp\\source dir\\\xC3\xBC",
                                       "\\\\srv\\share", "\\\\srv\\share\\dir\\sub"};

// The FUSE path mapped as the mirror maps it: the names on the stack, converted below the
// root converted once.
WinError mapBelowRoot(const std::wstring &rootWide, std::string_view fusePath, WidePath &out) {
  Utf8Path names;
  appendWindowsPath(names, fusePath);
  std::string heapNames;
  appendWindowsPath(heapNames, fusePath);
  check(names.view() == heapNames, "both buffers map alike", fusePath);
  check(isFuseRoot(fusePath) == (names.view() == "\\"), "the root is the lone separator", fusePath);
  if (names.view() == "\\") {
    out.append(rootWide);
    return {};
  }
  size_t stem = rootWide.size() - (rootWide.back() == L'\\');
  out.append(std::wstring_view(rootWide).substr(0, stem));
  return appendWide(names.view(), out);
}

void checkMapping(std::string_view root, std::string_view fusePath) {
  std::wstring rootWide;
  check(!toWinPath(root, rootWide), "a root converts", root);
  check(rootWide.starts_with(L"\\\\?\\"), "a root has the extended prefix", root);

  auto names = parlin::fuzz::resolvedNames(fusePath);
  bool convertible = true;
  std::u16string units;
  for (std::string_view n : names)
    convertible = convertible && parlin::fuzz::utf16Of(n, units);

  WidePath out;
  WinError err = mapBelowRoot(rootWide, fusePath, out);
  check(static_cast<bool>(err) != convertible, "refused exactly when a name is no text", fusePath);
  if (err)
    return;

  // Below the root: the root itself, or the root's stem, then names that Windows, given the
  // extended form, takes as they are: none empty, "." or "..", none with a separator, a stream's
  // colon, a wildcard or a control character.
  std::wstring_view mapped = out.view();
  if (names.empty()) {
    check(mapped == rootWide, "the root maps to the root", fusePath);
    return;
  }
  size_t stem = rootWide.size() - (rootWide.back() == L'\\');
  check(mapped.substr(0, stem) == std::wstring_view(rootWide).substr(0, stem) &&
            mapped.size() > stem && mapped[stem] == L'\\',
        "the path starts below the root", fusePath);
  std::wstring_view rest = mapped.substr(stem + 1);
  size_t count = 0;
  for (size_t start = 0; start <= rest.size(); ++count) {
    size_t end = std::min(rest.find(L'\\', start), rest.size());
    std::wstring_view seg = rest.substr(start, end - start);
    check(!seg.empty() && seg != L"." && seg != L"..", "no name climbs or is empty", fusePath);
    for (wchar_t c : seg)
      check(!parlin::fuzz::forbiddenInWindowsName(static_cast<char32_t>(c)),
            "no character Windows reads as syntax", fusePath);
    start = end + 1;
  }
  check(count == names.size(), "one Windows name per FUSE name", fusePath);

  // Back as names are handed to the layer: the same path, for every path the layer can give.
  std::string back;
  appendFuseText(rest, back);
  bool layerPath = true;
  for (std::string_view n : names)
    layerPath = layerPath && parlin::fuzz::layerCanHandOver(n);
  if (layerPath)
    check("/" + back == parlin::fuzz::joinedFusePath(names), "maps back unchanged", fusePath);
  // Any other spelling comes back as one that maps to the same Windows path.
  WidePath again;
  check(!mapBelowRoot(rootWide, "/" + back, again) && again.view() == mapped,
        "what comes back maps to the same path", fusePath);

  // The same path joined in UTF-8 and converted at once, as realPath's callers do.
  std::string joined(root);
  if (joined.back() == '\\')
    joined.pop_back();
  appendWindowsPath(joined, fusePath);
  std::wstring direct;
  check(!toWinPath(joined, direct) && direct == mapped, "joined and converted agrees", fusePath);
}

// Cleaning a Windows path: the fast path's promise, and that no ".." leaves the volume.
void checkCleaning(std::string_view path) {
  if (isClean(path))
    check(cleanPath(path) == path, "a clean path needs no cleaning", path);
  size_t volume = volumeNameLength(path);
  check(volume <= path.size(), "the volume lies in the path", path);
  if (!isAbsolute(path))
    return;
  std::string cleaned = cleanPath(path);
  check(cleaned == cleanPath(cleaned), "cleaning twice changes nothing", path);
  check(std::string_view(cleaned).substr(0, volume) == toBackslashes(path.substr(0, volume)),
        "cleaning keeps the volume", path);
  std::string_view rest = std::string_view(cleaned).substr(volume);
  for (size_t start = rest.starts_with('\\') ? 1 : 0; start < rest.size();) {
    size_t end = std::min(rest.find('\\', start), rest.size());
    std::string_view seg = rest.substr(start, end - start);
    check(seg != "." && seg != "..", "no dot name after cleaning", path);
    start = end + 1;
  }

  std::string prefix = "C:\\root";
  appendRooted(prefix, path);
  check(prefix.starts_with("C:\\root\\") || prefix == "C:\\root\\",
        "a rooted path stays below its base", path);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0)
    return 0;
  std::string_view root = kRoots[data[0] % std::size(kRoots)];
  std::string_view input(reinterpret_cast<const char *>(data + 1), size - 1);
  checkMapping(root, input);
  checkCleaning(input);
  return 0;
}
