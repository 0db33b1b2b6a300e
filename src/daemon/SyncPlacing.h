// The paths the sync restorer is writing at: from before it writes there until the mirror knows
// what it wrote, what appears at such a path is the cloud's copy coming down, no change made on
// this device. The change monitor and the scans ask; the restorer holds a Placing. Any thread.
#pragma once

#include <boost/filesystem/path.hpp>

namespace qv::sync {

bool isBeingPlaced(const boost::filesystem::path& path);

// Marks one path as being placed while it lives.
class Placing {
public:
    explicit Placing(boost::filesystem::path path);
    ~Placing();
    Placing(const Placing&) = delete;
    Placing& operator=(const Placing&) = delete;

private:
    boost::filesystem::path m_path;
};

} // namespace qv::sync
