/*
 * Runs whole downloads against the emulator and checks the file on disk, the requests object
 * storage received and the cache files left over. A typical case stores an object, picks a fresh
 * target, runs the download and compares error text and bytes. Where requests count, the
 * emulator's sequence number is noted after the upload, so only the download's own calls are seen.
 * Faults are likewise set up after the object is stored. FORMS feeds the same recipes to the plain
 * round trip and to the one with a user's rights.
 */
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <map>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>
#include <fmt/format.h>

#include "integration_cloud/CloudSupport.h"
#include "integration_cloud/DownloadSupport.h"
#include "utils/FsIdentity.h"
#include "utils/Time.h"

using namespace qv;
using namespace qv::test;
namespace fs = boost::filesystem;

namespace {

// Anchored at the start, so a fault with this pattern leaves GET requests to other paths alone.
constexpr const char* STORAGE_PATHS = "^/qv-emulator-objects/";

struct FormRow {
    // Used as cloud name, as local name and in the scratch folder's name, so it has to be unique
    // among the rows.
    const char* name;
    rest::TokenMethod token;
    rest::CryptoMethod crypto;
    // Plain length, from which the tests also derive the seed. The row with 1,024,000 ends exactly
    // on a token boundary (2 x 512,000), and 0 covers the file without content.
    std::size_t size;
    bool text;
};

// Boost.Test prints the row of a data-driven case through this operator.
std::ostream& operator<<(std::ostream& out, const FormRow& row)
{
    return out << row.name;
}

// Sizes across token boundaries: one token of 512,000 plain bytes is one encrypted message.
const std::vector<FormRow> FORMS = {
    {"compressed-aes.txt", rest::TokenX500KCompressed, rest::CryptoQuovaBinKey, 1200000, true},
    {"compressed-aes.bin", rest::TokenX500KCompressed, rest::CryptoQuovaBinKey, 700001, false},
    {"tokens-3des.bin", rest::TokenX500K, rest::CryptoQVV3DESKey, 1024000, false},
    {"password-3des.bin", rest::TokenX500K, rest::CryptoUserBin3DESKey, 5000, false},
    {"plain-compressed.log", rest::TokenNoneCompressed, rest::CryptoNone, 300000, true},
    {"plain.bin", rest::TokenNone, rest::CryptoNone, 65537, false},
    {"empty.txt", rest::TokenNone, rest::CryptoNone, 0, false},
};

std::time_t isoSeconds(const std::string& text)
{
    return std::time_t(util::fromIsoString(text));
}

mode_t currentUmask()
{
    // The mask can be read only by setting it, so it is changed to 022 for a moment and put back
    // at once. It belongs to the whole process, not to a thread.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return mask;
}

// How often each name in a folder was opened while the watch lived.
class FolderOpens {
public:
    // Opens are recorded from construction on, so the object has to exist before the download it
    // observes. The non-blocking descriptor lets the later read return when no events are left
    // instead of waiting for more.
    explicit FolderOpens(const fs::path& folder) : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        BOOST_REQUIRE(m_fd >= 0);
        // The closes keep two opens in a row from being merged into one event.
        BOOST_REQUIRE(::inotify_add_watch(m_fd, folder.c_str(), IN_OPEN | IN_CLOSE) >= 0);
    }
    // A copy would close the same descriptor a second time.
    FolderOpens(const FolderOpens&) = delete;
    FolderOpens& operator=(const FolderOpens&) = delete;
    ~FolderOpens() { ::close(m_fd); }

