// The shape of most operations: the FUSE path mapped below the source, one Windows call on
// it, its code answered as an errno.
#pragma once

#include "mirror/errors.h"
#include "mirror/mirror.h"

#include <string_view>

namespace parlin::mirror {

// `call` takes the path in the form Windows calls take and returns 0 or a Windows code.
template <typename Call> int onPath(const Mirror &fs, std::string_view path, Call call) {
  base::WidePath wide;
  if (base::WinError err = fs.winPath(path, wide))
    return toErrno(err);
  return toErrno(call(wide));
}

template <typename Call>
int onPaths(const Mirror &fs, std::string_view a, std::string_view b, Call call) {
  base::WidePath wa, wb;
  if (base::WinError err = fs.winPath(a, wa))
    return toErrno(err);
  if (base::WinError err = fs.winPath(b, wb))
    return toErrno(err);
  return toErrno(call(wa, wb));
}

} // namespace parlin::mirror
