// The state of unfinished S3 multipart uploads, one record per mirror row waiting for upload, so
// an interrupted upload resumes from its last finished part. Called by the uploader's threads and
// at start-up; blocks on the database under the connection lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/CoreModule.h"
#include "core/QFSObject.h"

namespace qv::db {

class DAOService;
class QFSDAO;

class MultipartUploadDAO {
public:
    struct MultipartTask {
        QFSObject object;
        // Wire names of the object's token and crypto methods ("TokenX500K", "CryptoNone", ...).
        std::string tokenMethod;
        std::string cryptoMethod;
        std::uint64_t size = 0;
        std::string createMessage;
        std::uint64_t uploadedSize = 0;
        std::string uploadId;
        std::vector<std::string> eTags;
        // Hex MD5 of the stored stream that the create request announced: passes that give
        // another stream make another object, whose parts these are not. Empty in a record an
        // older version stored, which is never resumed.
        std::string streamMd5;
        // The file's modification time in nanoseconds as the passes saw it; 0 when unknown.
        std::int64_t modifiedNs = 0;
    };

    // Create the table, or add the columns an older version's table lacks (its records keep an
    // empty stream digest and are never resumed).
    MultipartUploadDAO();
    MultipartUploadDAO(std::shared_ptr<DAOService> service, std::shared_ptr<QFSDAO> mirror);
    MultipartUploadDAO(const MultipartUploadDAO&) = delete;
    MultipartUploadDAO& operator=(const MultipartUploadDAO&) = delete;
    virtual ~MultipartUploadDAO();

    // Stores the object as waiting for upload and its record, replacing an older record of the
    // same object; throws when the record cannot be written.
    void insert(const MultipartTask& task);
    void update(const MultipartTask& task);
    // Throws "Unknown TokenMethod" / "Unknown CryptoMethod" for a stored name outside the lists.
    std::optional<MultipartTask> getUploadByLocalPath(const QFSObject::Path& localPath);
    void remove(const QFSObject& object);
    // Drops every waiting-for-upload row (and its record) uploaded more than 29 days ago.
    void removeExpired();

private:
    struct Impl;
    PImpl<Impl> m_impl;
};

} // namespace qv::db