    // The counts of the names whose ending is `ending`, in the order of their first open.
    std::vector<int> countsEndingWith(const std::string& ending)
    {
        // Room for 64 events with names of the greatest length, aligned because the events are
        // read in place as structs.
        alignas(inotify_event) char buffer[64 * (sizeof(inotify_event) + NAME_MAX + 1)];
        // Reads until the queue is empty, where read returns -1. Drained events are gone from the
        // kernel but stay counted in the members, so a second call with another ending still sees
        // them.
        for (ssize_t got; (got = ::read(m_fd, buffer, sizeof buffer)) > 0;)
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                // Events on the watched folder itself carry no name and are passed over, as are
                // the closes.
                if (event->len > 0 && (event->mask & IN_OPEN) != 0)
                    note(event->name);
                // Events vary in length: len is the size of the name field with its padding, so
                // the next event starts after the header plus len.
                at += ssize_t(sizeof(inotify_event) + event->len);
            }
        std::vector<int> counts;
        for (const auto& name : m_order)
            if (name.size() >= ending.size() && name.compare(name.size() - ending.size(), ending.size(), ending) == 0)
                counts.push_back(m_counts[name]);
        return counts;
    }

private:
    void note(const std::string& name)
    {
        // Only the first open of a name finds the count at 0, so each name enters the order once.
        if (m_counts[name]++ == 0)
            m_order.push_back(name);
    }

    int m_fd;
    std::map<std::string, int> m_counts;
    // Keeps the order of first opens, which the map, sorted by name, does not.
    std::vector<std::string> m_order;
};

// The daemon's own identity, taken on as a local user's would be.
util::FsIdentity ownIdentity()
{
    // Uses the effective ids, with the effective group as the only entry in the last list.
    return {::geteuid(), ::getegid(), {::getegid()}};
}

// Taking on an identity needs the rights to set groups (root outside a user namespace).
struct CanTakeIdentity {
    // Tries the switch itself instead of asking for uid 0, because root inside a user namespace
    // may lack the right. An exception counts as no, and Boost.Test then skips the case rather
    // than failing it.
    boost::test_tools::assertion_result operator()(boost::unit_test::test_unit_id) const
    {
        try {
            const util::FsIdentityScope scope(ownIdentity());
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }
};

} // namespace

BOOST_AUTO_TEST_SUITE(download)

// The payload passes go on with the descriptors that created the cache files: the decoded file is
// opened only when it is made, and the fetched one besides only by the fetch itself.
BOOST_AUTO_TEST_CASE(each_cache_file_is_opened_by_name_only_where_it_is_made_and_fetched)
{
    const std::string plain = sampleBytes(1100000, 21, true);
    const auto object = putCloudFile({"/opens", "counted.txt", plain});
    const auto target = freshFolder("opens") / "counted.txt";
    // The watch starts after the upload and needs the folder to exist already, or the constructor
    // stops the test.
    FolderOpens opens(scratchDir() / "tmp");

    const auto outcome = runDownload(object, target);

    BOOST_TEST(errorText(outcome.error) == "");
    // The inner parentheses make the comparison a single bool, so a failure does not print over a
    // megabyte of content.
    BOOST_TEST((readFile(target) == plain));
    // The fetch opens its file twice: once to empty it, once to write each pass.
    BOOST_TEST(opens.countsEndingWith(".dcache1") == (std::vector<int>{3}), boost::test_tools::per_element());
    // One open is the making of the file. The list having a single entry also shows that only one
    // file with this ending was opened.
    BOOST_TEST(opens.countsEndingWith(".dcache2") == (std::vector<int>{1}), boost::test_tools::per_element());
    BOOST_TEST(cacheFilesLeft() == 0);
}

// Placed with the rights of a local user, the decoded file is copied beside its name from its
// start, although the decode pass left its descriptor at its end.
BOOST_TEST_DECORATOR(*boost::unit_test::precondition(CanTakeIdentity()))
BOOST_DATA_TEST_CASE(a_file_placed_with_a_users_rights_is_copied_whole, FORMS, row)
{
    // The seed is one above that of the round trip below, so the same row gets different content
    // here.
    const std::string plain = sampleBytes(row.size, unsigned(row.size) + 1, row.text);
    const auto object = putCloudFile({"/as-user", row.name, plain, row.token, row.crypto, "2024-05-06T07:08:09Z"});
    const auto target = freshFolder(std::string("as-user-") + row.name) / row.name;

    const auto outcome = runDownload(object, target, [](Downloader& downloader) {
        // Set through the prepare hook, which runs after the Downloader is created and before the
        // download begins.
        downloader.setFileIdentity(ownIdentity());
    });

    BOOST_TEST(errorText(outcome.error) == "");
    // Checked apart from the content because a failure prints both lengths, which tells a copy cut
    // short from one with wrong bytes.
    BOOST_TEST(readFile(target).size() == plain.size());
    BOOST_TEST((readFile(target) == plain));
    // The cloud's time has to survive the copying too, not just a direct placement.
    BOOST_TEST(fs::last_write_time(target) == isoSeconds("2024-05-06T07:08:09Z"));
    BOOST_TEST(cacheFilesLeft() == 0);
}

