// Per-file decisions of the backup, monitor, restore and sync paths: whether a file the mirror
// knows must be uploaded again, whether a local path is ignored (and why), and which free local
// name a restored version gets. Callable from any thread; shouldUploadFile blocks on the database.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include <boost/filesystem/file_status.hpp>
#include <boost/filesystem/path.hpp>

#include "core/QFSObject.h"

namespace qv {

namespace db {
class QFSDAO;
} // namespace db

// Why shouldIgnoreFile ignores a path; values of the error category "ignore_file".
enum class IgnoreReason {
    vetoed = 1,
    controlSymbols = 2,
    invalidUtf8 = 3,
    osSpecialPath = 4,
    specialFileType = 5,
};

const std::error_category& ignoreFileCategory();
std::error_code make_error_code(IgnoreReason reason);

struct UploadRuleSettings {
    std::string vetoFiles;
    bool allowInvalidUtf8Names = true;
    bool revertLastModifyTime = false;
    bool logObjectDifferentiation = false;
};

class UploadRules {
public:
    using Path = boost::filesystem::path;
    using SettingsProvider = std::function<UploadRuleSettings()>;

    explicit UploadRules(std::shared_ptr<db::QFSDAO> mirror);

    // The cached object's time and size, as the decision reads them.
    struct KnownFile {
        QFSObject::TimePoint lastModified;
        std::uint64_t size = 0;
    };

    // True when the local file differs from its cached object (time, or size at the same time).
    bool shouldUploadFile(const Path& localPath);
    // The same decision for facts the caller read already; `known` is null when the mirror holds
    // no object for the file.
    static bool shouldUploadFile(const Path& localPath, const KnownFile* known, QFSObject::TimePoint localTime,
                                 std::uint64_t localSize, const UploadRuleSettings& settings);
    // True when a regular file stands at the object's local path with the object's size and, to
    // the second, its modification time.
    static bool matchesLocalFile(const QFSObject& object);

    // Empty for a path to process; the veto list is built once, on the first call.
    static std::error_code shouldIgnoreFile(const Path& path, boost::filesystem::file_status status);
    // The same with settings the caller read once for many paths.
    static std::error_code shouldIgnoreFile(const Path& path, boost::filesystem::file_status status,
                                            const UploadRuleSettings& settings);
    static Path createLocalVersionFileName(const QFSObject& object);
    static Path findLastLocalVersionFileName(const Path& localPath);

    // Tests replace the settings service's values with their own.
    static void setSettingsProvider(SettingsProvider settings);
    static UploadRuleSettings settingsFromService();
    // The provider's values when a test set one, else the settings service's.
    static UploadRuleSettings currentSettings();

private:
    std::shared_ptr<db::QFSDAO> m_mirror;
};

} // namespace qv

template <>
struct std::is_error_code_enum<qv::IgnoreReason> : std::true_type {};
