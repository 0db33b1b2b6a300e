/*
 * Finds which user owns the client end of an accepted TCP connection and decides whether that
 * client may be served. localPeerOwner asks the kernel over netlink through peerDiagOwner, and
 * only when that question cannot be answered does it turn to loopbackPeerOwner, which reads the
 * socket tables as text. Both paths search for the client's own socket, so the two ends of the
 * connection are swapped before the search. admitsPeer then turns the owner found, or the lack of
 * one, into yes or no. Nothing is kept between calls.
 */
#include "localrest/PeerCredentials.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "localrest/LocalServerSettings.h"
#include "utils/FileDescriptor.h"

namespace qv::http::server3 {

namespace {

using peerBytes = std::array<unsigned char, 16>;

struct peerEndpoint {
    peerBytes address{};
    // Host byte order; peerDiagLookup swaps it before it goes to the kernel.
    std::uint16_t port = 0;
    bool operator==(const peerEndpoint&) const = default;
};

// Both families compare in the IPv6 form, IPv4 addresses mapped.
peerEndpoint peerNormalize(const boost::asio::ip::tcp::endpoint& endpoint)
{
    const auto address = endpoint.address();
    const auto v6 = address.is_v4()
                        ? boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, address.to_v4())
                        : address.to_v6();
    return {v6.to_bytes(), endpoint.port()};
}

// Succeeds only when the whole text is one number that fits the type: "1F90" in base 16 gives
// 8080, while an empty text, "1F90x" or an overflow gives nothing.
template <typename Number> std::optional<Number> peerNumber(std::string_view text, int base = 10)
{
    Number value = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (ec != std::errc() || ptr != text.data() + text.size())
        return std::nullopt;
    return value;
}

// "0100007F:1F90" (tcp) or 32 hexadecimal digits and a port (tcp6); each 32-bit word is printed
// in the machine's byte order.
std::optional<peerEndpoint> peerParseEndpoint(std::string_view text)
{
    const auto colon = text.find(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    const auto hex = text.substr(0, colon);
    // Read as 32 bits, so the range check below is what makes the later cast to 16 bits lossless.
    const auto port = peerNumber<std::uint32_t>(text.substr(colon + 1), 16);
    if (!port || *port > 0xFFFF || (hex.size() != 8 && hex.size() != 32))
        return std::nullopt;
    std::vector<unsigned char> bytes;
    for (std::size_t offset = 0; offset < hex.size(); offset += 8) {
        const auto word = peerNumber<std::uint32_t>(hex.substr(offset, 8), 16);
        if (!word)
            return std::nullopt;
        // Takes the low byte first, as a little-endian machine lays the word out in memory:
        // "0100007F" gives 7F 00 00 01, which is 127.0.0.1.
        for (int shift = 0; shift < 32; shift += 8)
            bytes.push_back(static_cast<unsigned char>(*word >> shift));
    }
    peerEndpoint endpoint;
    endpoint.port = static_cast<std::uint16_t>(*port);
    // A tcp row has one word. Mapping it to the IPv6 form makes it comparable with what
    // peerNormalize returns.
    if (bytes.size() == 4) {
        boost::asio::ip::address_v4::bytes_type v4{};
        std::copy(bytes.begin(), bytes.end(), v4.begin());
        endpoint.address =
            boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, boost::asio::ip::address_v4(v4)).to_bytes();
    } else {
        std::copy(bytes.begin(), bytes.end(), endpoint.address.begin());
    }
    return endpoint;
}

// A socket with no file (inode 0) has been closed by its program and is kept by the kernel alone,
// as is every TIME-WAIT socket: its uid field then says 0, which names nobody.
PeerOwner peerOwnerOf(unsigned state, uid_t uid, std::uint64_t inode)
{
    if (inode == 0 || state == TCP_TIME_WAIT)
        return {PeerOwner::Kind::ownerless};
    return PeerOwner::of(uid);
}

// Walks one table until a connected row has both ends equal. A table that cannot be opened yields
// no lines, so the result is absent, the same as for a table without the socket.
PeerOwner peerFindIn(const std::string& table, const peerEndpoint& local, const peerEndpoint& remote)
{
    std::ifstream in(table);
    std::string line;
    std::getline(in, line); // column titles
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        // The two queue sizes are joined by a colon into one token, as are the two timer values,
        // so a row has fewer tokens than the title line has names. Whatever follows the inode is
        // ignored.
        std::string slot, localText, remoteText, state, queues, timer, retransmits, uid, timeout, inode;
        if (!(fields >> slot >> localText >> remoteText >> state >> queues >> timer >> retransmits >> uid >> timeout >>
              inode))
            continue;
        const auto localEnd = peerParseEndpoint(localText);
        const auto remoteEnd = peerParseEndpoint(remoteText);
        if (!localEnd || !remoteEnd || !(*localEnd == local) || !(*remoteEnd == remote))
            continue;
        // The state column is hexadecimal, "0A" being a listener, while uid and inode are decimal.
        const auto stateNumber = peerNumber<unsigned>(state, 16);
        const auto owner = peerNumber<uid_t>(uid);
        const auto inodeNumber = peerNumber<std::uint64_t>(inode);
        if (!stateNumber || *stateNumber == TCP_LISTEN)
            continue;
        // The socket exists but its owner cannot be read. Calling it ownerless makes admitsPeer
        // refuse it; absent would let it go on to the address test meant for clients of other
        // machines.
        if (!owner || !inodeNumber)
            return {PeerOwner::Kind::ownerless};
        return peerOwnerOf(*stateNumber, *owner, *inodeNumber);
    }
    return {};
}