BOOST_DATA_TEST_CASE(stored_forms_come_back_byte_identical_with_time_and_mode, FORMS, row)
{
    const std::string plain = sampleBytes(row.size, unsigned(row.size), row.text);
    const auto object = putCloudFile({"/forms", row.name, plain, row.token, row.crypto, "2024-02-03T04:05:06Z"});
    const auto target = freshFolder(std::string("forms-") + row.name) / row.name;
    const auto since = emulator().lastSeq();

    const auto outcome = runDownload(object, target);

    BOOST_TEST(errorText(outcome.error) == "");
    BOOST_TEST(outcome.object.getLocalPath() == target);
    BOOST_TEST((readFile(target) == plain));
    BOOST_TEST(fs::last_write_time(target) == isoSeconds("2024-02-03T04:05:06Z"));
    struct stat status {};
    BOOST_REQUIRE(::stat(target.c_str(), &status) == 0);
    // The mask 07777 takes in the set-id and sticky bits, so these must be clear. The expected
    // mode follows the process: a umask of 022 gives 0644, one of 077 gives 0600.
    BOOST_TEST((status.st_mode & 07777) == (0644 & ~currentUmask()));
    // An empty file needs nothing from object storage.
    BOOST_TEST(storageGetsSince(since) == (row.size == 0 ? 0u : 1u));
    BOOST_TEST(cacheFilesLeft() == 0);
}

BOOST_AUTO_TEST_CASE(a_file_given_a_folder_goes_into_it_under_its_own_name)
{
    const std::string plain = sampleBytes(4000, 7, true);
    const auto object = putCloudFile({"/by-id", "named.txt", plain});
    QFSObject byId;
    // Only the id is set, so the name and cloud path in the outcome must have been looked up
    // during the run.
    byId.setId(object.getId());
    const auto folder = freshFolder("by-id");

    // The local path is an existing folder here, and the file's own cloud name is added to it.
    const auto outcome = runDownload(byId, folder);

    BOOST_TEST(errorText(outcome.error) == "");
    BOOST_TEST(outcome.object.getTrunkPath() == "/by-id/named.txt");
    BOOST_TEST((readFile(folder / "named.txt") == plain));
}

// The REST calls and object-storage reads of files fetched one after another share connections.
BOOST_AUTO_TEST_CASE(files_fetched_one_after_another_reuse_connections)
{
    constexpr unsigned FILES = 4;
    std::vector<QFSObject> objects;
    for (unsigned i = 0; i < FILES; ++i)
        objects.push_back(putCloudFile({"/reuse", fmt::format("file-{}.txt", i), sampleBytes(20000, i, true)}));
    // Counted after all uploads, so that connections opened by the setup stay out of the
    // difference.
    const auto before = emulator().acceptedConnections();
    for (unsigned i = 0; i < FILES; ++i) {
        const auto outcome = runDownload(objects[i], freshFolder(fmt::format("reuse-{}", i)));
        BOOST_TEST(errorText(outcome.error) == "");
    }
    // The second count's own connection is the one more; the downloads open at most one.
    BOOST_TEST(emulator().acceptedConnections() - before - 1 <= 1);
}

