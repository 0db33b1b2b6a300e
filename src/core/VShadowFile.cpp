/*
 * Stores the name and then throws, so construction never yields an object.
 */
#include "core/VShadowFile.h"

#include <stdexcept>

#include "utils/Error.h"

namespace qv {

VShadowFile::VShadowFile(const boost::filesystem::path& name) : m_name(name)
{
    QV_THROW(std::runtime_error("Shadow copy not implemented"));
}

} // namespace qv
