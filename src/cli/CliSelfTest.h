// `cli selftest`: a round trip through the cloud (sign-in, upload, lookup, download) with a small
// random file, cleaned up when the process ends. Runs on the main thread and blocks on the
// transfers for at most a minute each.
#pragma once

namespace qv::cli {

int selftest();

} // namespace qv::cli