BOOST_AUTO_TEST_CASE(a_dropped_connection_resumes_with_range)
{
    // Random bytes stored without compression keep the object well above 300,000 bytes, so the cut
    // falls inside it.
    const std::string plain = sampleBytes(900000, 11, false);
    const auto object = putCloudFile({"/drop", "resumed.bin", plain, rest::TokenX500K, rest::CryptoQuovaBinKey});
    const auto target = freshFolder("drop") / "resumed.bin";
    emulator().control("POST", "/faults", {{"method", "GET"}, {"pathRegex", STORAGE_PATHS}, {"dropAfter", 300000}});
    const auto since = emulator().lastSeq();

    const auto outcome = runDownload(object, target);

    BOOST_TEST(errorText(outcome.error) == "");
    BOOST_TEST((readFile(target) == plain));
    std::vector<std::string> ranges;
    for (const auto& call : emulator().callsSince(since))
        if (call["path"].get<std::string>().rfind("/qv-emulator-objects/", 0) == 0)
            ranges.push_back(call["headers"].value("Range", ""));
    // The first request has no Range header; the second starts at 300,000, the first byte not yet
    // received, as bytes 0 to 299,999 had arrived. Two entries also show that the fault struck
    // once: some 600,000 bytes were still to come, so another cut would have added a third
    // request.
    BOOST_TEST(ranges == (std::vector<std::string>{"", "bytes=300000-"}), boost::test_tools::per_element());
}

// The methods are passed as plain ints and cast back when the object is stored.
BOOST_DATA_TEST_CASE(a_corrupted_byte_ends_with_crc_error_and_no_file,
                     boost::unit_test::data::make(std::vector<int>{rest::CryptoNone, rest::CryptoQuovaBinKey}), crypto)
{
    const std::string plain = sampleBytes(600000, 13, false);
    const auto token = crypto == rest::CryptoNone ? rest::TokenNone : rest::TokenX500K;
    const auto object = putCloudFile({"/corrupt", fmt::format("bad{}.bin", crypto), plain, token,
                                      rest::CryptoMethod(crypto)});
    const auto target = freshFolder(fmt::format("corrupt{}", crypto)) / "bad.bin";
    // A single damaged byte near the start has to be noticed in the unencrypted object as well as
    // in the encrypted one, with the same message for both.
    emulator().control("POST", "/faults", {{"method", "GET"}, {"pathRegex", STORAGE_PATHS}, {"corruptAt", 1000}});

    const auto outcome = runDownload(object, target);

    BOOST_TEST(errorText(outcome.error).find("File decryption break due: CRC does not match") != std::string::npos,
               errorText(outcome.error));
    BOOST_TEST(!fs::exists(target));
    // Stricter than the check before it: no partial file may remain under another name beside the
    // target either.
    BOOST_TEST(fs::is_empty(target.parent_path()));
    BOOST_TEST(cacheFilesLeft() == 0);
}

BOOST_AUTO_TEST_CASE(a_frozen_object_is_postponed_with_the_delay_given)
{
    const auto object = putCloudFile({"/frozen", "cold.bin", sampleBytes(2000, 17, false)});
    emulator().control("POST", fmt::format("/objects/{}/freeze", object.getId()), {{"delay", 7}});
    const auto target = freshFolder("frozen") / "cold.bin";

    const auto outcome = runDownload(object, target);

    BOOST_TEST(errorText(outcome.error) == "Glacier frozen file");
    BOOST_TEST(outcome.info.frozen);
    // Required rather than tested, because the next check dereferences the delay.
    BOOST_REQUIRE(outcome.info.delay.has_value());
    // The emulator was given 7 minutes and the delay counts microseconds, so 420,000,000 is
    // expected.
    BOOST_TEST(outcome.info.delay->count() == std::chrono::microseconds(std::chrono::minutes(7)).count());
    BOOST_TEST(!fs::exists(target));
    // The frozen state is kept in the emulator, so it is lifted again once the checks are done.
    emulator().control("POST", fmt::format("/objects/{}/freeze", object.getId()), {{"frozen", false}});
}

