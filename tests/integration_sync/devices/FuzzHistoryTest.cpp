// The convergence fuzz's own judgement, on histories written by hand: which outcomes fail a run and
// which the sync model leaves open. A doubt hides a fault from every seed, so the rule that allows
// one is held here, apart from any daemon.
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>
#include <fmt/format.h>

#include "integration_sync/devices/FuzzHistory.h"

namespace qv::test {

namespace {

using namespace fuzz;

constexpr int ACTIVE = 100;

// Devices whose folders the test changes by hand, as the fuzz's operations change the real ones.
// A device takes in another's changes only when the test says so (`takeIn`), as a daemon would
// once the change came down.
class Story {
public:
    explicit Story(int devices) : m_folders(std::size_t(devices)) {}

    void write(int device, const std::string& path)
    {
        auto& op = begin(device, Kind::NewFile, path);
        op.text = fmt::format("op {} written on {}\n", op.index, char('a' + device));
        m_history.textOf[op.text] = m_history.texts.size();
        m_history.texts.push_back(Text{op.index, path, op.text, {}});
        m_folders[std::size_t(device)][path] = op.text;
    }

    void move(int device, const std::string& from, const std::string& to)
    {
        auto& op = begin(device, Kind::Rename, from);
        op.to = to;
        auto& folder = m_folders[std::size_t(device)];
        Tree moved;
        for (auto entry = folder.begin(); entry != folder.end();) {
            if (!covers(from, withoutSlash(entry->first))) {
                ++entry;
                continue;
            }
            const auto place = to + entry->first.substr(from.size());
            sight(op, entry->first, Seen::Moved, withoutSlash(place));
            moved[place] = entry->second;
            entry = folder.erase(entry);
        }
        folder.insert(moved.begin(), moved.end());
    }

    void remove(int device, const std::string& path)
    {
        auto& op = begin(device, Kind::DeleteFile, path);
        auto& folder = m_folders[std::size_t(device)];
        for (auto entry = folder.begin(); entry != folder.end();) {
            if (!covers(path, withoutSlash(entry->first))) {
                ++entry;
                continue;
            }
            sight(op, entry->first, Seen::Deleted, {});
            entry = folder.erase(entry);
        }
    }

    // `device` now holds what `from` holds: every change made there came down.
    void takeIn(int device, int from) { m_folders[std::size_t(device)] = m_folders[std::size_t(from)]; }

    // The checks, with the cloud holding each text at the places given (and nothing else), and every
    // device holding what its folder holds now.
    Findings judge(const std::map<std::string, std::string>& activeInCloud)
    {
        std::vector<CloudObject> cloud;
        for (const auto& [path, content] : activeInCloud) {
            CloudObject object;
            object.id = std::int64_t(cloud.size() + 1);
            object.path = path;
            object.state = ACTIVE;
            object.size = std::int64_t(content.size());
            cloud.push_back(object);
        }
        std::map<std::string, std::vector<std::string>> heldAt;
        for (std::size_t device = 0; device < m_folders.size(); ++device)
            for (const auto& [path, content] : m_folders[device])
                if (!isFolderPath(path))
                    heldAt[content].push_back(fmt::format("{}:{}", char('a' + device), path));
        Findings found;
        m_history.verifyTexts("after quiet", cloud, heldAt, found);
        return found;
    }

    const std::string& text(int op) const { return m_history.ops[std::size_t(op)].text; }

private:
    Op& begin(int device, Kind kind, const std::string& from)
    {
        Op op;
        op.index = int(m_history.ops.size());
        op.device = device;
        op.kind = kind;
        op.from = from;
        op.done = true;
        op.before = m_folders[std::size_t(device)];
        m_history.ops.push_back(op);
        return m_history.ops.back();
    }

    void sight(const Op& op, const std::string& path, Seen what, const std::string& to)
    {
        const auto text = m_history.textOf.find(m_folders[std::size_t(op.device)][path]);
        if (text != m_history.textOf.end())
            m_history.texts[text->second].sightings.push_back(Sighting{op.index, what, path, to});
    }

