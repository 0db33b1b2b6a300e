// The transfers of `cli cp`, `cli selftest` and `cli cloudfs`: one upload or one download outside
// any job, run on the transfer engine's worker queues while the main thread waits for its end.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include <boost/filesystem/path.hpp>

#include "cli/CliArgs.h"
#include "core/QFSObject.h"

namespace qv {

class Downloader;
class Uploader;

namespace cli {

using Path = boost::filesystem::path;

// A transfer that did not end within the limit its caller gave; it has been interrupted.
class TransferTimeout : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr std::chrono::milliseconds NO_TRANSFER_LIMIT = std::chrono::milliseconds::max();

// Downloads the object (a file or a folder tree) to its local path and returns the finished
// downloader; rethrows the transfer's failure.
std::shared_ptr<Downloader> downloadAndWait(const QFSObject& object, std::chrono::milliseconds limit = NO_TRANSFER_LIMIT);
// Uploads a file (`tree` false) or a file or folder tree into the cloud folder and returns the
// finished uploader; rethrows the transfer's failure. `prepare` may connect to its signals first.
std::shared_ptr<Uploader> uploadAndWait(const Path& localPath, const QFSObject& folder, bool tree,
                                        const std::function<void(Uploader&)>& prepare = {},
                                        std::chrono::milliseconds limit = NO_TRANSFER_LIMIT);

// cp from the cloud to the local disk.
int download(CliArgs& args);
// cp from the local disk into a cloud folder (made when missing).
int upload(const Path& localPath, const Path& cloudPath);

} // namespace cli
} // namespace qv
