#include <pwd.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/test/unit_test.hpp>

#include "LocalRestTestSupport.h"
#include "localrest/PeerCredentials.h"

using qv::test::requestText;
using qv::test::serverPort;
namespace server3 = qv::http::server3;

namespace {

using endpoint = boost::asio::ip::tcp::endpoint;

endpoint at(const std::string& address, std::uint16_t port)
{
    return {boost::asio::ip::make_address(address), port};
}

uid_t nobodyUid()
{
    const passwd* nobody = ::getpwnam("nobody");
    return nobody ? nobody->pw_uid : 65534;
}

struct AdmissionRow {
    std::string name;
    std::optional<uid_t> owner;
    endpoint self;
    endpoint peer;
    bool authorised;
    bool admitted;
};

std::ostream& operator<<(std::ostream& out, const AdmissionRow& row)
{
    return out << row.name;
}

} // namespace

BOOST_AUTO_TEST_SUITE(peer_admission)

BOOST_AUTO_TEST_CASE(local_peers_are_checked_whatever_address_they_bound)
{
    const auto self = at("127.0.0.1", 17017);
    const std::vector<AdmissionRow> rows = {
        {"own user on loopback", ::geteuid(), self, at("127.0.0.1", 40000), false, true},
        {"root on loopback", 0, self, at("127.0.0.1", 40000), false, true},
        {"other user on loopback", nobodyUid(), self, at("127.0.0.1", 40000), true, false},
        {"other user from a non-loopback address", nobodyUid(), self, at("192.0.2.2", 40000), true, false},
        {"other user to a non-loopback listener", nobodyUid(), at("192.0.2.2", 17017), at("192.0.2.2", 40000), true,
         false},
        {"unknown peer on loopback", std::nullopt, self, at("127.0.0.1", 40000), true, false},
        {"unknown peer from a non-loopback address to loopback", std::nullopt, self, at("192.0.2.2", 40000), true,
         false},
        {"unknown peer of a mapped loopback address", std::nullopt, at("::ffff:127.0.0.1", 17017),
         at("::ffff:192.0.2.2", 40000), true, false},
        {"remote peer without GUID or hook", std::nullopt, at("192.0.2.2", 17017), at("198.51.100.7", 40000), false,
         false},
        {"remote peer with GUID or hook", std::nullopt, at("192.0.2.2", 17017), at("198.51.100.7", 40000), true, true},
    };
    for (const auto& row : rows)
        BOOST_TEST(server3::admitsPeer(row.owner, row.self, row.peer, row.authorised) == row.admitted, row.name);
}

// The kernel names the owner of the one client socket asked about, and nothing for a socket that
// does not exist.
BOOST_AUTO_TEST_CASE(owner_of_a_connected_socket_is_found)
{
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket client(io);
    const auto server = at("127.0.0.1", serverPort());
    client.connect(server);
    const auto own = client.local_endpoint();
    const auto owner = server3::localPeerOwner(server, own);
    BOOST_TEST_REQUIRE(owner.has_value());
    BOOST_TEST(*owner == ::geteuid());
    BOOST_TEST(!server3::localPeerOwner(server, at("127.0.0.1", own.port() == 1 ? 2 : 1)).has_value());
    BOOST_TEST(!server3::localPeerOwner(at("127.0.0.1", 1), own).has_value());
}

// Another user's client that binds a non-loopback address of this machine before it connects to
// the loopback listener is still a local user, and is refused; its refusals are logged once.
BOOST_AUTO_TEST_CASE(other_user_bound_to_a_non_loopback_address_is_refused)
{
    if (!qv::test::canActAsNobody()) {
        BOOST_TEST_MESSAGE("needs root and the user nobody; skipped");
        return;
    }
    const auto address = qv::test::nonLoopbackAddress();
    qv::test::LogCapture log;
    const auto request = requestText("GET", "/rest/autologin");
    for (int i = 0; i < 3; ++i)
        BOOST_TEST(qv::test::closedWithoutAnswerForNobody(serverPort(), request));
    if (address) {
        for (int i = 0; i < 5; ++i)
            BOOST_TEST(qv::test::closedWithoutAnswerForNobody(serverPort(), request, *address), *address);
    } else {
        BOOST_TEST_MESSAGE("no non-loopback address on this machine; only the loopback client was tried");
    }
    BOOST_TEST(log.count("may not use this server") <= 1);
}

BOOST_AUTO_TEST_SUITE_END()
