// The local server's request parser on hostile bytes: it must never crash, never read past its
// input, and reach the same result whether a request arrives in one read or in two.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "localrest/RequestParser.h"

namespace {

struct FuzzOutcome {
    int result = 2; // 0 malformed, 1 complete, 2 incomplete
    std::size_t consumed = 0;
    qv::http::request req;
};

FuzzOutcome fuzzParse(const char* begin, const char* end, std::size_t split)
{
    qv::http::server3::request_parser parser;
    FuzzOutcome outcome;
    const char* middle = begin + std::min(split, static_cast<std::size_t>(end - begin));
    auto [result, next] = parser.parse(outcome.req, begin, middle);
    if (boost::indeterminate(result) && next == middle)
        std::tie(result, next) = parser.parse(outcome.req, middle, end);
    outcome.result = boost::indeterminate(result) ? 2 : result ? 1 : 0;
    outcome.consumed = static_cast<std::size_t>(next - begin);
    return outcome;
}

bool fuzzSame(const FuzzOutcome& a, const FuzzOutcome& b)
{
    if (a.result != b.result || a.consumed != b.consumed)
        return false;
    if (a.result != 1)
        return true;
    return a.req.method == b.req.method && a.req.uri == b.req.uri && a.req.pathSegments == b.req.pathSegments &&
           a.req.params == b.req.params && a.req.anchor == b.req.anchor && a.req.body == b.req.body &&
           a.req.headers.size() == b.req.headers.size();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const char* begin = reinterpret_cast<const char*>(data);
    const char* end = begin + size;
    // Requests one after another, as a kept-alive connection reads them.
    for (int requests = 0; begin != end && requests < 64; ++requests) {
        const auto whole = fuzzParse(begin, end, static_cast<std::size_t>(end - begin));
        const auto split = fuzzParse(begin, end, static_cast<std::size_t>(end - begin) / 2);
        if (!fuzzSame(whole, split))
            std::abort();
        if (whole.result != 1)
            break;
        if (whole.req.body.size() > static_cast<std::size_t>(qv::http::server3::request_parser::maxBodyLength))
            std::abort();
        begin += whole.consumed;
    }
    return 0;
}
