// The one rule for two active objects of one name in one cloud folder (left by another client, or
// made on two devices at once): which of them keeps the name. The restorer's listings and the
// reconciliation pass both ask it, so that every device picks the same whoever acts first. Pure.
#pragma once

#include <chrono>

#include "core/QFSObject.h"

namespace qv::sync {

// `a` keeps the name from `b`: a folder before a file (it may hold what other devices wrote into
// it), then the later modification time in whole seconds (the service keeps no more), then the
// larger id.
inline bool keepsName(const QFSObject& a, const QFSObject& b)
{
    if (a.isFile() != b.isFile())
        return !a.isFile();
    const auto seconds = [](const QFSObject& object) {
        return std::chrono::floor<std::chrono::seconds>(object.getLastModified());
    };
    if (seconds(a) != seconds(b))
        return seconds(a) > seconds(b);
    return a.getId() > b.getId();
}

} // namespace qv::sync
