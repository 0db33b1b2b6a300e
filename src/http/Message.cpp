/*
 * Takes URLs apart, finds and edits headers, codes and decodes query text, and lays a reply out as
 * buffers for one write. Request and reply share the same header helpers, which compare names
 * through iequals, so case does not matter. parseUri fills a request's scheme, host, port and path
 * from its uri, so uri has to be set first. A reply is filled by its owner or made by stock_reply
 * from the tables here, and to_buffers then points into it and into constant texts without
 * copying.
 */
#include "http/Message.h"

#include "utils/Constants.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <sstream>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>

namespace qv::http {

namespace {

// Returns copies of the values in header order: a repeated header gives several, an absent one an
// empty vector.
std::vector<std::string> findIn(const std::vector<header>& headers, std::string_view name)
{
    std::vector<std::string> values;
    for (const auto& h : headers)
        if (iequals(h.name, name))
            values.push_back(h.value);
    return values;
}

// Drops repeated headers of that name as well; without a match nothing changes.
void removeFrom(std::vector<header>& headers, std::string_view name)
{
    std::erase_if(headers, [&](const header& h) { return iequals(h.name, name); });
}

[[noreturn]] void throwBadUrl(const std::string& uri)
{
    throw std::runtime_error("Bad URL: " + uri);
}

// Built before main, read only afterwards.
const std::map<int, std::string_view> statusLines = {
    {200, status_strings::ok},
    {201, status_strings::created},
    {202, status_strings::accepted},
    {204, status_strings::no_content},
    {206, status_strings::partial_content},
    {300, status_strings::multiple_choices},
    {301, status_strings::moved_permanently},
    {302, status_strings::moved_temporarily},
    {304, status_strings::not_modified},
    {400, status_strings::bad_request},
    {401, status_strings::unauthorized},
    {403, status_strings::forbidden},
    {404, status_strings::not_found},
    {416, status_strings::range_not_satisfiable},
    {500, status_strings::internal_server_error},
    {501, status_strings::not_implemented},
    {502, status_strings::bad_gateway},
    {503, status_strings::service_unavailable},
};

// 500 has no entry, because status_to_string falls back to its text for a status it does not find
// here.
const std::map<int, std::string> reasonTexts = {
    {200, "Ok"},
    {201, "Created"},
    {202, "Accepted"},
    {204, "No content"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Moved Temporarily"},
    {304, "Not Modified"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {501, "Not Implemented"},
    {502, "Bad gateway"},
    {503, "Service Unavailable"},
};

std::string stockBody(const std::string& title, const std::string& heading)
{
    return "<html><head><title>" + title + "</title></head><body><h1>" + heading + "</h1></body></html>";
}

const std::map<int, std::string> stockBodies = {
    {200, ""},
    {201, stockBody("Created", "201 Created")},
    {202, stockBody("Accepted", "202 Accepted")},
    {204, stockBody("No Content", "204 Content")},
    {300, stockBody("Multiple Choices", "300 Multiple Choices")},
    {301, stockBody("Moved Permanently", "301 Moved Permanently")},
    {302, stockBody("Moved Temporarily", "302 Moved Temporarily")},
    {304, stockBody("Not Modified", "304 Not Modified")},
    {400, stockBody("Bad Request", "400 Bad Request")},
    {401, stockBody("Unauthorized", "401 Unauthorized")},
    {403, stockBody("Forbidden", "403 Forbidden")},
    {404, stockBody("Not Found", "404 Not Found")},
    {501, stockBody("Not Implemented", "501 Not Implemented")},
    {502, stockBody("Bad Gateway", "502 Bad Gateway")},
    {503, stockBody("Service Unavailable", "503 Service Unavailable")},
};

// Answers for 500, which stockBodies does not list, and for other statuses missing there.
const std::string internalErrorBody = stockBody("Internal Server Error", "500 Internal Server Error");
// This text and crlf need static lifetime: to_buffers hands out pointers to them that are read
// after it has returned.
const std::string nameValueSeparator = ": ";
const std::string crlf = "\r\n";

} // namespace

// The sizes are compared first because std::equal reads as many characters of b as a has. The
// casts are needed because tolower is undefined for the negative values a plain char can hold.
bool iequals(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

void request::parseUri()
{
    const auto schemeEnd = uri.find("://");
    if (schemeEnd == std::string::npos || schemeEnd == 0)
        throwBadUrl(uri);
    const auto schemeText = std::string_view(uri).substr(0, schemeEnd);
    if (iequals(schemeText, "http")) {
        scheme = 0;
        // The scheme's default port, kept unless the authority names one.
        port = "80";
    } else if (iequals(schemeText, "https")) {
        scheme = 1;
        port = "443";
    } else {
        throw std::runtime_error("Unsupported scheme URL: " + uri);
    }

    std::string rest = uri.substr(schemeEnd + 3);
    // Ends at the first "/", so an "@" or ":" in the path is not taken for user info or a port.
    std::string authority = rest.substr(0, rest.find('/'));
    // The last "@" counts, so user info may hold one itself. Both strings lose the same prefix,
    // which keeps positions found in authority valid in rest.
    if (const auto at = authority.rfind('@'); at != std::string::npos) {
        userInfo = authority.substr(0, at);
        rest.erase(0, at + 1);
        authority.erase(0, at + 1);
    }

    const auto colon = authority.rfind(':');
    // A colon in first place means a port without a host.
    if (colon == 0)
        throwBadUrl(uri);
    const bool hasPort = colon != std::string::npos;
    if (hasPort) {
        host = rest.substr(0, colon);
        rest.erase(0, colon + 1);
    }

    const auto slash = rest.find('/');
    // Nothing stands before the slash: for "host:/a" the host is already set, and the scheme's
    // default port stays.
    if (slash == 0) {
        path = rest;
        return;
    }
    (hasPort ? port : host) = rest.substr(0, slash);
    // Without a slash the path keeps its earlier value, and Client::Impl::send writes "/" for an
    // empty one.
    if (slash != std::string::npos)
        path = rest.substr(slash);
}

std::vector<std::string> request::findHeader(std::string_view name) const
{
    return findIn(headers, name);
}

// Replaces the value of the first match and keeps the spelling of its name; further headers of
// that name stay as they are. Without a match the header goes to the end.
void request::insertOrUpdateHeader(header value)
{
    for (auto& h : headers) {
        if (iequals(h.name, value.name)) {
            h.value = std::move(value.value);
            return;
        }
    }
    headers.push_back(std::move(value));
}

void request::removeHeader(std::string_view name)
{
    removeFrom(headers, name);
}

std::vector<std::string> reply::findHeader(std::string_view name) const
{
    return findIn(headers, name);
}

void reply::removeHeader(std::string_view name)
{
    removeFrom(headers, name);
}

bool reply::isContentType(std::string_view text) const
{
    const auto values = findHeader("Content-Type");
    // Looks only at the first Content-Type, as a case-sensitive substring: "text/html" is found in
    // "text/html; charset=utf-8".
    return !values.empty() && values.front().find(text) != std::string::npos;
}

std::string reply::status_to_string(status_type status)
{
    const auto it = reasonTexts.find(status);
    return it == reasonTexts.end() ? "Internal Server Error" : it->second;
}

reply reply::stock_reply(status_type status)
{
    reply r;
    r.status = status;
    r.content = stock_replies::to_string(status);
    // Computed after the content is set, so that both agree; the empty body of a 200 gives "0".
    r.headers.emplace_back("Content-Length", std::to_string(r.content.size()));
    r.headers.emplace_back("Content-Type", "text/html");
    return r;
}

std::vector<boost::asio::const_buffer> reply::to_buffers() const
{
    std::vector<boost::asio::const_buffer> buffers;
    // Four buffers for each header, plus the status line, the blank line and the body: two headers
    // need 2 * 4 + 3 = 11.
    buffers.reserve(headers.size() * 4 + 3);
    buffers.push_back(status_strings::to_buffer(status));
    for (const auto& h : headers) {
        buffers.push_back(boost::asio::buffer(h.name));
        buffers.push_back(boost::asio::buffer(nameValueSeparator));
        buffers.push_back(boost::asio::buffer(h.value));
        buffers.push_back(boost::asio::buffer(crlf));
    }
    // The blank line ends the head, so it is sent even when there are no headers.
    buffers.push_back(boost::asio::buffer(crlf));
    buffers.push_back(boost::asio::buffer(content));
    return buffers;
}

boost::asio::const_buffer status_strings::to_buffer(reply::status_type status)
{
    const auto it = statusLines.find(status);
    // A status without a line of its own, such as 407, gets the 501 line. The local is a copy of
    // the view only, so the buffer points to the lasting text.
    const auto line = it == statusLines.end() ? statusLines.at(501) : it->second;
    return boost::asio::buffer(line.data(), line.size());
}

std::string stock_replies::to_string(reply::status_type status)
{
    const auto it = stockBodies.find(status);
    return it == stockBodies.end() ? internalErrorBody : it->second;
}

std::string urlEncode(std::string_view text, std::string_view keep)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    // The worst case, in which each byte becomes three characters.
    out.reserve(text.size() * 3);
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // The range check comes first because isalnum depends on the locale and could accept bytes
        // from 0x80 up.
        if (byte < 0x80 && (std::isalnum(byte) || keep.find(c) != std::string_view::npos)) {
            out += c;
            continue;
        }
        // High half first: a blank is 0x20, so digits[2] and digits[0] give "%20".
        out += '%';
        out += digits[byte >> 4];
        out += digits[byte & 0x0F];
    }
    return out;
}

// Decodes into out, replacing what it held. On false, out holds the part decoded before the bad
// escape; urlDecode then discards it.
bool url_decode(std::string_view in, std::string& out)
{
    out.clear();
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '+') {
            out += ' ';
        } else if (in[i] == '%') {
            // Two characters must follow the "%": in "a%4" i is 1 and the size 3, so 3 >= 3 fails,
            // while "a%41" passes and gives "aA".
            if (i + 2 >= in.size())
                return false;
            std::istringstream hex{std::string(in.substr(i + 1, 2))};
            unsigned value = 0;
            if (!(hex >> std::hex >> value))
                return false;
            out += static_cast<char>(value);
            i += 2;
        } else {
            out += in[i];
        }
    }
    return true;
}

