#include "aws_sdk_adaptor/CurlHandles.h"

#include <array>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "utils/Error.h"

namespace qv::curl {

namespace {

// The share holds DNS answers and TLS sessions for every handle, so a new handle resumes a
// session instead of a full handshake. It does not hold the connections: libcurl 7.88's shared
// connection cache is not safe between threads, which is why whole handles are kept instead.
struct Pool {
    Pool()
    {
        globalInit();
        share = curl_share_init();
        if (!share)
            return;
        curl_share_setopt(share, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, lockShare);
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, unlockShare);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }

    // libcurl takes these only around its cache look-ups, never across a transfer.
    static void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* user)
    {
        static_cast<Pool*>(user)->shareLock(data).lock();
    }
    static void unlockShare(CURL*, curl_lock_data data, void* user)
    {
        static_cast<Pool*>(user)->shareLock(data).unlock();
    }
    std::mutex& shareLock(curl_lock_data data)
    {
        return shareLocks[std::size_t(data) < shareLocks.size() ? std::size_t(data) : 0];
    }

    std::array<std::mutex, CURL_LOCK_DATA_LAST> shareLocks;
    CURLSH* share = nullptr;
    std::mutex mutex;
    std::vector<CURL*> idle;
};

// Never destroyed: worker threads may still be inside a request while the process ends.
Pool& pool()
{
    static Pool& state = *new Pool;
    return state;
}

} // namespace

void globalInit()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void HandleRelease::operator()(CURL* handle) const
{
    // Nothing of the finished request (credentials, headers, pointers to its buffers) stays.
    curl_easy_reset(handle);
    auto& state = pool();
    {
        std::lock_guard lock(state.mutex);
        if (state.idle.size() < maxIdleHandles) {
            state.idle.push_back(handle);
            return;
        }
    }
    // Closing its connections may write to them: not under the pool's lock.
    curl_easy_cleanup(handle);
}

Handle takeHandle()
{
    auto& state = pool();
    {
        std::lock_guard lock(state.mutex);
        if (!state.idle.empty()) {
            Handle kept(state.idle.back());
            state.idle.pop_back();
            return kept;
        }
    }
    Handle fresh(curl_easy_init());
    if (!fresh)
        QV_THROW(std::runtime_error("curl_easy_init failed"));
    if (state.share)
        curl_easy_setopt(fresh.get(), CURLOPT_SHARE, state.share);
    return fresh;
}

std::size_t idleHandles()
{
    auto& state = pool();
    std::lock_guard lock(state.mutex);
    return state.idle.size();
}

} // namespace qv::curl
