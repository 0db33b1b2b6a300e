#include "utils/FsIdentity.h"

#include <grp.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <system_error>

namespace qv::util {

namespace {

// The raw calls: the C library's wrappers of setgroups apply to every thread.
int threadSetGroups(const std::vector<gid_t>& groups)
{
    return int(::syscall(SYS_setgroups, groups.size(), groups.data()));
}

// setfsuid and setfsgid answer the previous id and never fail visibly: an id that cannot be
// taken leaves the old one, which a second call with an invalid id reads back.
uid_t threadFsUid(uid_t uid)
{
    ::syscall(SYS_setfsuid, uid);
    return uid_t(::syscall(SYS_setfsuid, uid_t(-1)));
}

gid_t threadFsGid(gid_t gid)
{
    ::syscall(SYS_setfsgid, gid);
    return gid_t(::syscall(SYS_setfsgid, gid_t(-1)));
}

std::vector<gid_t> threadGroups()
{
    const int count = ::getgroups(0, nullptr);
    std::vector<gid_t> groups(count > 0 ? std::size_t(count) : 0);
    const int got = groups.empty() ? 0 : ::getgroups(int(groups.size()), groups.data());
    groups.resize(got > 0 ? std::size_t(got) : 0);
    return groups;
}

} // namespace

std::optional<FsIdentity> lookUpFsIdentity(const std::string& user)
{
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    uid_t uid = 0;
    const auto [end, ec] = std::from_chars(user.data(), user.data() + user.size(), uid);
    if (!user.empty() && ec == std::errc() && end == user.data() + user.size())
        ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
    else if (!user.empty())
        ::getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found);
    if (!found)
        return std::nullopt;
    FsIdentity identity{found->pw_uid, found->pw_gid, {}};
    int count = 64;
    for (int round = 0; round < 4; ++round) {
        identity.groups.resize(std::size_t(count));
        const int wanted = count;
        if (::getgrouplist(found->pw_name, found->pw_gid, identity.groups.data(), &count) >= 0) {
            identity.groups.resize(std::size_t(count));
            return identity;
        }
        // The list was too short: count now holds what it needs.
        count = std::max(count, wanted * 2);
    }
    identity.groups.assign(1, found->pw_gid);
    return identity;
}

// A thread started while a scope holds inherits the identity, as every new thread inherits its
// creator's credentials: the callers keep their scopes around file calls only.
FsIdentityScope::FsIdentityScope(const std::optional<FsIdentity>& identity)
{
    if (!identity)
        return;
    m_previous.uid = uid_t(::syscall(SYS_setfsuid, uid_t(-1)));
    m_previous.gid = gid_t(::syscall(SYS_setfsgid, gid_t(-1)));
    m_previous.groups = threadGroups();
    if (threadSetGroups(identity->groups) != 0)
        throw std::system_error(errno, std::generic_category(), "setgroups");
    if (threadFsGid(identity->gid) != identity->gid || threadFsUid(identity->uid) != identity->uid) {
        threadFsGid(m_previous.gid);
        threadSetGroups(m_previous.groups);
        throw std::system_error(EPERM, std::generic_category(), "setfsuid");
    }
    m_active = true;
}

FsIdentityScope::~FsIdentityScope()
{
    if (!m_active)
        return;
    threadFsUid(m_previous.uid);
    threadFsGid(m_previous.gid);
    threadSetGroups(m_previous.groups);
}

} // namespace qv::util
