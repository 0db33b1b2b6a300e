// and that a folder is listed again only after a change, once per follow call, counted by the
// entries listed.
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>

#include <boost/filesystem.hpp>
#include <boost/test/unit_test.hpp>

#include "NautilusQT/FolderListings.h"
#include "common/shellext/FakeDaemon.h"
#include "common/shellext/QtPrinting.h"

namespace qv::test {

namespace {

namespace fs = boost::filesystem;
using namespace std::chrono_literals;
using qv::shellext::FolderListings;

// Far more than a listing of a few thousand files takes, even on a loaded machine.
constexpr auto LISTING_WAIT = 30s;

struct TemporaryFolder {
    fs::path path = fs::temp_directory_path() / fs::unique_path("qv-listings-%%%%-%%%%");
    TemporaryFolder() { fs::create_directories(path); }
    ~TemporaryFolder()
    {
        boost::system::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

QString text(const fs::path& path)
{
    return QString::fromStdString(path.string());
}

void touch(const fs::path& file)
{
    fs::create_directories(file.parent_path());
    std::ofstream(file.string()) << "x";
}

bool listedWith(const FolderListings& listings, const fs::path& folder, const QString& entry)
{
    return FakeDaemon::waitFor([&] { return listings.entriesOf(text(folder)).contains(entry); }, LISTING_WAIT);
}

} // namespace

BOOST_AUTO_TEST_SUITE(folder_listings)

BOOST_AUTO_TEST_CASE(a_listing_holds_the_files_and_folders_in_nautiluss_name_order)
{
    const TemporaryFolder folder;
    for (const char* name : {"file 10", "file 2", "file 1", ".hidden"})
        touch(folder.path / name);
    fs::create_directories(folder.path / "sub");
    fs::create_symlink(folder.path / "file 1", folder.path / "link");
    BOOST_REQUIRE(::mkfifo((folder.path / "fifo").c_str(), 0600) == 0);
    FolderListings listings;
    listings.follow({text(folder.path)});

    BOOST_REQUIRE(listedWith(listings, folder.path, text(folder.path / "file 1")));
    const QStringList entries = listings.entriesOf(text(folder.path));
    const QString prefix = text(folder.path) + QStringLiteral("/");
    // Sorted by code point here: every entry once, the link and the pipe left out.
    const QStringList expected = {prefix + ".hidden", prefix + "file 1", prefix + "file 10", prefix + "file 2",
                                  prefix + "sub/"};
    QStringList sorted = entries;
    sorted.sort();
    BOOST_TEST(sorted == expected);
    // Numbers by value, as the view shows them.
    BOOST_TEST(entries.indexOf(prefix + "file 1") < entries.indexOf(prefix + "file 2"));
    BOOST_TEST(entries.indexOf(prefix + "file 2") < entries.indexOf(prefix + "file 10"));
    BOOST_TEST(listings.entriesListed() == expected.size());
}

BOOST_AUTO_TEST_CASE(a_folder_is_listed_again_only_after_a_change_once_per_follow)
{
    constexpr int FILES = 3000;
    const TemporaryFolder root;
    const fs::path big = root.path / "big";
    fs::create_directories(big);
    for (int i = 0; i < FILES; ++i)
        touch(big / ("f" + std::to_string(i)));
    FolderListings listings;
    // Each follow call also brings a new folder of one file: once it is listed, the listing thread
    // has done what that call asked of it.
    int markers = 0;
    const auto followed = [&] {
        const fs::path marker = root.path / ("marker " + std::to_string(++markers));
        touch(marker / "one");
        listings.follow({text(big), text(marker)});
        return listedWith(listings, marker, text(marker / "one"));
    };

    BOOST_REQUIRE(followed());
    BOOST_TEST(listings.entriesOf(text(big)).size() == FILES);
    BOOST_TEST(listings.entriesListed() == FILES + 1);
    for (int idle = 0; idle < 3; ++idle)
        BOOST_REQUIRE(followed());
    BOOST_TEST(listings.entriesListed() == FILES + markers, "listed again with nothing changed");

    // A file's content changes no listing.
    std::ofstream((big / "f0").string(), std::ios::app) << "more";
    BOOST_REQUIRE(followed());
    BOOST_TEST(listings.entriesListed() == FILES + markers);

    // Several changes between two follow calls: one listing.
    for (const char* name : {"new 1", "new 2", "new 3"})
        touch(big / name);
    fs::rename(big / "f1", big / "renamed");
    fs::remove(big / "f2");
    BOOST_REQUIRE(followed());
    BOOST_TEST(listings.entriesListed() == 2 * FILES + 2 + markers);
    const QStringList entries = listings.entriesOf(text(big));
    BOOST_TEST(entries.contains(text(big / "renamed")));
    BOOST_TEST(!entries.contains(text(big / "f1")));
    BOOST_TEST(!entries.contains(text(big / "f2")));
    BOOST_TEST(entries.contains(text(big / "new 3")));
}

BOOST_AUTO_TEST_CASE(a_folder_no_longer_followed_is_forgotten_and_one_made_again_is_listed)
{
    const TemporaryFolder root;
    const fs::path folder = root.path / "again";
    touch(folder / "first");
    FolderListings listings;
    listings.follow({text(folder)});
    BOOST_REQUIRE(listedWith(listings, folder, text(folder / "first")));

    listings.follow({});
    BOOST_TEST(FakeDaemon::waitFor([&] { return listings.entriesOf(text(folder)).isEmpty(); }, LISTING_WAIT));

    // Gone and made again under the same name while followed.
    listings.follow({text(folder)});
    BOOST_REQUIRE(listedWith(listings, folder, text(folder / "first")));
    fs::remove_all(folder);
    touch(folder / "second");
    listings.follow({text(folder)});
    BOOST_TEST(listedWith(listings, folder, text(folder / "second")));
    BOOST_TEST(!listings.entriesOf(text(folder)).contains(text(folder / "first")));
}

BOOST_AUTO_TEST_SUITE_END()

} // namespace qv::test
