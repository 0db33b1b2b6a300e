// The watch on the objects a cloud listing leaves out because their names cannot be file names.
// Thread-bound: a watch sees the listings of the thread that made it, while it lives.
#pragma once

#include <functional>
#include <string>

#include "core/QFSObject.h"

namespace qv::rest {

// While it lives, every object a listing made on this thread leaves out for its name is told to
// `skipped` with the folder listed, the reason and whether it is a file: a copy of a tree reports
// it as not copied.
class SkippedObjectsWatch {
public:
    using Listener = std::function<void(const QFSObject& folder, const std::string& reason, bool file)>;
    explicit SkippedObjectsWatch(Listener skipped);
    SkippedObjectsWatch(const SkippedObjectsWatch&) = delete;
    SkippedObjectsWatch& operator=(const SkippedObjectsWatch&) = delete;
    ~SkippedObjectsWatch();

    void tell(const QFSObject& folder, const std::string& reason, bool file) const;

private:
    Listener m_listener;
    SkippedObjectsWatch* m_previous;
};

} // namespace qv::rest
