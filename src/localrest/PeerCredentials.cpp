#include "localrest/PeerCredentials.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <vector>

#include "localrest/LocalServerSettings.h"

namespace qv::http::server3 {

namespace {

using peerBytes = std::array<unsigned char, 16>;

struct peerEndpoint {
    peerBytes address{};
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

std::optional<std::uint32_t> peerHexWord(std::string_view text)
{
    std::uint32_t value = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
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
    const auto port = peerHexWord(text.substr(colon + 1));
    if (!port || *port > 0xFFFF || (hex.size() != 8 && hex.size() != 32))
        return std::nullopt;
    std::vector<unsigned char> bytes;
    for (std::size_t offset = 0; offset < hex.size(); offset += 8) {
        const auto word = peerHexWord(hex.substr(offset, 8));
        if (!word)
            return std::nullopt;
        for (int shift = 0; shift < 32; shift += 8)
            bytes.push_back(static_cast<unsigned char>(*word >> shift));
    }
    peerEndpoint endpoint;
    endpoint.port = static_cast<std::uint16_t>(*port);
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

std::optional<uid_t> peerFindIn(const std::string& table, const peerEndpoint& local, const peerEndpoint& remote)
{
    std::ifstream in(table);
    std::string line;
    std::getline(in, line); // column titles
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, localText, remoteText, state, queues, timer, retransmits, uid;
        if (!(fields >> slot >> localText >> remoteText >> state >> queues >> timer >> retransmits >> uid))
            continue;
        const auto localEnd = peerParseEndpoint(localText);
        const auto remoteEnd = peerParseEndpoint(remoteText);
        if (!localEnd || !remoteEnd || !(*localEnd == local) || !(*remoteEnd == remote))
            continue;
        uid_t owner = 0;
        const auto [ptr, ec] = std::from_chars(uid.data(), uid.data() + uid.size(), owner);
        if (ec == std::errc() && ptr == uid.data() + uid.size())
            return owner;
    }
    return std::nullopt;
}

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
    std::vector<char> buffer(16384);
    if (::getpwnam_r(text.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return std::nullopt;
    return found->pw_uid;
}

} // namespace

std::optional<uid_t> loopbackPeerOwner(const boost::asio::ip::tcp::endpoint& self,
                                       const boost::asio::ip::tcp::endpoint& peer, const std::string& procNetFolder)
{
    const auto local = peerNormalize(peer);
    const auto remote = peerNormalize(self);
    for (const char* table : {"/tcp", "/tcp6"})
        if (auto owner = peerFindIn(procNetFolder + table, local, remote))
            return owner;
    return std::nullopt;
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
    if (uid == 0 || uid == ::geteuid())
        return true;
    const auto configured = peerConfiguredUser();
    return configured && *configured == uid;
}

} // namespace qv::http::server3
