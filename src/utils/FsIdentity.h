// The file-system identity of one thread. A daemon that runs as root for a desktop user opens
// that user's paths with the user's rights, so that a link the user plants between a check and an
// open leads nowhere the user could not go. Linux keeps the file-system user and group and the
// supplementary groups per thread when they are set through the raw system calls (the C library's
// setgroups changes every thread of the process), so other threads keep the daemon's rights.
// Changing it needs CAP_SETUID and CAP_SETGID: only a root daemon takes another identity.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace qv::util {

struct FsIdentity {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
};

// The identity of a local user named by name or by decimal id; none when there is no such user.
std::optional<FsIdentity> lookUpFsIdentity(const std::string& user);

// While it lives, the calling thread's file accesses are checked as the identity's; without an
// identity nothing changes. Throws std::system_error when the identity cannot be taken on, and
// then leaves the thread as it was.
class FsIdentityScope {
public:
    explicit FsIdentityScope(const std::optional<FsIdentity>& identity);
    FsIdentityScope(const FsIdentityScope&) = delete;
    FsIdentityScope& operator=(const FsIdentityScope&) = delete;
    ~FsIdentityScope();

private:
    bool m_active = false;
    FsIdentity m_previous;
};

} // namespace qv::util
