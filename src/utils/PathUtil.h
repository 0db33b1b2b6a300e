// The daemon's path type, path comparisons and the JSON and text forms of paths. Pure functions
// of their arguments (no file-system access); safe from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include <boost/filesystem/path.hpp>
#include <fmt/format.h>
#include <nlohmann/json_fwd.hpp>

namespace qv {

using Path = boost::filesystem::path;

namespace util {

// True when path is parent itself or lies below it, comparing whole components: "/data2" is not
// inside "/data", a trailing separator never matters, and "/" holds every absolute path.
bool hasParentOrEquals(const Path& path, const Path& parent);
// True when both name the same path text, ignoring trailing and doubled separators.
bool pathEquals(const Path& a, const Path& b);
// The generic text of a path without doubled or trailing separators ("/" stays "/").
std::string normalizedPathText(const Path& path);

} // namespace util
} // namespace qv

namespace nlohmann {
template <> struct adl_serializer<boost::filesystem::path> {
    static void to_json(json& j, const boost::filesystem::path& path);
    static void from_json(const json& j, boost::filesystem::path& path);
};

template <> struct adl_serializer<std::atomic<std::uint64_t>> {
    static void from_json(const json& j, std::atomic<std::uint64_t>& value);
};
} // namespace nlohmann

template <> struct fmt::formatter<boost::filesystem::path> : fmt::formatter<fmt::string_view> {
    template <typename FormatContext>
    auto format(const boost::filesystem::path& path, FormatContext& ctx) const
    {
        const std::string quoted = "\"" + path.native() + "\"";
        return fmt::formatter<fmt::string_view>::format(quoted, ctx);
    }
};
