// Writing an entry's Windows attributes: the setters do, and so does Unlink, which clears
// read-only to delete a file.
#pragma once

#include <windows.h>

namespace parlin::mirror {

// SetFileAttributesW takes no empty set: "none" is spelt FILE_ATTRIBUTE_NORMAL.
inline BOOL setAttributes(const wchar_t *path, DWORD attrs) {
  return ::SetFileAttributesW(path, attrs ? attrs : FILE_ATTRIBUTE_NORMAL);
}

} // namespace parlin::mirror
