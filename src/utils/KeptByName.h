// A few shared objects kept by name for the life of the process: OpenSSL's digests and ciphers,
// whose lookup in the provider store costs more than using them on a small text. Safe from any
// thread; the lock is held only to find or add an entry. Past its limit nothing more is kept.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace qv::util {

template <typename T, std::size_t Limit = 16> class KeptByName {
public:
    std::shared_ptr<T> find(const std::string& name) const
    {
        std::lock_guard lock(m_mutex);
        const auto found = m_kept.find(name);
        return found == m_kept.end() ? nullptr : found->second;
    }

    void keep(const std::string& name, const std::shared_ptr<T>& value)
    {
        std::lock_guard lock(m_mutex);
        if (m_kept.size() < Limit)
            m_kept.emplace(name, value);
    }

private:
    mutable std::mutex m_mutex;
    std::map<std::string, std::shared_ptr<T>, std::less<>> m_kept;
};

} // namespace qv::util