    History m_history;
    std::vector<Tree> m_folders;
};

bool names(const std::vector<std::string>& lines, const std::string& word)
{
    for (const auto& line : lines)
        if (line.rfind(word, 0) == 0)
            return true;
    return false;
}

struct Case {
    std::string what;
    // The story, and what the cloud holds active at its end.
    std::function<std::map<std::string, std::string>(Story&)> tell;
    // The finding it gives, and whether it fails the run (or is only a doubt).
    std::string finding;
    bool fails = true;
};

std::ostream& operator<<(std::ostream& out, const Case& row)
{
    return out << row.what;
}

const std::vector<Case> CASES = {
    {"a delete on a device that had taken in the other's rename and rename back: the text back fails",
     [](Story& story) {
         story.write(0, "Y/n.txt");
         story.takeIn(1, 0);
         story.move(1, "Y/n.txt", "Y/r1.txt");
         story.move(1, "Y/r1.txt", "Y/n.txt");
         story.takeIn(0, 1);
         story.remove(0, "Y/n.txt");
         story.takeIn(1, 0);
         return std::map<std::string, std::string>{{"Y/n.txt", story.text(0)}};
     },
     "BACK", true},
    {"a delete at the place the other device's rename put it, taken in first: the text back fails",
     [](Story& story) {
         story.write(0, "F/n.txt");
         story.takeIn(1, 0);
         story.move(1, "F", "G");
         story.takeIn(0, 1);
         story.remove(0, "G/n.txt");
         return std::map<std::string, std::string>{{"G/n.txt", story.text(0)}};
     },
     "BACK", true},
    {"a delete made before the other device's rename of its folder came down: a doubt",
     [](Story& story) {
         story.write(0, "F/n.txt");
         story.takeIn(1, 0);
         story.move(1, "F", "G");
         story.remove(0, "F/n.txt");
         return std::map<std::string, std::string>{{"G/n.txt", story.text(0)}};
     },
     "BACK", false},
    {"a rename made before the other device's delete came down: a doubt",
     [](Story& story) {
         story.write(0, "F/n.txt");
         story.takeIn(1, 0);
         story.remove(0, "F/n.txt");
         story.move(1, "F", "G");
         return std::map<std::string, std::string>{{"G/n.txt", story.text(0)}};
     },
     "BACK", false},
    {"a move undone by a device that had taken it in before it renamed the file: fails",
     [](Story& story) {
         story.write(0, "n.txt");
         story.takeIn(1, 0);
         story.move(0, "n.txt", "r1.txt");
         story.takeIn(1, 0);
         story.move(1, "r1.txt", "r2.txt");
         return std::map<std::string, std::string>{{"n.txt", story.text(0)}};
     },
     "MOVED BACK", true},
    {"a move undone while the other device renamed the file by its old name: a doubt",
     [](Story& story) {
         story.write(0, "n.txt");
         story.takeIn(1, 0);
         story.move(0, "n.txt", "r1.txt");
         story.move(1, "n.txt", "r2.txt");
         return std::map<std::string, std::string>{{"n.txt", story.text(0)}};
     },
     "MOVED BACK", false},
};

} // namespace

BOOST_AUTO_TEST_SUITE(sync_fuzz_oracle)

BOOST_DATA_TEST_CASE(a_doubt_needs_two_changes_made_at_once_in_fact, boost::unit_test::data::make(CASES), row)
{
    Story story(2);
    const auto found = story.judge(row.tell(story));
    const auto& expected = row.fails ? found.failures : found.doubts;
    const auto& other = row.fails ? found.doubts : found.failures;
    BOOST_TEST(names(expected, row.finding), listed(found.failures) << "doubts:\n" << listed(found.doubts));
    BOOST_TEST(!names(other, row.finding), listed(found.failures) << "doubts:\n" << listed(found.doubts));
}

// Nothing to find where every device holds the text at the place the last move put it.
BOOST_AUTO_TEST_CASE(a_history_that_converged_finds_nothing)
{
    Story story(2);
    story.write(0, "F/n.txt");
    story.takeIn(1, 0);
    story.move(1, "F", "G");
    story.takeIn(0, 1);
    const auto found = story.judge({{"G/n.txt", story.text(0)}});
    BOOST_TEST(found.failures.empty(), listed(found.failures));
    BOOST_TEST(found.doubts.empty(), listed(found.doubts));
}

BOOST_AUTO_TEST_SUITE_END()

} // namespace qv::test
