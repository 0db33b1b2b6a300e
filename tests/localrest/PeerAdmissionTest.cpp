/*
 * Checks which clients the local server admits, from the pure decision up to real connections. A
 * table feeds made-up owners and addresses to the decision function. Further cases look up the
 * owner of live sockets, then of rows in hand-written socket tables. The last two connect to the
 * suite's server as the user nobody and expect it to close without an answer; preconditions skip
 * them where the machine cannot provide that user or address.
 */
#include <pwd.h>
#include <unistd.h>

#include <fstream>

#include <boost/asio/ip/tcp.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/test/unit_test.hpp>
#include <fmt/format.h>

#include "LocalRestTestSupport.h"
#include "localrest/PeerCredentials.h"

using qv::test::requestText;
using qv::test::serverPort;
namespace server3 = qv::http::server3;

namespace {

using endpoint = boost::asio::ip::tcp::endpoint;
using server3::PeerOwner;

endpoint at(const std::string& address, std::uint16_t port)
{
    return {boost::asio::ip::make_address(address), port};
}

// getpwnam() returns null when the account does not exist; the fixed number then keeps the table
// of cases usable on such a machine.
uid_t nobodyUid()
{
    const passwd* nobody = ::getpwnam("nobody");
    return nobody ? nobody->pw_uid : 65534;
}

// Two different results: ownerless means a socket was found but no user can be named for it,
// absent means no socket was found. The table below admits an absent peer in one remote case, but
// an ownerless one in none.
const PeerOwner ownerless{PeerOwner::Kind::ownerless};
const PeerOwner absent{};

// Boost.Test calls this before the test case and skips the case, showing the message, when the
// result is false.
struct ActsAsNobody {
    boost::test_tools::assertion_result operator()(boost::unit_test::test_unit_id) const
    {
        boost::test_tools::assertion_result result(qv::test::canActAsNobody());
        result.message() << "needs root and the user nobody";
        return result;
    }
};

struct HasNonLoopbackAddress {
    boost::test_tools::assertion_result operator()(boost::unit_test::test_unit_id) const
    {
        boost::test_tools::assertion_result result(qv::test::nonLoopbackAddress().has_value());
        result.message() << "this machine has no address outside the loopback range";
        return result;
    }
};

// self is the server's end of the connection and peer the client's. authorised corresponds to the
// words "with GUID or hook" in the row names.
struct AdmissionRow {
    std::string name;
    PeerOwner owner;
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
        {"own user on loopback", PeerOwner::of(::geteuid()), self, at("127.0.0.1", 40000), false, true},
        {"root on loopback", PeerOwner::of(0), self, at("127.0.0.1", 40000), false, true},
        {"other user on loopback", PeerOwner::of(nobodyUid()), self, at("127.0.0.1", 40000), true, false},
        {"other user from a non-loopback address", PeerOwner::of(nobodyUid()), self, at("192.0.2.2", 40000), true,
         false},
        {"other user to a non-loopback listener", PeerOwner::of(nobodyUid()), at("192.0.2.2", 17017),
         at("192.0.2.2", 40000), true, false},
        {"closed socket on loopback", ownerless, self, at("127.0.0.1", 40000), true, false},
        {"closed socket to a non-loopback listener with GUID or hook", ownerless, at("192.0.2.2", 17017),
         at("192.0.2.2", 40000), true, false},
        {"unknown peer on loopback", absent, self, at("127.0.0.1", 40000), true, false},
        {"unknown peer from a non-loopback address to loopback", absent, self, at("192.0.2.2", 40000), true, false},
        {"unknown peer of a mapped loopback address", absent, at("::ffff:127.0.0.1", 17017),
         at("::ffff:192.0.2.2", 40000), true, false},
        {"remote peer without GUID or hook", absent, at("192.0.2.2", 17017), at("198.51.100.7", 40000), false, false},
        {"remote peer with GUID or hook", absent, at("192.0.2.2", 17017), at("198.51.100.7", 40000), true, true},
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
    // The connection is complete once the kernel has queued it at the listener, so the lookup need
    // not wait for the server to answer.
    client.connect(server);
    const auto own = client.local_endpoint();
    BOOST_TEST((server3::localPeerOwner(server, own) == PeerOwner::of(::geteuid())));
    // Asks for a client port that is certainly not this socket's: 1, or 2 if the socket happens to
    // have 1.
    BOOST_TEST((server3::localPeerOwner(server, at("127.0.0.1", own.port() == 1 ? 2 : 1)) == absent));
    // The client's end is right but the server's port is not, so this shows that both ends must
    // match.
    BOOST_TEST((server3::localPeerOwner(at("127.0.0.1", 1), own) == absent));
}

// A client that closed its socket leaves it to the kernel (FIN-WAIT-2, then TIME-WAIT), which
// answers uid 0 for it: that socket has no owner, and is not root's. The listener never accepts,
// so the client's socket is the only thing that changes.
BOOST_AUTO_TEST_CASE(a_closed_client_socket_has_no_owner)
{
    boost::asio::io_context io;
    // Port 0 lets the kernel choose a free port; local_endpoint() then tells which one.
    boost::asio::ip::tcp::acceptor listener(io, at("127.0.0.1", 0));
    const auto server = listener.local_endpoint();
    boost::asio::ip::tcp::socket client(io);
    client.connect(server);
    const auto own = client.local_endpoint();
    // The open socket must have its owner first. Otherwise the ownerless result after close()
    // could come from a lookup that never worked.
    BOOST_TEST_REQUIRE((server3::localPeerOwner(server, own) == PeerOwner::of(::geteuid())));
    client.close();
    const auto owner = server3::localPeerOwner(server, own);
    BOOST_TEST((owner == ownerless), "kind " << int(owner.kind) << " uid " << owner.uid);
}

// The socket tables of /proc/net as the kernel writes them: a socket whose program closed it has
// inode 0 and uid 0, a TIME-WAIT one too; a half-closed socket still open is its owner's.
BOOST_AUTO_TEST_CASE(socket_tables_name_an_owner_only_for_an_open_socket)
{
    const auto folder = qv::test::suiteDir() / "procnet";
    boost::filesystem::create_directories(folder);
    const auto self = at("127.0.0.1", 17017);
    // state, uid and inode are written into the table as text, which allows a uid that is no
    // number. port identifies the row and is the client's port in the lookup.
    struct Row {
        const char* name;
        const char* state;
        const char* uid;
        const char* inode;
        std::uint16_t port;
        PeerOwner owner;
    };
    const Row rows[] = {
        {"established", "01", "1000", "4711", 40001, PeerOwner::of(1000)},
        {"half-closed and open", "05", "1000", "4712", 40002, PeerOwner::of(1000)},
        {"closed in FIN-WAIT-2", "05", "0", "0", 40003, ownerless},
        {"closed in FIN-WAIT-1", "04", "0", "0", 40004, ownerless},
        {"TIME-WAIT", "06", "0", "0", 40005, ownerless},
        {"uid unreadable", "01", "x", "4713", 40006, ownerless},
        {"not in the table", "01", "1000", "4714", 40007, absent},
    };
    std::ofstream table((folder / "tcp").string());
    table << "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
    for (const auto& row : rows) {
        // This row is left out of the file on purpose, so that its lookup finds nothing and must
        // give absent rather than ownerless.
        if (row.port == 40007)
            continue;
        table << fmt::format("   0: 0100007F:{:04X} 0100007F:4279 {} 00000000:00000000 00:00000000 00000000 {:>5} "
                             "       0 {} 1 0000000000000000 20 4 30 10 -1\n",
                             row.port, row.state, row.uid, row.inode);
    }
    // Closing flushes the rows to disk; the lookups below open the file by its path and would
    // otherwise miss them.
    table.close();
    // The IPv6 table has a heading but no rows, so each owner found must come from the tcp file.
    // The temporary stream is closed at the end of this statement.
    std::ofstream((folder / "tcp6").string()) << "  sl  local_address remote_address st\n";
    for (const auto& row : rows) {
        const auto owner = server3::loopbackPeerOwner(self, at("127.0.0.1", row.port), folder.string());
        BOOST_TEST((owner == row.owner), row.name << ": kind " << int(owner.kind) << " uid " << owner.uid);
    }
}

// Another user's client is refused, and its refusals are logged once.
BOOST_AUTO_TEST_CASE(other_user_is_refused, *boost::unit_test::precondition(ActsAsNobody()))
{
    // Connected before the first request, so that no refusal line can be missed.
    qv::test::LogCapture log;
    const auto request = requestText("GET", "/rest/autologin");
    for (int i = 0; i < 3; ++i)
        BOOST_TEST(qv::test::closedWithoutAnswerForNobody(serverPort(), request));
    // At most one rather than exactly one: the server is shared by the whole program, and an
    // earlier refusal may already have used up the line for this period.
    BOOST_TEST(log.count("may not use this server") <= 1);
}

// Another user's client that binds a non-loopback address of this machine before it connects to
// the loopback listener is still a local user, and is refused.
BOOST_AUTO_TEST_CASE(other_user_bound_to_a_non_loopback_address_is_refused,
                     *boost::unit_test::precondition(ActsAsNobody()) *
                         boost::unit_test::precondition(HasNonLoopbackAddress()))
{
    // The precondition has checked that an address exists, so the optional holds a value here.
    const auto address = *qv::test::nonLoopbackAddress();
    qv::test::LogCapture log;
    const auto request = requestText("GET", "/rest/autologin");
    for (int i = 0; i < 5; ++i)
        BOOST_TEST(qv::test::closedWithoutAnswerForNobody(serverPort(), request, address), address);
    BOOST_TEST(log.count("may not use this server") <= 1);
}

BOOST_AUTO_TEST_SUITE_END()
