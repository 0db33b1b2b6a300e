/*
 * Takes the time at construction and hands the elapsed time to the callback, if set, at
 * destruction.
 */
#include "core/ScopeLifeTime.h"

namespace qv {

ScopeLifeTime::ScopeLifeTime(Callback callback)
    : m_start(std::chrono::steady_clock::now()), m_callback(std::move(callback))
{
}

ScopeLifeTime::~ScopeLifeTime()
{
    if (m_callback)
        m_callback(std::chrono::steady_clock::now() - m_start);
}

} // namespace qv
