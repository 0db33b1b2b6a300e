// Failures are exceptions. Every failed assertion (ours and Boost's) throws AssertError with the
// throwing function, file and line attached; QV_THROW attaches the same to any exception.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <system_error>

#include <boost/exception/exception.hpp>
#include <boost/exception/info.hpp>
#include <boost/throw_exception.hpp>
#include <fmt/format.h>

namespace boost {
class exception_ptr;
} // namespace boost

namespace qv {

class AssertError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Ends a job's work or a thread body quietly: handlers catch it without logging.
class thread_interrupted {};

template <typename E>
[[noreturn]] void throw_exception(E e, const char* function, const char* file, long line)
{
    throw boost::enable_error_info(std::move(e))
        << boost::throw_function(function) << boost::throw_file(file) << boost::throw_line(int(line));
}

// The description of the exception being handled; call only inside a handler.
std::string currentExceptionWhat();
std::string exceptionPtrWhat(const boost::exception_ptr& e);
std::string exceptionPtrWhat(const std::exception_ptr& e);

// An error code of the category "custom" whose message is the given text.
std::error_code custom_error_code(const std::string& message, int value);

} // namespace qv

// Exceptions print as their what() text.
template <typename T, typename Char>
struct fmt::formatter<T, Char, std::enable_if_t<std::is_base_of_v<std::exception, T>>>
    : fmt::formatter<fmt::basic_string_view<Char>, Char> {
    template <typename FormatContext> auto format(const std::exception& e, FormatContext& ctx) const
    {
        return fmt::formatter<fmt::basic_string_view<Char>, Char>::format(e.what(), ctx);
    }
};

#define QV_THROW(e) ::qv::throw_exception((e), BOOST_CURRENT_FUNCTION, __FILE__, __LINE__)
