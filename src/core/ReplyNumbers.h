// Numbers read from the cloud service's replies. The JSON library converts whatever number it
// holds (a fraction, a negative size, a value past the target's range) with a plain cast; these
// readers accept a whole number that fits the target and refuse anything else with a runtime
// error, so that a hostile or broken answer is refused instead of wrapping. Pure functions.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "utils/Error.h"

namespace qv::rest {

// The value as a T when it is a whole number that fits; nothing otherwise.
template <typename T> std::optional<T> fittingInteger(const nlohmann::json& value)
{
    static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
    const auto fitting = [](auto number) -> std::optional<T> {
        if (!std::in_range<T>(number))
            return std::nullopt;
        return static_cast<T>(number);
    };
    if (value.is_number_unsigned())
        return fitting(value.get<std::uint64_t>());
    if (value.is_number_integer())
        return fitting(value.get<std::int64_t>());
    return std::nullopt;
}

// The value as a T no smaller than `least`; anything else throws, naming it `what`.
template <typename T>
T replyInteger(const nlohmann::json& value, std::string_view what, T least = std::numeric_limits<T>::min())
{
    const auto result = fittingInteger<T>(value);
    if (!result || *result < least)
        QV_THROW(std::runtime_error(fmt::format("The service sent {} as {}",
                                                value.is_number() ? value.dump() : value.type_name(), what)));
    return *result;
}

// The member `key` of an object the same way; a missing member throws the JSON library's error.
template <typename T>
T memberInteger(const nlohmann::json& object, const char* key, T least = std::numeric_limits<T>::min())
{
    return replyInteger<T>(object.at(key), key, least);
}

} // namespace qv::rest