// Text that cannot be decoded comes back unchanged, so callers get no sign of the failure.
std::string urlDecode(std::string_view text)
{
    std::string out;
    return url_decode(text, out) ? out : std::string(text);
}

// Reads what follows the first "?"; without one the result is empty. "/x?a=1&b&&a=2" gives a =
// "2", since a later value replaces an earlier one, and b = "b", since a name without "=" is its
// own value.
ParamsType parseURLparams(std::string_view text)
{
    ParamsType params;
    const auto question = text.find('?');
    if (question == std::string_view::npos)
        return params;
    std::vector<std::string> items;
    const std::string query(text.substr(question + 1));
    // Compression treats a run of "&" as one separator, so "&&" adds no empty item between its
    // neighbours.
    boost::split(items, query, boost::is_any_of("&"), boost::token_compress_on);
    for (const auto& item : items) {
        // Splits at the first "=", so a value may contain more of them. Decoding comes after the
        // split, or a coded "&" or "=" would be taken for a separator.
        const auto eq = item.find('=');
        if (eq == std::string::npos) {
            const auto decoded = urlDecode(item);
            params[decoded] = decoded;
            continue;
        }
        params[urlDecode(item.substr(0, eq))] = urlDecode(item.substr(eq + 1));
    }
    return params;
}

// The pairs come in the order of the hash map, which is unspecified, so the text must not be
// compared or signed as if it were stable.
std::string ParamsType::toString() const
{
    std::string out;
    for (const auto& [name, value] : *this) {
        if (!out.empty())
            out += '&';
        out += urlEncode(name) + "=" + urlEncode(value);
    }
    return out;
}

} // namespace qv::http
