// The easy handles of libcurl that the object-storage requests run on, kept between requests:
// libcurl keeps a connection in the handle that opened it, so a handle that outlives its request
// lets the next one, of any file and any thread, skip the TCP and TLS set-up. A handle serves one
// thread at a time; every thread may take and give back handles. Taking never blocks on the
// network; giving back may close a connection when the pool is full.
#pragma once

#include <cstddef>
#include <memory>

#include <curl/curl.h>

namespace qv::curl {

// What a burst of parallel uploads may leave waiting; beyond it a handle given back is closed,
// since its idle connections would only hold the store's resources.
inline constexpr std::size_t maxIdleHandles = 16;

// Sets libcurl up once for the process; every later call does nothing.
void globalInit();

struct HandleRelease {
    void operator()(CURL* handle) const;
};

// A handle with libcurl's default options, for one request on the calling thread. Its kept
// connections, DNS answers and TLS sessions stay; the options of the request before it do not.
// Released, it goes back to the pool, or is closed when enough handles wait there already.
using Handle = std::unique_ptr<CURL, HandleRelease>;

// A kept handle (the one given back last) or a new one; throws when libcurl cannot make one.
Handle takeHandle();

// How many handles wait in the pool.
std::size_t idleHandles();

} // namespace qv::curl
