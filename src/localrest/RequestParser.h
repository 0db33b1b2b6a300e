// The local server's incremental request parser: turns the bytes a connection reads into one
// http::request, byte by byte, so a request may arrive in any number of reads. One parser per
// connection, used by one thread at a time; never blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>

#include <boost/logic/tribool.hpp>

#include "http/Message.h"

namespace qv::http::server3 {

class request_parser {
public:
    // A body longer than this is refused; one of exactly this length is accepted.
    static constexpr std::int64_t maxBodyLength = 1048576;
    // The request line and the headers together may not exceed this.
    static constexpr std::size_t maxHeadLength = 65536;

    request_parser();
    ~request_parser();

    void reset();

    // Feeds the bytes until the request is complete (true), malformed (false) or the bytes run
    // out (indeterminate); returns the result and the position of the first byte not consumed.
    template <typename InputIterator>
    std::tuple<boost::tribool, InputIterator> parse(request& req, InputIterator begin, InputIterator end)
    {
        while (begin != end) {
            const boost::tribool result = consume(req, static_cast<char>(*begin++));
            if (!boost::indeterminate(result))
                return {result, begin};
        }
        return {boost::indeterminate, begin};
    }

    boost::tribool consume(request& req, char input);

    static bool is_char(int c);
    static bool is_ctl(int c);
    static bool is_tspecial(int c);
    static bool is_digit(int c);
    static bool is_token(int c);

private:
    enum state : int {
        method_start = 0,
        method,
        path,
        query_key,
        query_value,
        anchor,
        http_version_h,
        http_version_t_1,
        http_version_t_2,
        http_version_p,
        http_version_slash,
        http_version_major_start,
        http_version_major,
        http_version_minor_start,
        http_version_minor,
        expecting_newline_1,
        header_line_start,
        header_lws,
        header_name,
        space_before_header_value,
        header_value,
        expecting_newline_2,
        expecting_newline_3,
        body,
    };

    boost::tribool consumeTarget(request& req, char input);
    boost::tribool consumeVersion(request& req, char input);
    boost::tribool consumeHeaders(request& req, char input);
    bool endPath(request& req);
    bool endQueryItem(request& req);
    boost::tribool endHeaders(request& req);
    static bool accumulate(std::int32_t& number, char digit);

    state m_state = method_start;
    std::string m_key;
    std::string m_value;
    std::int64_t m_bodyLength = 0;
    std::size_t m_headLength = 0;
};

} // namespace qv::http::server3
