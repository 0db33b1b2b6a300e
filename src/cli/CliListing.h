// The read-only `cli` commands on the cloud tree: ls, stat, du and df, and the object details that
// stat and cp publish. Run on the main thread; each blocks on the cloud service and returns the
// command's exit code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cli/CliArgs.h"
#include "core/QFSDAO.h"
#include "core/QFSObject.h"

namespace qv {

namespace rest {
struct FileDownloadInfo;
} // namespace rest

namespace cli {

// The object at a normalised cloud path (from the local cache, else from the cloud); a runtime
// error "Object not found" when there is none.
QFSObject findCloudObject(const std::string& path, SelectionTypes::SelectionType selection,
                          std::optional<std::int64_t> pointInTime = std::nullopt);

// Publishes the object's details on `batchPrint` as [key, value] pairs; nothing when no printer is
// connected.
void printObjectDetails(const QFSObject& object, const rest::FileDownloadInfo& info);

int ls(CliArgs& args);
int stat(CliArgs& args);
int du(CliArgs& args);
int df();

} // namespace cli
} // namespace qv
