// Object storage reached without the cloud service in between: the error of a refused storage
// request, and one PUT of a whole file to a pre-signed URL, which the URL's signature alone
// authorises. Stateless; any thread may call; the upload blocks for the whole transfer. The URL is
// a bearer credential: nothing here logs it or puts it into an error text.
#pragma once

#include <string>

#include <boost/filesystem/path.hpp>
#include <nlohmann/json_fwd.hpp>

#include "http/Message.h"

namespace qv::amazons3client {

// A request the storage refused. Its code and message come from the storage's error document,
// shortened and stripped of control characters, since the reply is not ours to trust.
class S3Error : public http::HttpError {
public:
    // From a REST reply: "{context}", then ". HTTP status {}" unless it is 200, then ". ({code})
    // {message}" when the reply's XML carries a message.
    S3Error(http::reply reply, const std::string& context);
    // From the storage library's JSON result: "{context}: ({ExceptionName}) {ExceptionMessage}".
    S3Error(const nlohmann::json& result, const std::string& context);

    const std::string& s3code() const { return m_code; }
    const std::string& s3message() const { return m_message; }

private:
    std::string m_code;
    std::string m_message;
};

// PUTs the file's content to the URL with this Content-Type. Throws on any transport failure, and
// S3Error (carrying the reply) when storage answers a status above 299.
void putFilePresignedUrl(const boost::filesystem::path& file, const std::string& url,
                         const std::string& contentType);

} // namespace qv::amazons3client
