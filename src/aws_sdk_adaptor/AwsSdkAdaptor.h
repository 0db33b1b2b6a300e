// The three multipart operations of object storage and the single upload of a small object
// behind a narrow interface whose results are
// plain JSON documents, so that the sink never sees a transport error type. The implementation
// signs with AWS signature 4 through libcurl, trusts what the daemon's own HTTP client trusts and
// writes its own log file. The process-wide set-up (awsInit, awsShutdown) runs once; an adaptor
// is used by the one worker thread of its sink and blocks it for each call. The same header holds
// the small pieces of the S3 protocol that the sink's own signature-2 requests share.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/CoreModule.h"
#include "utils/CryptoAlgorithms.h"

namespace qv {

class AwsSdkAdaptor {
public:
    using Factory = std::function<std::shared_ptr<AwsSdkAdaptor>(
        const std::string& accessKeyId, const std::string& secretAccessKey, const std::string& sessionToken)>;

    // Empty until init() has found the SDK path allowed; then it makes AwsSdkAdaptorImpl.
    static Factory create;

    // Whether the SDK path can be used; the first call (with `UseAwsSdk` true) sets it up and
    // connects awsShutdown to the process's shutdown. Safe from many threads at once.
    static bool init();

    virtual ~AwsSdkAdaptor();

    // Success {"ETag": as the store returned it}; failure {"ExceptionName", "ExceptionMessage",
    // "ShouldRetry"}. A read of `body` that throws aborts the request; the caller keeps its cause.
    virtual nlohmann::json UploadPart(std::shared_ptr<std::istream> body, std::uint64_t contentLength,
                                      const std::string& bucket, const std::string& key, int partNumber,
                                      const std::string& uploadId, const crypto::Vstring& md5) = 0;
    // Success {"ETag"}; the parts are numbered 1, 2, 3 ... in list order. The store may work on it
    // for minutes: it has its own limits (five minutes without a byte, half an hour in all), not
    // the request time-out, and the blanks a store sends meanwhile are read as part of its body.
    // A 200 whose body is an error document is that error; one whose body ends without a result
    // document naming the ETag is a lost answer ("IncompleteResponse", "ShouldRetry" true): the
    // store may have joined the parts.
    virtual nlohmann::json CompleteMultipartUpload(const std::vector<std::string>& eTags, const std::string& bucket,
                                                   const std::string& key, const std::string& uploadId) = 0;
    // Success {"uploadId"}.
    virtual nlohmann::json CreateMultipartUpload(const std::string& bucket, const std::string& key) = 0;
    // The whole object in one request, checked by the store against `md5`. Success {"ETag"}.
    virtual nlohmann::json PutObject(std::shared_ptr<std::istream> body, std::uint64_t contentLength,
                                     const std::string& bucket, const std::string& key,
                                     const crypto::Vstring& md5) = 0;
    // Asked about about once a second during a completion: true (a stopped job) ends it with
    // {"ExceptionName": "RequestAborted"}. Runs on the calling thread.
    virtual void cancelWhen(std::function<bool()> cancelled) = 0;
};

// The adaptor over libcurl. Credentials never change inside one adaptor; its requests run on the
// process's kept handles (CurlHandles.h), so connections outlive the adaptor and serve the next.
class AwsSdkAdaptorImpl : public AwsSdkAdaptor {
public:
    static std::shared_ptr<AwsSdkAdaptor> create(const std::string& accessKeyId, const std::string& secretAccessKey,
                                                 const std::string& sessionToken);

    AwsSdkAdaptorImpl(const std::string& accessKeyId, const std::string& secretAccessKey,
                      const std::string& sessionToken);
    ~AwsSdkAdaptorImpl() override;

    nlohmann::json UploadPart(std::shared_ptr<std::istream> body, std::uint64_t contentLength,
                              const std::string& bucket, const std::string& key, int partNumber,
                              const std::string& uploadId, const crypto::Vstring& md5) override;
    nlohmann::json CompleteMultipartUpload(const std::vector<std::string>& eTags, const std::string& bucket,
                                           const std::string& key, const std::string& uploadId) override;
    nlohmann::json CreateMultipartUpload(const std::string& bucket, const std::string& key) override;
    nlohmann::json PutObject(std::shared_ptr<std::istream> body, std::uint64_t contentLength,
                             const std::string& bucket, const std::string& key,
                             const crypto::Vstring& md5) override;
    void cancelWhen(std::function<bool()> cancelled) override;

    struct Impl;

private:
    PImpl<Impl> m_impl;
};

// The process-wide state: libcurl, the SDK log file (application name + ".s3.log" in the log
// folder, emptied) and its level. Each does nothing when there is nothing to do.
void awsInit();
void awsShutdown();

namespace s3 {

// The address of an object: "https://<bucket>.<host>/<key>" when the `S3Endpoint` setting is a
// host name, "<url>/<bucket>/<key>" (path-style) when it is a URL. `encodedKey` is already
// percent-encoded. The resource a request signs is "/<bucket>/<key>" either way.
std::string objectUrl(const std::string& bucket, const std::string& encodedKey);
// Scheme, host and port of the object storage: where a dropped connection waits for the network.
std::string endpointOrigin();
// Percent-encoding of signature 4: letters, digits and "-_.~" kept (and "/" when asked).
std::string uriEncode(std::string_view text, bool keepSlash = false);
// The CompleteMultipartUpload document: each ETag exactly as stored, numbered from 1.
std::string completeMultipartUploadXml(const std::vector<std::string>& eTags);
// The text between the last "<tag>" and the last "</tag>"; empty when either is missing.
std::string xmlText(std::string_view body, std::string_view tag);
// An ETag without double quotes (or their "&quot;" entities) and surrounding blanks, lower case.
std::string bareETag(std::string_view eTag);

} // namespace s3
} // namespace qv
