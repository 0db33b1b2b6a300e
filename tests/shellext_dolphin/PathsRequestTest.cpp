// The state request body both file-manager extensions build path by path: what it says, and that it
// stays within what the daemon reads of one request.
#include <string>
#include <vector>

#include <boost/test/unit_test.hpp>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "common/DaemonLink.h"
#include "common/shellext/QtPrinting.h"

namespace qv::test {

using qv::shellext::PathsRequest;

BOOST_AUTO_TEST_SUITE(paths_request)

BOOST_AUTO_TEST_CASE(the_body_lists_the_paths_added_as_json_reads_them)
{
    // The second row holds a quote, a backslash, a tab and non-ASCII letters, which must survive
    // JSON escaping; the empty row needs a valid body with an empty array.
    const std::vector<std::vector<QString>> rows = {
        {QStringLiteral("/home/u/a.txt")},
        {QStringLiteral("/home/u/a \"quoted\" \\ name"), QStringLiteral("/home/u/tab\there"),
         QStringLiteral("/home/u/ünïcode ✓/")},
        {},
    };
    for (const auto& paths : rows) {
        PathsRequest request;
        QJsonArray expected;
        for (const QString& path : paths) {
            BOOST_TEST(request.add(path));
            expected.append(path);
        }
        BOOST_TEST(request.paths() == static_cast<int>(paths.size()));
        QJsonParseError error{};
        const QJsonDocument body = QJsonDocument::fromJson(request.body(), &error);
        BOOST_TEST(error.error == QJsonParseError::NoError, request.body());
        const QJsonObject wanted{{QStringLiteral("localPath"), expected}};
        // Parsed objects are compared, not bytes, so any valid JSON escaping of the same paths
        // passes.
        BOOST_TEST(body.object() == wanted, request.body());
    }
}

BOOST_AUTO_TEST_CASE(a_path_past_the_bounds_is_refused)
{
    struct Row {
        std::string name;
        int pathLength;
        // Paths that fit.
        int fitting;
    };
    // {"localPath":[ ... ]}: 16 bytes around the paths; each path 2 quotes and a comma.
    const std::vector<Row> rows = {
        {"short paths: the count", 10, PathsRequest::MAX_PATHS},
        {"long paths: the bytes", 1000, (PathsRequest::MAX_BYTES - 16 + 1) / 1003},
    };
    for (const Row& row : rows) {
        PathsRequest request;
        int added = 0;
        // The count check ends the loop even if add() never refuses; added then reaches MAX_PATHS
        // + 1 and the comparison below fails. The paths are plain ASCII, so each character is one
        // byte and needs no escape.
        while (added <= PathsRequest::MAX_PATHS &&
               request.add(QStringLiteral("/") + QString(row.pathLength - 1, QLatin1Char('x'))))
            ++added;
        BOOST_TEST(added == row.fitting, row.name);
        BOOST_TEST(request.paths() == row.fitting, row.name);
        BOOST_TEST(request.body().size() <= PathsRequest::MAX_BYTES, row.name);
        // The body is read after a refused add(), so the refused path must leave no trace: a
        // broken body would parse to an empty array and count 0.
        BOOST_TEST(QJsonDocument::fromJson(request.body()).object().value("localPath").toArray().size() ==
                       row.fitting,
                   row.name);
    }
}

BOOST_AUTO_TEST_SUITE_END()

} // namespace qv::test
