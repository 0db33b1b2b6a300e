/*
 * Turns a caught or stored exception into text, wraps a text in an error code, and adds the
 * throw's function, file and line to library errors. Both exceptionPtrWhat overloads rethrow what
 * they hold and let currentExceptionWhat pick the text inside the handler, so that choice is made
 * in one place. The functions in namespace boost are the hooks of Boost's assertion macros; they
 * throw, so a failed assertion unwinds the stack as an AssertError.
 */
#include "utils/Error.h"

#include <map>
#include <memory>
#include <mutex>

#include <boost/assert.hpp>
#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception_ptr.hpp>

namespace qv {

std::string currentExceptionWhat()
{
    try {
        // With no exception being handled, this bare rethrow ends in std::terminate.
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (const boost::exception&) {
        // Reached only by a boost::exception that is not also a std::exception, so there is no
        // what() to return.
        return {};
    } catch (...) {
        return "Unknown exception type";
    }
}

std::string exceptionPtrWhat(const boost::exception_ptr& e)
{
    try {
        boost::rethrow_exception(e);
    } catch (...) {
        return currentExceptionWhat();
    }
}

std::string exceptionPtrWhat(const std::exception_ptr& e)
{
    try {
        std::rethrow_exception(e);
    } catch (...) {
        return currentExceptionWhat();
    }
}

namespace {

class CustomErrorCategory : public std::error_category {
public:
    explicit CustomErrorCategory(std::string message) : m_message(std::move(message)) {}
    const char* name() const noexcept override { return "custom"; }
    std::string message(int) const override { return m_message; }

private:
    std::string m_message;
};

} // namespace

std::error_code custom_error_code(const std::string& message, int value)
{
    // Codes travel freely, so their categories live as long as the process: one per text.
    static std::mutex mutex;
    static std::map<std::string, std::unique_ptr<CustomErrorCategory>, std::less<>> categories;
    std::lock_guard lock(mutex);
    // A new text leaves a null pointer here, filled just below. A known text yields the same
    // category object, and since codes compare by category address and value, equal text and value
    // give equal codes.
    auto& category = categories[message];
    if (!category)
        category = std::make_unique<CustomErrorCategory>(message);
    return {value, *category};
}

namespace detail {

void throwFormatError(const std::runtime_error& error, const char* function, const char* file, long line)
{
    // throw_exception throws a copy of its argument's static type. Passing the base reference
    // straight on would slice a format_error to a plain runtime_error, and handlers for the
    // derived type would miss it.
    if (const auto* formatError = dynamic_cast<const fmt::format_error*>(&error))
        throw_exception(*formatError, function, file, line);
    if (const auto* systemError = dynamic_cast<const std::system_error*>(&error))
        throw_exception(*systemError, function, file, line);
    throw_exception(error, function, file, line);
}

} // namespace detail

} // namespace qv

namespace boost {

void assertion_failed(const char* expr, const char* function, const char* file, long line)
{
    qv::throw_exception(qv::AssertError(expr), function, file, line);
}

void assertion_failed_msg(const char* expr, const char* msg, const char* function, const char* file,
                          long line)
{
    qv::throw_exception(qv::AssertError(msg), function, file, line);
}

} // namespace boost
