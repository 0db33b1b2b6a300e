// One download of a cloud object, a file or a folder with everything below it, to the local disk:
// it asks the service how to fetch each file, fetches the stored bytes into a cache file (going on
// with Range after a dropped connection, ten tries in all), decrypts, verifies and decompresses
// them into a second cache file and moves the result into place, whole, with the object's
// modification time. Progress and state events go out on the signals below and into the job.
//
// Created through create() only. download() resolves the object on the caller's thread (it may
// block on the service) and hands the work to the worker pool; everything else runs on that
// worker thread, which emits signalFinished exactly once at the end. interrupt() may come from any
// thread. getError(), getObject() and getFileDownloadInfo() are for the caller once finished.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include <boost/signals2/signal.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/CoreModule.h"
#include "core/DownloadJob.h"
#include "core/QFSObject.h"
#include "core/QvRestClientAccount.h"
#include "utils/FsIdentity.h"

namespace qv {

// The object is frozen in cold storage: the download waits (see Downloader::getFileDownloadInfo).
class GlacierPostpone : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Downloader : public std::enable_shared_from_this<Downloader> {
public:
    using Ptr = std::shared_ptr<Downloader>;

    // The job may be null.
    static Ptr create(DownloadJob::Ptr job = {});
    Downloader(const Downloader&) = delete;
    Downloader& operator=(const Downloader&) = delete;
    // Removes the second cache file when it is still there.
    virtual ~Downloader();

    // An object known only by id (empty cloud path) is looked up with its share token; one known
    // only by cloud path (id 0) is found in the cloud. A file given an existing folder as local
    // path goes into that folder under its own name. Throws "Object {} not found" or
    // "Cloud path {} not found"; every later failure ends up in getError().
    void download(const QFSObject& object);
    // Without a job: whether existing local files are kept (the download takes a numbered name).
    void setKeepOriginalDefault(bool keep);
    // Before download(): every local path it writes (a tree's too) is looked at, made and
    // written with this identity's rights; the daemon's own cache files with its own.
    void setFileIdentity(std::optional<util::FsIdentity> identity);
    // Before download(): asked right before a file takes its local place (the file at that place
    // may be written over then); false leaves the place as it is and fails the download.
    void setPlaceCheck(std::function<bool()> check);
    // The transfer stops at its next progress report or read.
    void interrupt();

    std::exception_ptr getError() const;
    // After the end: the object as downloaded, with its final local path.
    QFSObject getObject() const;
    // Frozen flag and delay for a caller that waits and tries again.
    rest::FileDownloadInfo getFileDownloadInfo() const;

    // For tests: runs on a worker thread after the last check of a local path and just before
    // anything is put there (another process may change the path in that gap); empty for none.
    static void setPlacingHook(std::function<void(const QFSObject::Path&)> hook);

    struct Impl;

private:
    explicit Downloader(DownloadJob::Ptr job);

    PImpl<Impl> m_impl;

public:
    // (total bytes, bytes done) of the file being fetched.
    boost::signals2::signal<void(std::uint64_t, std::uint64_t)> signalProgress;
    // Emitted once when the whole download has ended, with or without success.
    boost::signals2::signal<void(const Ptr&)> signalFinished;
    // Progress and state records for the command line's progress printer.
    static boost::signals2::signal<void(const nlohmann::json&)> whSignal;
};

} // namespace qv
