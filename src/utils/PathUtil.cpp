/*
 * Compares paths as cleaned-up text, so spelling differences in slashes do not change a result,
 * and converts paths and atomic counters for JSON. Both comparisons go through normalizedPathText.
 */
#include "utils/PathUtil.h"

#include <nlohmann/json.hpp>

namespace qv::util {

std::string normalizedPathText(const Path& path)
{
    std::string text;
    for (const char c : path.generic_string()) {
        if (c == '/' && !text.empty() && text.back() == '/')
            continue;
        text.push_back(c);
    }
    if (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

bool pathEquals(const Path& a, const Path& b)
{
    return normalizedPathText(a) == normalizedPathText(b);
}

bool hasParentOrEquals(const Path& path, const Path& parent)
{
    const auto child = normalizedPathText(path);
    const auto base = normalizedPathText(parent);
    if (child == base)
        return true;
    // Without this, an empty parent would hold every absolute path: "/a" starts with "" and its
    // character at index 0 is '/'.
    if (base.empty())
        return false;
    // Root is the one base that still ends in a slash. The test below would read child[1], which
    // is 'a' for "/a", and say no.
    if (base == "/")
        return child.starts_with('/');
    return child.size() > base.size() && child.starts_with(base) && child[base.size()] == '/';
}

} // namespace qv::util

namespace nlohmann {

void adl_serializer<boost::filesystem::path>::to_json(json& j, const boost::filesystem::path& path)
{
    j = path.native();
}

void adl_serializer<boost::filesystem::path>::from_json(const json& j, boost::filesystem::path& path)
{
    path = j.get<std::string>();
}

void adl_serializer<std::atomic<std::uint64_t>>::from_json(const json& j, std::atomic<std::uint64_t>& value)
{
    value = j.get<std::uint64_t>();
}

} // namespace nlohmann
