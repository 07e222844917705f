// The Windows names that the platform-free sources (path cleaning, text conversion, the change
// records' walk) use, for their native build beside the fuzzers. Anything more is a compile
// error here, which says the source has stopped being platform-free.
#pragma once

inline constexpr unsigned long ERROR_SUCCESS = 0;
inline constexpr unsigned long ERROR_INVALID_PARAMETER = 87;
