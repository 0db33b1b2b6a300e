// Forced into every translation unit (compiler option -include, see src/CMakeLists.txt) ahead of
// any header, so that errors the formatting library raises from its headers (calendar
// conversions such as "time_t value out of range", format checks) carry the throwing function,
// file and line like every other exception of the program.
#pragma once

#ifdef __cplusplus
#include <stdexcept>

namespace qv::detail {
[[noreturn]] void throwFormatError(const std::runtime_error& error, const char* function, const char* file,
                                   long line);
} // namespace qv::detail

#define FMT_THROW(x) ::qv::detail::throwFormatError((x), __func__, __FILE__, __LINE__)
#endif