// Absent is the kernel's definite word that there is no such socket; unavailable means that the
// question got no usable answer. Only the latter justifies reading the tables.
enum class peerDiagAnswer { found, absent, unavailable };

// The defaults matter: each plain "return {}" in peerDiagLookup reports unavailable.
struct peerDiagResult {
    peerDiagAnswer answer = peerDiagAnswer::unavailable;
    PeerOwner owner;
};

// Asks the kernel for the one TCP socket of `family` whose local end is `local` and whose remote
// end is `remote` (addresses as 4 or 16 bytes).
peerDiagResult peerDiagLookup(int family, const unsigned char* local, const unsigned char* remote,
                              std::size_t addressSize, std::uint16_t localPort, std::uint16_t remotePort)
{
    util::FileDescriptor fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!fd)
        return {};
    // Limits the wait in recv to one second, after which the lookup counts as unavailable instead
    // of holding up the calling thread.
    const timeval limit{1, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // Header and request go out as one message, so they must lie next to each other. The braces
    // zero every field that is not set below.
    struct {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } ask{};
    ask.header.nlmsg_len = sizeof ask;
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // Without the dump flag the kernel looks up the single socket named by the id instead of
    // listing many, so one recv is enough.
    ask.header.nlmsg_flags = NLM_F_REQUEST;
    ask.header.nlmsg_seq = 1;
    ask.body.sdiag_family = static_cast<std::uint8_t>(family);
    ask.body.sdiag_protocol = IPPROTO_TCP;
    ask.body.idiag_states = ~0U;
    ask.body.id.idiag_sport = htons(localPort);
    ask.body.id.idiag_dport = htons(remotePort);
    // An IPv4 address fills only the first 4 of the field's 16 bytes; the others stay zero from
    // the initialisation.
    std::memcpy(ask.body.id.idiag_src, local, addressSize);
    std::memcpy(ask.body.id.idiag_dst, remote, addressSize);
    // The socket's cookie is not known here; this value tells the kernel to match by addresses and
    // ports alone.
    ask.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    ask.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd.get(), &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
        return {};
    // Aligned because the bytes are read in place through a nlmsghdr pointer.
    alignas(nlmsghdr) char buffer[8192];
    const auto got = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (got < static_cast<ssize_t>(sizeof(nlmsghdr)))
        return {};
    const auto* header = reinterpret_cast<const nlmsghdr*>(buffer);
    // Checks the length the message claims against the bytes received, before its payload is
    // looked at.
    if (!NLMSG_OK(header, static_cast<unsigned>(got)))
        return {};
    // Only ENOENT means that the socket does not exist. Another error, such as a kernel without
    // this interface, must stay unavailable so that the tables are tried.
    if (header->nlmsg_type == NLMSG_ERROR) {
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
        if (header->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) && error->error == -ENOENT)
            return {peerDiagAnswer::absent};
        return {};
    }
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return {};
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
    // The kernel falls back to a listener of that port: only the connected socket itself counts.
    const bool same = found->idiag_state != TCP_LISTEN && found->id.idiag_sport == htons(localPort) &&
                      found->id.idiag_dport == htons(remotePort) &&
                      std::memcmp(found->id.idiag_src, local, addressSize) == 0 &&
                      std::memcmp(found->id.idiag_dst, remote, addressSize) == 0;
    if (!same)
        return {peerDiagAnswer::absent};
    return {peerDiagAnswer::found, peerOwnerOf(found->idiag_state, found->idiag_uid, found->idiag_inode)};
}

