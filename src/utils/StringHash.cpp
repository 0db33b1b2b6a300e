#include "utils/StringHash.h"

#include <locale>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/container_hash/hash.hpp>

namespace qv {

std::size_t CaseInsensitiveHash::operator()(const std::string& text) const
{
    const auto lower = boost::algorithm::to_lower_copy(text, std::locale());
    std::size_t seed = 0;
    for (const char c : lower)
        boost::hash_combine(seed, c);
    return seed;
}

bool CaseInsensitiveEqual::operator()(const std::string& a, const std::string& b) const
{
    return boost::algorithm::iequals(a, b, std::locale());
}

} // namespace qv
