#include "utils/StringHash.h"

#include <algorithm>

#include <boost/container_hash/hash.hpp>

namespace qv {

namespace {

// Keys of these maps are ASCII names: folding only A-Z keeps a lookup free of locale calls and
// copies, which cost more than the lookup itself on every settings read.
char asciiLower(char c)
{
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

} // namespace

std::size_t CaseInsensitiveHash::operator()(const std::string& text) const
{
    std::size_t seed = 0;
    for (const char c : text)
        boost::hash_combine(seed, asciiLower(c));
    return seed;
}

bool CaseInsensitiveEqual::operator()(const std::string& a, const std::string& b) const
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](char x, char y) { return asciiLower(x) == asciiLower(y); });
}

} // namespace qv