// A client of an IPv4 address may hold an IPv4 socket or an IPv6 one with mapped addresses.
peerDiagResult peerDiagOwner(const peerEndpoint& local, const peerEndpoint& remote)
{
    const auto localV6 = boost::asio::ip::address_v6(local.address);
    const auto remoteV6 = boost::asio::ip::address_v6(remote.address);
    // A mapped pair can belong to either family, so IPv4 is asked first and IPv6 only after a
    // definite absent.
    if (localV6.is_v4_mapped() && remoteV6.is_v4_mapped()) {
        const auto local4 = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, localV6).to_bytes();
        const auto remote4 = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, remoteV6).to_bytes();
        const auto v4 = peerDiagLookup(AF_INET, local4.data(), remote4.data(), local4.size(), local.port, remote.port);
        // An unavailable answer is returned too. Going on could end in an absent from the IPv6
        // lookup, which would hide that the IPv4 question was never answered.
        if (v4.answer != peerDiagAnswer::absent)
            return v4;
    }
    return peerDiagLookup(AF_INET6, local.address.data(), remote.address.data(), local.address.size(), local.port,
                          remote.port);
}

// Accepts a user id or a user name. "1000" is taken as the id without consulting the user
// database, while "1000x" is looked up as a name. An empty setting or an unknown name yields
// nothing, so nobody is added to the permitted users.
std::optional<uid_t> peerConfiguredUser()
{
    const std::string text = confWebUIAllowedUser.get();
    if (text.empty())
        return std::nullopt;
    uid_t number = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (ec == std::errc() && ptr == text.data() + text.size())
        return number;
    struct passwd entry {};
    struct passwd* found = nullptr;
    // Backs the strings that entry points to, so it has to outlive the use of found.
    std::vector<char> buffer(16384);
    if (::getpwnam_r(text.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return std::nullopt;
    return found->pw_uid;
}

} // namespace

PeerOwner loopbackPeerOwner(const boost::asio::ip::tcp::endpoint& self, const boost::asio::ip::tcp::endpoint& peer,
                            const std::string& procNetFolder)
{
    // What the server calls the peer is the local end in the client's own socket, and the server's
    // end is its remote one.
    const auto local = peerNormalize(peer);
    const auto remote = peerNormalize(self);
    // Any kind but absent ends the search, so an ownerless match in the first table is final.
    for (const char* table : {"/tcp", "/tcp6"})
        if (const auto owner = peerFindIn(procNetFolder + table, local, remote); owner.kind != PeerOwner::Kind::absent)
            return owner;
    return {};
}

PeerOwner localPeerOwner(const boost::asio::ip::tcp::endpoint& self, const boost::asio::ip::tcp::endpoint& peer)
{
    const auto result = peerDiagOwner(peerNormalize(peer), peerNormalize(self));
    if (result.answer == peerDiagAnswer::found)
        return result.owner;
    // The kernel's absent is final; the tables are not read to confirm it.
    if (result.answer == peerDiagAnswer::absent)
        return {};
    return loopbackPeerOwner(self, peer);
}

bool admitsPeer(const PeerOwner& owner, const boost::asio::ip::tcp::endpoint& self,
                const boost::asio::ip::tcp::endpoint& peer, bool requestsAuthorised)
{
    // The owner is judged before any address, so a local client that connects through the
    // machine's network address is still held to its user.
    if (owner.kind == PeerOwner::Kind::owned)
        return isAllowedLocalUser(owner.uid);
    if (owner.kind == PeerOwner::Kind::ownerless)
        return false;
    // The owner is absent from here on. A loopback end means the client must be on this machine,
    // so a socket that was not found is refused rather than taken for a remote one.
    if (isLoopback(self.address()) || isLoopback(peer.address()))
        return false;
    return requestsAuthorised;
}

bool isLoopback(const boost::asio::ip::address& address)
{
    if (address.is_loopback())
        return true;
    if (!address.is_v6())
        return false;
    const auto v6 = address.to_v6();
    return v6.is_v4_mapped() && boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).is_loopback();
}

bool isAllowedLocalUser(uid_t uid)
{
    // Settled first, so the setting and the user database are consulted only for other users.
    if (uid == 0 || uid == ::geteuid())
        return true;
    const auto configured = peerConfiguredUser();
    return configured && *configured == uid;
}

} // namespace qv::http::server3
