// The HTTP value types shared by the client and the local server: request, reply, header, query
// parameters, the errors that carry a reply, URL coding, status lines and canned replies.
// Plain values without locks: one thread owns a value at a time; the status texts are built
// before main and only read afterwards.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "utils/Constants.h"

#include <boost/asio/buffer.hpp>
#include <fmt/format.h>

namespace qv::http {

struct header {
    header() = default;
    header(std::string name, std::string value) : name(std::move(name)), value(std::move(value)) {}

    std::string name;
    std::string value;
};

class ParamsType : public std::unordered_map<std::string, std::string> {
public:
    using std::unordered_map<std::string, std::string>::unordered_map;

    std::string toString() const;
};

struct request {
    std::string method;
    std::string uri;
    std::int32_t versionMajor = 1;
    std::int32_t versionMinor = 1;
    std::vector<header> headers;
    std::vector<std::string> pathSegments;
    ParamsType params;
    std::string anchor;
    std::string body;
    std::int32_t scheme = 0;
    std::string userInfo;
    std::string host;
    std::string port;
    std::string path;
    std::string remoteAddress;
    std::uint16_t remotePort = 0;
    std::string localAddress;
    std::uint16_t localPort = 0;

    void parseUri();
    std::vector<std::string> findHeader(std::string_view name) const;
    void insertOrUpdateHeader(header value);
    void removeHeader(std::string_view name);
};

struct reply {
    enum status_type : int {
        none = 0,
        continue_ = 100,
        ok = 200,
        created = 201,
        accepted = 202,
        no_content = 204,
        partial_content = 206,
        multiple_choices = 300,
        moved_permanently = 301,
        moved_temporarily = 302,
        not_modified = 304,
        bad_request = 400,
        unauthorized = 401,
        forbidden = 403,
        not_found = 404,
        proxy_authentication_required = 407,
        range_not_satisfiable = 416,
        internal_server_error = 500,
        not_implemented = 501,
        bad_gateway = 502,
        service_unavailable = 503,
    };

    status_type status = none;
    std::string statusMessage;
    std::vector<header> headers;
    std::string content;

    std::vector<std::string> findHeader(std::string_view name) const;
    void removeHeader(std::string_view name);
    bool isContentType(std::string_view text) const;

    static std::string status_to_string(status_type status);
    static reply stock_reply(status_type status);

    // Buffers for one gathered write; they point into this reply, which must outlive the write.
    std::vector<boost::asio::const_buffer> to_buffers() const;
    operator std::vector<boost::asio::const_buffer>() const { return to_buffers(); }
};

namespace status_strings {
boost::asio::const_buffer to_buffer(reply::status_type status);
} // namespace status_strings

namespace stock_replies {
std::string to_string(reply::status_type status);
} // namespace stock_replies

class HttpError : public std::runtime_error {
public:
    HttpError(http::reply reply, const std::string& message)
        : std::runtime_error(message), m_reply(std::move(reply))
    {
    }

    const http::reply& reply() const { return m_reply; }
    const std::string& misc() const { return m_misc; }
    HttpError&& misc(std::string code) &&
    {
        m_misc = std::move(code);
        return std::move(*this);
    }

private:
    http::reply m_reply;
    std::string m_misc;
};

// Stops the client's retries at once when a callback throws it.
class BreakExecution : public std::runtime_error {
public:
    BreakExecution(const std::string& message, const std::string& details, bool isInfo = false)
        : std::runtime_error(message), m_details(details.empty() ? message : details), m_isInfo(isInfo)
    {
    }

    const std::string& details() const { return m_details; }
    bool isInfo() const { return m_isInfo; }

private:
    std::string m_details;
    bool m_isInfo;
};

// Percent-encoding: ASCII letters and digits stay, and so do the characters of `keep`; every other
// byte becomes "%XX".
std::string urlEncode(std::string_view text, std::string_view keep = {});
bool url_decode(std::string_view in, std::string& out);
std::string urlDecode(std::string_view text);
ParamsType parseURLparams(std::string_view text);

bool iequals(std::string_view a, std::string_view b);

} // namespace qv::http

template <>
struct fmt::formatter<qv::http::BreakExecution> : fmt::formatter<std::string_view> {
    template <typename Context>
    auto format(const qv::http::BreakExecution& e, Context& ctx) const
    {
        return fmt::formatter<std::string_view>::format(e.what(), ctx);
    }
};