BOOST_AUTO_TEST_CASE(keep_original_writes_a_numbered_name_beside_an_existing_file)
{
    const std::string plain = sampleBytes(3000, 19, true);
    const auto object = putCloudFile({"/keep", "report.txt", plain});
    const auto folder = freshFolder("keep");
    util::stringTofile("mine", folder / "report.txt");

    // No option is set, so this run shows the default: the local file stays and the download takes
    // the next free number.
    const auto kept = runDownload(object, folder / "report.txt");

    BOOST_TEST(errorText(kept.error) == "");
    BOOST_TEST(readFile(folder / "report.txt") == "mine");
    BOOST_TEST((readFile(folder / "report(1).txt") == plain));
    // The object returned names the file really written, not the path asked for.
    BOOST_TEST(kept.object.getLocalPath() == folder / "report(1).txt");

    const auto overwritten =
        runDownload(object, folder / "report.txt", [](Downloader& d) { d.setKeepOriginalDefault(false); });
    BOOST_TEST(errorText(overwritten.error) == "");
    BOOST_TEST((readFile(folder / "report.txt") == plain));
    // With report(1).txt already there, a run that kept the original would have written
    // report(2).txt, so its absence confirms the overwrite.
    BOOST_TEST(!fs::exists(folder / "report(2).txt"));
}

BOOST_AUTO_TEST_CASE(too_little_space_is_refused_before_any_byte)
{
    CloudFileSpec spec{"/space", "huge.bin", sampleBytes(1000, 23, false)};
    // Announces 2^60 bytes, about 1.15 x 10^18, while only 1,000 are stored, so the refusal can
    // come only from the announced size. The cast comes first because shifting a 32-bit int by 60
    // is undefined.
    spec.announcedSize = std::uint64_t(1) << 60;
    const auto object = putCloudFile(spec);
    const auto target = freshFolder("space") / "huge.bin";
    const auto since = emulator().lastSeq();

    const auto outcome = runDownload(object, target);

    BOOST_TEST(errorText(outcome.error).find("Insufficient space left on") != std::string::npos,
               errorText(outcome.error));
    BOOST_TEST(storageGetsSince(since) == 0u);
    BOOST_TEST(!fs::exists(target));
}

// Token method 1 names no stored form: refused before any byte, even for content stored plain.
BOOST_AUTO_TEST_CASE(a_plain_object_of_token_method_one_is_refused)
{
    const auto object = putCloudFile(
        {"/forms", "unknown-token.bin", sampleBytes(5000, 29, false), rest::TokenUnknown, rest::CryptoNone,
         "2024-02-03T04:05:06Z"});
    const auto target = freshFolder("unknown-token") / "unknown-token.bin";
    const auto since = emulator().lastSeq();

    const auto outcome = runDownload(object, target);

    BOOST_TEST(errorText(outcome.error).find("Unsupported TokenMethod 1") != std::string::npos,
               errorText(outcome.error));
    // No read reached object storage, so the refusal rests on the metadata alone.
    BOOST_TEST(storageGetsSince(since) == 0u);
    BOOST_TEST(!fs::exists(target));
}

BOOST_AUTO_TEST_CASE(refused_object_storage_read_is_not_tried_again)
{
    const auto object = putCloudFile({"/denied", "no.bin", sampleBytes(1000, 29, false)});
    const auto target = freshFolder("denied") / "no.bin";
    // Five refusals are prepared so that repeated reads would be refused too and show up in the
    // request count, instead of succeeding on the second try.
    emulator().control("POST", "/objectstore/faults", {{"code", "AccessDenied"}, {"operation", "get"}, {"count", 5}});
    const auto since = emulator().lastSeq();

    const auto outcome = runDownload(object, target);

    BOOST_TEST(errorText(outcome.error).find("Metadata error while access to s3 object: AccessDenied") !=
                   std::string::npos,
               errorText(outcome.error));
    // Exactly one read: the refusal was met, and no retry followed.
    BOOST_TEST(storageGetsSince(since) == 1u);
    BOOST_TEST(!fs::exists(target));
    // The single read leaves prepared refusals unused; cleared here, they cannot strike the reads
    // of another test.
    emulator().control("DELETE", "/objectstore/faults");
}

BOOST_AUTO_TEST_SUITE_END()
