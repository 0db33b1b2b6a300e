// A readable copy of a file that cannot be opened for reading. This platform has no shadow copies:
// making one always fails. Plain value; any thread.
#pragma once

#include <boost/filesystem/path.hpp>

namespace qv {

class VShadowFile {
public:
    // Throws "Shadow copy not implemented".
    explicit VShadowFile(const boost::filesystem::path& name);

    const boost::filesystem::path& getName() const { return m_name; }
    const boost::filesystem::path& getShadowName() const { return m_shadowName; }

private:
    boost::filesystem::path m_name;
    boost::filesystem::path m_shadowName;
};

} // namespace qv
