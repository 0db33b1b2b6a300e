#include <utility>

#include <fmt/format.h>

#include "core/QFSObjectSource.h"
#include "utils/Error.h"
#include "utils/FileUtil.h"

namespace qv {

namespace {

// More numbered names than anyone keeps beside one file: past it something is wrong.
constexpr int LOCAL_VERSION_NAME_LIMIT = 100000;

// (stem, extension) with an extension after ".tar" kept joined to it.
std::pair<std::string, std::string> localVersionNameParts(const QFSObject::Path& name)
{
    std::string stem = name.stem().string();
    std::string extension = name.extension().string();
    // A name that begins with its only dot (".profile") has no extension.
    if (stem.empty())
        return {name.string(), {}};
    const QFSObject::Path inner(stem);
    if (inner.extension() == ".tar" && !inner.stem().empty()) {
        extension = ".tar" + extension;
        stem = inner.stem().string();
    }
    return {stem, extension};
}

} // namespace

QFSObjectSource::Path QFSObjectSource::createLocalVersionFileName(const QFSObject& object) const
{
    const Path& path = object.getLocalPath();
    const auto taken = [](const Path& candidate) {
        boost::system::error_code ec;
        return boost::filesystem::symlink_status(candidate, ec).type() != boost::filesystem::file_not_found;
    };
    if (!taken(path))
        return path;
    const auto [stem, extension] = localVersionNameParts(path.filename());
    for (int number = 1; number <= LOCAL_VERSION_NAME_LIMIT; ++number) {
        const Path candidate = object.isFile()
                                   ? path.parent_path() / fmt::format("{}({}){}", stem, number, extension)
                                   : Path(fmt::format("{}({})", path.string(), number));
        if (!taken(candidate))
            return candidate;
    }
    QV_THROW(std::runtime_error(fmt::format("No free local name beside {}", path.string())));
}

} // namespace qv
