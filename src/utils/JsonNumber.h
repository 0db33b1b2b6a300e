// Whole numbers read from JSON that another party wrote. The JSON library converts a number to
// any integer type unchecked: a fraction is cut, a value out of range wraps or, for a floating
// value, is undefined behaviour. This reader refuses both with the library's own errors instead.
#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace qv::util {

// The value as T: an integer within T's range, or a floating value that is such an integer.
// Throws nlohmann::json::type_error for a value that is not a number, and
// nlohmann::json::out_of_range for a fraction or a number outside T's range.
template <std::integral T> T jsonInteger(const nlohmann::json& value)
{
    if (value.is_number_unsigned()) {
        if (const auto n = value.get<std::uint64_t>(); std::in_range<T>(n))
            return T(n);
    } else if (value.is_number_integer()) {
        if (const auto n = value.get<std::int64_t>(); std::in_range<T>(n))
            return T(n);
    } else if (value.is_number_float()) {
        // Both bounds are powers of two (or 0), so exact as doubles; NaN fails every comparison.
        const double n = value.get<double>();
        constexpr double lowest = double(std::numeric_limits<T>::min());
        constexpr double beyond = double(std::numeric_limits<T>::max() / 2 + 1) * 2.0;
        if (n >= lowest && n < beyond && std::trunc(n) == n)
            return T(n);
    } else {
        throw nlohmann::json::type_error::create(
            302, std::string("type must be number, but is ") + value.type_name(), &value);
    }
    throw nlohmann::json::out_of_range::create(406, "number " + value.dump() + " is not a whole number in range",
                                               &value);
}

} // namespace qv::util
