// UTF-8 inside, UTF-16 at the Windows call: every conversion goes through here.
#pragma once

#include "base/path_buffer.h"
#include "base/win_error.h"

#include <string>
#include <string_view>

namespace parlin::base {

// Converts UTF-8 (and WTF-8: a three-byte surrogate comes back as that surrogate) to UTF-16.
// Fails with ERROR_INVALID_PARAMETER on a NUL or an invalid sequence, leaving `out` empty.
WinError utf8ToWide(std::string_view utf8, std::wstring &out);
// The same, appended to a path built for one Windows call; on failure `out` keeps what it held.
WinError appendWide(std::string_view utf8, WidePath &out);

// Converts UTF-16 to UTF-8, stopping at the first NUL; an unpaired surrogate is written in
// its three-byte form, so that every Windows name survives the round trip.
std::string wideToUtf8(std::wstring_view wide);
// The same, appended to `out`: a listing converts every name without a string of its own.
void appendUtf8(std::wstring_view wide, std::string &out);

// A Windows name, or a path relative to the source, appended to `out` as the layer expects it:
// "/" for "\\", and the plain character for U+F000 + a character Windows forbids in names.
// Every name handed back to the layer goes through here, so that it makes the round trip.
void appendFuseText(std::wstring_view wide, std::string &out);

// utf8ToWide for a source path handed to Windows: an absolute path is cleaned and gets the
// extended-length prefix (\\?\ or \\?\UNC\), whatever its length.
WinError toWinPath(std::string_view path, std::wstring &out);

} // namespace parlin::base
