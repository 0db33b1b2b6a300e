// Uploads to object storage through a pre-signed URL: one PUT of a whole file, which the URL's
// signature alone authorises. Called on any thread; blocks for the whole transfer. The URL is a
// bearer credential: nothing here logs it or puts it into an error text.
#pragma once

#include <string>

#include <boost/filesystem/path.hpp>

namespace qv::amazons3client {

// PUTs the file's content to the URL with this Content-Type. Throws on any transport failure,
// and `qv::http::HttpError` (carrying the reply) when storage answers anything but 2xx.
void putFilePresignedUrl(const boost::filesystem::path& file, const std::string& url,
                         const std::string& contentType);

} // namespace qv::amazons3client
