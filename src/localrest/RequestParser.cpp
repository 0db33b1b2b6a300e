/*
 * Drives a state machine one byte at a time: consume() counts the bytes of the head, then picks
 * consumeTarget, consumeVersion, consumeHeaders or the body branch from the range m_state falls
 * in. Results are written straight into the request, while m_key and m_value hold the token being
 * read between calls. endPath, endQueryItem and endHeaders close a piece when its delimiter
 * arrives and can still refuse the request. Because the request is appended to, each new request
 * needs reset() on the parser and an empty request object.
 */
#include "localrest/RequestParser.h"

#include <algorithm>
#include <charconv>
#include <optional>

namespace qv::http::server3 {

namespace {

// Keeps accumulate from overflowing: the largest value it can form before the check is 9999 * 10 +
// 9 = 99999.
constexpr std::int32_t parserMaxVersionNumber = 9999;

// Percent-decoding of one path segment: "+" stays a plus sign there.
bool parserDecodeSegment(std::string& segment)
{
    if (segment.find('%') == std::string::npos)
        return true;
    std::string out;
    out.reserve(segment.size());
    for (std::size_t i = 0; i < segment.size(); ++i) {
        if (segment[i] != '%') {
            out += segment[i];
            continue;
        }
        unsigned char byte = 0;
        const char* digits = segment.data() + i + 1;
        const char* end = segment.data() + std::min(segment.size(), i + 3);
        // Exactly two hex digits must be used up: "%41" becomes "A", "%4" and "%4G" stop after one
        // digit, and a trailing "%" leaves an empty range; the last three are refused.
        const auto [ptr, ec] = std::from_chars(digits, end, byte, 16);
        if (ec != std::errc() || ptr != digits + 2)
            return false;
        out += static_cast<char>(byte);
        // Together with the loop's own increment this steps over the percent sign and both digits.
        i += 2;
    }
    segment = std::move(out);
    return true;
}

std::optional<std::int32_t> parserContentLength(const std::string& text)
{
    std::int32_t value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // The whole text must be one number that fits 32 bits: "12 ", "+5", "99999999999" and an empty
    // value give nothing. "-5" does parse; endHeaders refuses it with its range check.
    if (ec != std::errc() || ptr != end || text.empty())
        return std::nullopt;
    return value;
}

} // namespace

request_parser::request_parser() = default;
request_parser::~request_parser() = default;

void request_parser::reset()
{
    // A finished request leaves the state at body or expecting_newline_3, so without this the next
    // request's first byte would be read as part of the old one.
    m_state = method_start;
    m_key.clear();
    m_value.clear();
    m_bodyLength = 0;
    m_headLength = 0;
}

bool request_parser::is_char(int c)
{
    return c >= 0 && c <= 127;
}

bool request_parser::is_ctl(int c)
{
    return (c >= 0 && c <= 31) || c == 127;
}

bool request_parser::is_tspecial(int c)
{
    switch (c) {
    case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':': case '\\': case '"':
    case '/': case '[': case ']': case '?': case '=': case '{': case '}': case ' ': case '\t':
        return true;
    default:
        return false;
    }
}

bool request_parser::is_digit(int c)
{
    return c >= '0' && c <= '9';
}

// Callers pass the byte as an unsigned char, so bytes from 0x80 up arrive as 128 to 255 and fail
// is_char.
bool request_parser::is_token(int c)
{
    return is_char(c) && !is_ctl(c) && !is_tspecial(c);
}

bool request_parser::accumulate(std::int32_t& number, char digit)
{
    // The caller has to check is_digit first. "12345" is refused at its fifth digit, when the
    // number passes the limit.
    number = number * 10 + (digit - '0');
    return number <= parserMaxVersionNumber;
}

boost::tribool request_parser::consume(request& req, char input)
{
    // Body bytes skip the increment through the short circuit, so only the head counts: byte 65536
    // is still accepted, byte 65537 is refused.
    if (m_state != body && ++m_headLength > maxHeadLength)
        return false;
    // These comparisons rely on the order of the enum: a new state must stand between the bounds
    // of the phase whose method handles it.
    if (m_state <= anchor)
        return consumeTarget(req, input);
    if (m_state <= expecting_newline_1)
        return consumeVersion(req, input);
    if (m_state <= expecting_newline_3)
        return consumeHeaders(req, input);
    if (m_state == body) {
        // endHeaders enters this state only with a length above zero, so at least one byte is due.
        // With a length of 3, the third byte completes the request.
        req.body.push_back(input);
        if (static_cast<std::int64_t>(req.body.size()) >= m_bodyLength)
            return true;
        return boost::indeterminate;
    }
    return false;
}

// Method, target (path segments, query, anchor) up to the blank before the version.
boost::tribool request_parser::consumeTarget(request& req, char input)
{
    const int c = static_cast<unsigned char>(input);
    switch (m_state) {
    case method_start:
        if (!is_token(c))
            return false;
        m_key.assign(1, input);
        m_state = method;
        return boost::indeterminate;
    case method:
        if (input == ' ') {
            req.method = m_key;
            m_state = path;
            return boost::indeterminate;
        }
        if (!is_token(c))
            return false;
        m_key.push_back(input);
        return boost::indeterminate;
    case path:
        // Only origin-form targets: the first character must be "/".
        if (req.uri.empty() && input != '/')
            return false;
        if (input == ' ' || input == '#' || input == '?') {
            if (!endPath(req))
                return false;
            if (input != ' ')
                req.uri.push_back(input);
            m_state = input == ' ' ? http_version_h : input == '#' ? anchor : query_key;
            // m_key still holds the method here; left in place, "GET /a?x=1" would yield a
            // parameter named "GETx".
            m_key.clear();
            m_value.clear();
            return boost::indeterminate;
        }
        req.uri.push_back(input);
        if (input == '/') {
            // The segment before this "/" is complete and can be decoded. Splitting happens on the
            // raw bytes, so "%2F" becomes a slash inside a segment and does not start a new one.
            if (!req.pathSegments.empty() && !parserDecodeSegment(req.pathSegments.back()))
                return false;
            req.pathSegments.emplace_back();
        } else {
            // A segment exists by now, because the first character accepted in this state is "/",
            // which adds one.
            req.pathSegments.back().push_back(input);
        }
        return boost::indeterminate;
    case query_key:
        if (input == '?')
            return false;
        if (input == '=') {
            req.uri.push_back(input);
            m_state = query_value;
            return boost::indeterminate;
        }
        if (input == ' ' || input == '#' || input == '&') {
            // An item without "=" is closed by feeding the same byte again as the end of an empty
            // value: "?a&b=1" gives "a" an empty value and "b" the value "1". The direct call does
            // not count the byte twice in m_headLength.
            m_state = query_value;
            return consumeTarget(req, input);
        }
        req.uri.push_back(input);
        m_key.push_back(input);
        return boost::indeterminate;
    case query_value:
        if (input == '?')
            return false;
        // "=" is no delimiter inside a value, so "a=b=c" gives "a" the value "b=c".
        if (input == ' ' || input == '#' || input == '&') {
            if (!endQueryItem(req))
                return false;
            if (input != ' ')
                req.uri.push_back(input);
            m_state = input == ' ' ? http_version_h : input == '#' ? anchor : query_key;
            return boost::indeterminate;
        }
        req.uri.push_back(input);
        m_value.push_back(input);
        return boost::indeterminate;
    case anchor:
        if (input == ' ') {
            m_state = http_version_h;
            return boost::indeterminate;
        }
        // The anchor is kept as sent, without percent-decoding.
        req.anchor.push_back(input);
        req.uri.push_back(input);
        return boost::indeterminate;
    default:
        return false;
    }
}

// "HTTP/" major "." minor CR LF.
boost::tribool request_parser::consumeVersion(request& req, char input)
{
    const int c = static_cast<unsigned char>(input);
    switch (m_state) {
    case http_version_h:
    case http_version_t_1:
    case http_version_t_2:
    case http_version_p:
    case http_version_slash: {
        static constexpr char expected[] = "HTTP/";
        // The five states are consecutive, so their distance from http_version_h is the index into
        // "HTTP/", and adding one after the slash lands on http_version_major_start.
        if (input != expected[m_state - http_version_h])
            return false;
        // accumulate builds on the present value, so both numbers have to start from zero.
        if (m_state == http_version_slash) {
            req.versionMajor = 0;
            req.versionMinor = 0;
        }
        m_state = static_cast<state>(m_state + 1);
        return boost::indeterminate;
    }
    case http_version_major_start:
        if (!is_digit(c) || !accumulate(req.versionMajor, input))
            return false;
        m_state = http_version_major;
        return boost::indeterminate;
    case http_version_major:
        if (input == '.') {
            m_state = http_version_minor_start;
            return boost::indeterminate;
        }
        if (!is_digit(c) || !accumulate(req.versionMajor, input))
            return false;
        return boost::indeterminate;
    case http_version_minor_start:
        if (!is_digit(c) || !accumulate(req.versionMinor, input))
            return false;
        m_state = http_version_minor;
        return boost::indeterminate;
    case http_version_minor:
        if (input == '\r') {
            m_state = expecting_newline_1;
            return boost::indeterminate;
        }
        if (!is_digit(c) || !accumulate(req.versionMinor, input))
            return false;
        return boost::indeterminate;
    case expecting_newline_1:
        if (input != '\n')
            return false;
        m_state = header_line_start;
        return boost::indeterminate;
    default:
        return false;
    }
}

boost::tribool request_parser::consumeHeaders(request& req, char input)
{
    const int c = static_cast<unsigned char>(input);
    switch (m_state) {
    case header_line_start:
        if (input == '\r') {
            m_state = expecting_newline_3;
            return boost::indeterminate;
        }
        // A line starting with a blank continues the previous header's value. It needs an earlier
        // header, since header_lws appends to the last one; as the first header line it fails the
        // token check below.
        if (!req.headers.empty() && (input == ' ' || input == '\t')) {
            m_state = header_lws;
            return boost::indeterminate;
        }
        if (!is_token(c))
            return false;
        req.headers.emplace_back(std::string(1, input), std::string());
        m_state = header_name;
        return boost::indeterminate;
    case header_lws:
        if (input == '\r') {
            m_state = expecting_newline_2;
            return boost::indeterminate;
        }
        if (input == ' ' || input == '\t')
            return boost::indeterminate;
        if (is_ctl(c))
            return false;
        req.headers.back().value.push_back(input);
        m_state = header_value;
        return boost::indeterminate;
    case header_name:
        if (input == ':') {
            m_state = space_before_header_value;
            return boost::indeterminate;
        }
        if (!is_token(c))
            return false;
        req.headers.back().name.push_back(input);
        return boost::indeterminate;
    // One space must follow the colon and is dropped: "Name:value" is refused, and a second space
    // becomes part of the value, which makes a Content-Length unreadable.
    case space_before_header_value:
        if (input != ' ')
            return false;
        m_state = header_value;
        return boost::indeterminate;
    case header_value:
        if (input == '\r') {
            m_state = expecting_newline_2;
            return boost::indeterminate;
        }
        // A tab counts as a control character and is refused inside a value, while bytes from 128
        // up pass.
        if (is_ctl(c))
            return false;
        req.headers.back().value.push_back(input);
        return boost::indeterminate;
    case expecting_newline_2:
        if (input != '\n')
            return false;
        m_state = header_line_start;
        return boost::indeterminate;
    case expecting_newline_3:
        if (input != '\n')
            return false;
        return endHeaders(req);
    default:
        return false;
    }
}

// Drops an empty last segment and decodes the last one; the earlier ones were decoded at their "/".
bool request_parser::endPath(request& req)
{
    if (req.pathSegments.empty())
        return true;
    // "/" ends with no segments and "/rest/" with just "rest". Only one empty segment is dropped:
    // "/a//" keeps "a" and an empty one.
    if (req.pathSegments.back().empty()) {
        req.pathSegments.pop_back();
        return true;
    }
    return parserDecodeSegment(req.pathSegments.back());
}

// A later item of the same name replaces the earlier value; an item without a name is skipped.
bool request_parser::endQueryItem(request& req)
{
    std::string key;
    std::string value;
    if (!url_decode(m_key, key) || !url_decode(m_value, value))
        return false;
    // Both must be empty before the next item, or its name and value would be appended to these.
    m_key.clear();
    m_value.clear();
    if (!key.empty())
        req.params.insert_or_assign(std::move(key), std::move(value));
    return true;
}

// The body is framed by Content-Length alone: several lengths that disagree, or a transfer coding,
// would let the bytes after this request be read differently, so both are refused.
boost::tribool request_parser::endHeaders(request& req)
{
    std::optional<std::int32_t> length;
    for (const auto& h : req.headers) {
        if (iequals(h.name, "Transfer-Encoding"))
            return false;
        if (!iequals(h.name, headers::CONTENT_LENGTH))
            continue;
        const auto value = parserContentLength(h.value);
        // Repeated lengths are accepted only when equal: 5 and 5 pass, 5 and 6 do not.
        if (!value || (length && *length != *value))
            return false;
        length = value;
    }
    m_bodyLength = length.value_or(0);
    if (m_bodyLength < 0 || m_bodyLength > maxBodyLength)
        return false;
    if (m_bodyLength == 0)
        return true;
    // Reserved only after the range check, so a declared length cannot claim more than
    // maxBodyLength.
    req.body.reserve(static_cast<std::size_t>(m_bodyLength));
    m_state = body;
    return boost::indeterminate;
}

} // namespace qv::http::server3
