// Real daemons on one account run a seeded random sequence of what users do in a sync folder:
// files made, edited, renamed, moved between folders with and without a new name, deleted; folders
// made, renamed, moved and deleted; some at the same moment on related items of two devices, some
// in calm stretches where each change reaches the cloud before the next. Once every device has gone
// quiet, each device holds the others' folder and the cloud's active tree, the cloud holds no two
// active objects of one name in one folder, the last text written at each path that no later change
// covered is still there on every device, and a device started afterwards from the cloud holds the
// same folder too.
//
// The fixed seeds below run with the suite. More run by hand (bench/sync_fuzz.py), through the
// case `sync_convergence/seed_from_environment`, which runs only with these variables set: QV_FUZZ_SEED,
// QV_FUZZ_LENGTH (operations), QV_FUZZ_DEVICES (2 or 3), QV_FUZZ_CROWDED (0: calm stretches only),
// QV_FUZZ_MOVES (0: no moves between folders).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>
#include <fmt/format.h>

#include "common/ClientTestSupport.h"
#include "integration_sync/devices/SyncDaemons.h"

namespace qv::test {

namespace {

namespace fs = boost::filesystem;
using namespace std::chrono_literals;

// Every wait below only ends a hung run: the devices normally answer in seconds.
constexpr auto QUIET_WAIT = 8 * SYNC_WAIT;
// A calm step waits for its change to reach the cloud; a change made on a device that has not
// brought down the previous one yet can name paths the cloud no longer has, and goes on at the bound.
constexpr auto STEP_WAIT = 20s;
constexpr std::size_t MAX_FILES = 24;
constexpr std::size_t MAX_FOLDERS = 8;
constexpr std::size_t MAX_DEPTH = 3;
constexpr int MIN_STRETCH = 4;
constexpr int MAX_STRETCH = 8;
// Feed polls after the devices agreed at the end, without a change asked of the cloud, before they
// count as quiet. Between two stretches agreeing is enough.
constexpr int QUIET_POLLS_PER_DEVICE = 2;
constexpr std::size_t LOG_TAIL_LINES = 80;
// A comparison lists every device's folder and the cloud's whole tree: asked every few hundred
// milliseconds rather than as often as `eventually` asks, it leaves the emulator to the devices.
constexpr auto ASK_EVERY = 250ms;

// The condition holds within the limit, asked again every ASK_EVERY.
bool holdsWithin(const std::function<bool()>& condition, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition())
            return true;
        std::this_thread::sleep_for(ASK_EVERY);
    }
    return condition();
}

struct Plan {
    std::uint64_t seed;
    int length;
    int devices;
    // Stretches of changes made at once, pairs at the same moment on related items; otherwise calm
    // stretches only.
    bool crowded;
    bool moves;
};

std::string describe(const Plan& plan)
{
    return fmt::format("seed {} length {} devices {} {} {}", plan.seed, plan.length, plan.devices,
                       plan.crowded ? "crowded" : "calm", plan.moves ? "with moves" : "without moves");
}

std::ostream& operator<<(std::ostream& out, const Plan& plan)
{
    return out << describe(plan);
}

enum class Kind { NewFile, Edit, Rename, Move, MoveRenamed, DeleteFile, DeleteFolder, NewFolder };

const char* kindName(Kind kind)
{
    switch (kind) {
    case Kind::NewFile:
        return "new file";
    case Kind::Edit:
        return "edit";
    case Kind::Rename:
        return "rename";
    case Kind::Move:
        return "move";
    case Kind::MoveRenamed:
        return "move renamed";
    case Kind::DeleteFile:
        return "delete file";
    case Kind::DeleteFolder:
        return "delete folder";
    case Kind::NewFolder:
        return "new folder";
    }
    return "?";
}

struct Op {
    int index = 0;
    int device = 0;
    Kind kind = Kind::NewFile;
    // Relative paths, folders without their trailing "/".
    std::string from;
    std::string to;
    std::string text;
    int stretch = 0;
    // Made at the same moment as the operation before it, on a related item of another device.
    bool paired = false;
    bool done = false;
};

std::string describe(const Op& op)
{
    auto line = fmt::format("{:3} [{}] dev {} {}{} {}", op.index, op.stretch, char('a' + op.device),
                            op.paired ? "(paired) " : "", kindName(op.kind), op.from);
    if (!op.to.empty())
        line += " -> " + op.to;
    if (!op.text.empty())
        line += fmt::format(" ({} bytes)", op.text.size());
    return line + (op.done ? "" : " [not made: the item was gone]");
}

bool isFolderPath(const std::string& path)
{
    return !path.empty() && path.back() == '/';
}

std::string withoutSlash(const std::string& path)
{
    return isFolderPath(path) ? path.substr(0, path.size() - 1) : path;
}

std::string parentOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string join(const std::string& folder, const std::string& name)
{
    return folder.empty() ? name : folder + "/" + name;
}

// `above` is the path itself or a folder it lies in.
bool covers(const std::string& above, const std::string& path)
{
    return !above.empty() && (path == above || path.rfind(above + "/", 0) == 0);
}

std::size_t depthOf(const std::string& folder)
{
    return folder.empty() ? 0 : std::size_t(std::count(folder.begin(), folder.end(), '/')) + 1;
}

// One device's folder as the next operation sees it.
struct Local {
    std::vector<std::string> files;
    // The sync folder itself is "".
    std::vector<std::string> folders{""};
};

Local scan(const fs::path& root)
{
    Local local;
    for (const auto& [path, content] : folderTree(root)) {
        if (isFolderPath(path))
            local.folders.push_back(withoutSlash(path));
        else if (content != "?")
            local.files.push_back(path);
    }
    return local;
}

// Draws every choice from the seed alone: the same seed makes the same operations on the same folders.
class Dice {
public:
    explicit Dice(std::uint64_t seed) : m_engine(seed) {}
    std::size_t below(std::size_t count) { return count == 0 ? 0 : std::size_t(m_engine() % count); }
    bool chance(int percent) { return int(m_engine() % 100) < percent; }
    template <typename T> const T& pick(const std::vector<T>& items) { return items[below(items.size())]; }

private:
    std::mt19937_64 m_engine;
};

class Fuzz {
public:
    explicit Fuzz(const Plan& plan)
        : m_plan(plan), m_dice(plan.seed), m_email(newAccount(fmt::format("sync-fuzz-{}-{}", plan.seed, ::getpid())))
    {
        for (int device = 0; device < plan.devices; ++device)
            m_devices.push_back(std::make_unique<SyncDaemon>(deviceName(device), m_email, settings()));
        for (const auto& device : m_devices)
            BOOST_REQUIRE_MESSAGE(device->waitUntilSyncing(), device->log());
        m_root = syncRootId(m_email);
    }

    void run();
    void check();

private:
    static std::map<std::string, std::string> settings()
    {
        return {{"BackupRetryMinute", "1"}, {"FSCutoffInterval", "3"}, {"FSLogEvents", "yes"}};
    }
    std::string deviceName(int device) const
    {
        return fmt::format("fuzz{}-{}", m_plan.seed, char('a' + device));
    }
    fs::path at(int device, const std::string& path) const { return m_devices[device]->folder / path; }
    std::string textFor(int index, int device) const
    {
        // Each text has a length of its own: no edit looks like the copy it replaces.
        const auto head = fmt::format("seed {} op {} written on {} ", m_plan.seed, index, char('a' + device));
        return head + std::string(std::size_t(40 + index), '.') + "\n";
    }

    void stretch(bool crowded);
    // The operation `index` of the device; with `focus`, on the item at that path, in it or above
    // it; with `sameName`, a new file of that name.
    Op choose(int index, int device, const std::string& focus, const std::string& sameName);
    bool apply(Op& op);
    bool inCloud(const Op& op);
    void waitQuiet(const std::string& when, int pollsPerDevice);
    std::string agreement();
    std::vector<std::string> lostTexts();
    std::string report();

    Plan m_plan;
    Dice m_dice;
    std::string m_email;
    std::vector<std::unique_ptr<SyncDaemon>> m_devices;
    std::int64_t m_root = 0;
    std::vector<Op> m_ops;
    int m_stretches = 0;
};

void Fuzz::run()
{
    while (int(m_ops.size()) < m_plan.length) {
        // A crowded run still has calm stretches now and then.
        stretch(m_plan.crowded && m_dice.chance(70));
        const bool last = int(m_ops.size()) >= m_plan.length;
        waitQuiet(fmt::format("after stretch {}", m_stretches), last ? QUIET_POLLS_PER_DEVICE : 0);
    }
}

void Fuzz::stretch(bool crowded)
{
    const int stretchNo = ++m_stretches;
    const int count = std::min(MIN_STRETCH + int(m_dice.below(MAX_STRETCH - MIN_STRETCH + 1)),
                               m_plan.length - int(m_ops.size()));
    for (int made = 0; made < count;) {
        const int device = int(m_dice.below(std::size_t(m_plan.devices)));
        const bool pair = crowded && m_plan.devices > 1 && made + 1 < count && m_dice.chance(40);
        if (!pair) {
            auto op = choose(int(m_ops.size()), device, {}, {});
            op.stretch = stretchNo;
            apply(op);
            m_ops.push_back(op);
            ++made;
            if (!crowded && op.done)
                holdsWithin([&] { return inCloud(op); }, STEP_WAIT);
            continue;
        }
        // Two devices at the same moment, on one item both hold (or the folder it lies in).
        const int other = (device + 1 + int(m_dice.below(std::size_t(m_plan.devices - 1)))) % m_plan.devices;
        const auto mine = folderTree(m_devices[device]->folder);
        const auto theirs = folderTree(m_devices[other]->folder);
        std::vector<std::string> shared;
        for (const auto& [path, content] : mine)
            if (theirs.count(path) != 0)
                shared.push_back(withoutSlash(path));
        const auto focus = shared.empty() ? std::string() : m_dice.pick(shared);
        // Now and then both make a new file of one name in one folder.
        const auto sameName =
            m_dice.chance(15) ? fmt::format("same{}.txt", m_ops.size()) : std::string();
        auto first = choose(int(m_ops.size()), device, focus, sameName);
        const auto otherFocus = sameName.empty() && m_dice.chance(30) ? parentOf(focus) : focus;
        auto second = choose(int(m_ops.size()) + 1, other, otherFocus, sameName);
        first.stretch = second.stretch = stretchNo;
        second.paired = true;
        apply(first);
        apply(second);
        m_ops.push_back(first);
        m_ops.push_back(second);
        made += 2;
    }
}

Op Fuzz::choose(int index, int device, const std::string& focus, const std::string& sameName)
{
    Op op;
    op.index = index;
    op.device = device;
    const auto local = scan(m_devices[device]->folder);
    // With a focus, only what is related to it: the item, what lies in it, and the folders above it.
    const auto related = [&](const std::string& path) {
        return focus.empty() || covers(focus, path) || covers(path, focus) || path.empty();
    };
    std::vector<std::string> files;
    std::vector<std::string> folders;
    std::vector<std::string> movable;
    for (const auto& file : local.files)
        if (related(file))
            files.push_back(file);
    for (const auto& folder : local.folders)
        if (related(folder))
            folders.push_back(folder);
    for (const auto& folder : folders)
        if (!folder.empty())
            movable.push_back(folder);
    if (!sameName.empty()) {
        const bool inFocus = std::find(folders.begin(), folders.end(), focus) != folders.end();
        op.kind = Kind::NewFile;
        op.from = join(inFocus ? focus : parentOf(focus), sameName);
        op.text = textFor(op.index, device);
        return op;
    }
    std::vector<std::pair<Kind, int>> weights{{Kind::NewFile, local.files.size() < MAX_FILES ? 3 : 0},
                                              {Kind::Edit, files.empty() ? 0 : 4},
                                              {Kind::Rename, files.empty() && movable.empty() ? 0 : 2},
                                              {Kind::DeleteFile, files.empty() ? 0 : 1},
                                              {Kind::DeleteFolder, movable.empty() ? 0 : 1},
                                              {Kind::NewFolder, local.folders.size() < MAX_FOLDERS ? 2 : 0}};
    if (m_plan.moves && local.folders.size() > 1) {
        weights.push_back({Kind::Move, files.empty() && movable.empty() ? 0 : 2});
        weights.push_back({Kind::MoveRenamed, files.empty() && movable.empty() ? 0 : 1});
    }
    int total = 0;
    for (const auto& [kind, weight] : weights)
        total += weight;
    if (total == 0) {
        op.kind = Kind::NewFile;
        op.from = fmt::format("n{}.txt", op.index);
        op.text = textFor(op.index, device);
        return op;
    }
    int roll = int(m_dice.below(std::size_t(total)));
    for (const auto& [kind, weight] : weights) {
        if (roll < weight) {
            op.kind = kind;
            break;
        }
        roll -= weight;
    }
    // Either a file or a folder that is not the sync folder itself.
    const auto item = [&] {
        if (movable.empty() || (!files.empty() && m_dice.chance(65)))
            return m_dice.pick(files);
        return m_dice.pick(movable);
    };
    const auto isFile = [&](const std::string& path) {
        return std::find(files.begin(), files.end(), path) != files.end();
    };
    switch (op.kind) {
    case Kind::NewFile:
        op.from = join(m_dice.pick(folders), fmt::format("n{}.txt", op.index));
        op.text = textFor(op.index, device);
        break;
    case Kind::Edit:
        op.from = m_dice.pick(files);
        op.text = textFor(op.index, device);
        break;
    case Kind::Rename:
        op.from = item();
        op.to = join(parentOf(op.from), isFile(op.from) ? fmt::format("r{}.txt", op.index) : fmt::format("R{}", op.index));
        break;
    case Kind::Move:
    case Kind::MoveRenamed: {
        op.from = item();
        std::vector<std::string> targets;
        for (const auto& folder : local.folders)
            if (folder != parentOf(op.from) && !covers(op.from, folder) &&
                (isFile(op.from) || depthOf(folder) < MAX_DEPTH))
                targets.push_back(folder);
        if (targets.empty()) {
            op.kind = Kind::Rename;
            op.to = join(parentOf(op.from), isFile(op.from) ? fmt::format("r{}.txt", op.index) : fmt::format("R{}", op.index));
            break;
        }
        const auto target = m_dice.pick(targets);
        auto name = fs::path(op.from).filename().string();
        if (op.kind == Kind::MoveRenamed ||
            std::find(local.files.begin(), local.files.end(), join(target, name)) != local.files.end() ||
            std::find(local.folders.begin(), local.folders.end(), join(target, name)) != local.folders.end())
            name = isFile(op.from) ? fmt::format("m{}.txt", op.index) : fmt::format("M{}", op.index);
        op.to = join(target, name);
        break;
    }
    case Kind::DeleteFile:
        op.from = m_dice.pick(files);
        break;
    case Kind::DeleteFolder:
        op.from = m_dice.pick(movable);
        break;
    case Kind::NewFolder: {
        std::vector<std::string> parents;
        for (const auto& folder : folders)
            if (depthOf(folder) < MAX_DEPTH)
                parents.push_back(folder);
        op.from = join(parents.empty() ? std::string() : m_dice.pick(parents), fmt::format("d{}", op.index));
        break;
    }
    }
    return op;
}

bool Fuzz::apply(Op& op)
{
    const auto from = at(op.device, op.from);
    boost::system::error_code error;
    switch (op.kind) {
    case Kind::NewFile:
    case Kind::Edit:
        if (!fs::is_directory(from.parent_path()) || (op.kind == Kind::Edit && !fs::is_regular_file(from)))
            return false;
        writeFile(from, op.text);
        op.done = holds(from, op.text);
        break;
    case Kind::Rename:
    case Kind::Move:
    case Kind::MoveRenamed:
        if (fs::exists(at(op.device, op.to)))
            return false;
        fs::rename(from, at(op.device, op.to), error);
        op.done = !error;
        break;
    case Kind::DeleteFile:
    case Kind::DeleteFolder:
        if (!fs::exists(from))
            return false;
        fs::remove_all(from, error);
        op.done = !error;
        break;
    case Kind::NewFolder:
        op.done = fs::create_directory(from, error) && !error;
        break;
    }
    return op.done;
}

// The operation's change is in the cloud, as the device that made it names it.
bool Fuzz::inCloud(const Op& op)
{
    std::vector<std::string> duplicates;
    const auto cloud = activeCloudSizes(m_email, m_root, duplicates);
    const auto has = [&](const std::string& path) { return cloud.count(path) != 0 || cloud.count(path + "/") != 0; };
    switch (op.kind) {
    case Kind::NewFile:
    case Kind::Edit: {
        const auto found = cloud.find(op.from);
        return found != cloud.end() && found->second == std::int64_t(op.text.size());
    }
    case Kind::Rename:
    case Kind::Move:
    case Kind::MoveRenamed:
        return has(op.to) && !has(op.from);
    case Kind::DeleteFile:
    case Kind::DeleteFolder:
        return !has(op.from);
    case Kind::NewFolder:
        return has(op.from);
    }
    return false;
}

// Empty when every device holds the same folder as the others and as the cloud's active tree, and
// the cloud holds no two active objects of one name in one folder; what differs otherwise.
std::string Fuzz::agreement()
{
    std::vector<std::string> duplicates;
    const auto cloud = activeCloudSizes(m_email, m_root, duplicates);
    std::string differences;
    for (const auto& path : duplicates)
        differences += fmt::format("  cloud: two active objects at {}\n", path);
    const auto first = folderTree(m_devices.front()->folder);
    for (std::size_t device = 0; device < m_devices.size(); ++device) {
        const auto tree = device == 0 ? first : folderTree(m_devices[device]->folder);
        std::set<std::string> paths;
        for (const auto& [path, content] : tree)
            paths.insert(path);
        for (const auto& [path, size] : cloud)
            paths.insert(path);
        for (const auto& path : paths) {
            const auto local = tree.find(path);
            const auto remote = cloud.find(path);
            if (local == tree.end())
                differences += fmt::format("  {}: missing {} (cloud has it)\n", deviceName(int(device)), path);
            else if (remote == cloud.end())
                differences += fmt::format("  {}: holds {}, the cloud does not\n", deviceName(int(device)), path);
            else if (!isFolderPath(path) && std::int64_t(local->second.size()) != remote->second)
                differences += fmt::format("  {}: {} has {} bytes, the cloud {}\n", deviceName(int(device)), path,
                                           local->second.size(), remote->second);
            else if (device > 0 && first.count(path) != 0 && first.at(path) != local->second)
                differences += fmt::format("  {}: {} differs from {}'s\n", deviceName(int(device)), path,
                                           deviceName(0));
        }
    }
    return differences;
}

// A change of the account's files: a new object or version, a rename, a move, a state. Reports,
// log entries and device updates the daemons send on their own schedule are none.
bool isChange(const nlohmann::json& call)
{
    return call.at("method") != "GET" && call.at("path").get<std::string>().rfind("/files", 0) == 0;
}

// The devices agree, and stay so while each polls the feed again without asking the cloud for a change.
void Fuzz::waitQuiet(const std::string& when, int pollsPerDevice)
{
    const auto polls = [](std::int64_t since) {
        int count = 0;
        for (const auto& call : emulator().callsSince(since))
            count += call.at("method") == "GET" &&
                     call.at("path").get<std::string>().rfind("/devices/events/sync/latest/", 0) == 0;
        return count;
    };
    const auto changes = [](std::int64_t since) {
        std::string found;
        for (const auto& call : emulator().callsSince(since))
            if (isChange(call))
                found += fmt::format("  {} {} {}\n", call.at("method").get<std::string>(),
                                     call.at("path").get<std::string>(), call.value("json", nlohmann::json()).dump());
        return found;
    };
    const auto changed = [&](std::int64_t since) { return !changes(since).empty(); };
    const auto deadline = std::chrono::steady_clock::now() + QUIET_WAIT;
    std::int64_t since = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (!holdsWithin([&] { return agreement().empty(); }, left))
            break;
        since = emulator().lastSeq();
        const int wanted = pollsPerDevice * m_plan.devices;
        const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (wanted == 0 ||
            (holdsWithin([&] { return changed(since) || polls(since) >= wanted; }, rest) && !changed(since) &&
             agreement().empty()))
            return;
    }
    BOOST_FAIL("the devices never agreed " << when << ":\n"
                                           << agreement() << "changes asked of the cloud since they last agreed:\n"
                                           << (since > 0 ? changes(since) : std::string()) << report());
}

// The texts that must be on every device and are not: the last text written at a path that no
// later operation covered. A change made before it on another device in the same stretch may have
// moved the folder it lies in (then the text is looked for anywhere), or written the same path at
// the same time (then one of the two wins, the other stays a version in the cloud).
std::vector<std::string> Fuzz::lostTexts()
{
    std::vector<std::string> lost;
    std::vector<std::map<std::string, std::string>> trees;
    for (const auto& device : m_devices)
        trees.push_back(folderTree(device->folder));
    for (std::size_t i = 0; i < m_ops.size(); ++i) {
        const auto& write = m_ops[i];
        if (!write.done || (write.kind != Kind::NewFile && write.kind != Kind::Edit))
            continue;
        // Where the text may be: its path, and the path a move made before it in the same stretch
        // on another device gives it (the write follows the folder it was made in).
        std::vector<std::string> places{write.from};
        bool covered = false;
        bool moved = false;
        for (std::size_t before = 0; before < i && !covered; ++before) {
            const auto& op = m_ops[before];
            if (!op.done || op.stretch != write.stretch || op.device == write.device)
                continue;
            if ((op.kind == Kind::NewFile || op.kind == Kind::Edit) && op.from == write.from)
                covered = true;
            else if (!op.to.empty() && (covers(op.from, write.from) || covers(op.to, write.from)))
                moved = true;
            if (!op.to.empty() && covers(op.from, write.from))
                places.push_back(op.to + write.from.substr(op.from.size()));
        }
        for (std::size_t later = i + 1; later < m_ops.size() && !covered; ++later) {
            const auto& op = m_ops[later];
            for (const auto& place : places)
                covered = covered || (op.done && (covers(op.from, place) || covers(op.to, place)));
        }
        if (covered)
            continue;
        for (std::size_t device = 0; device < trees.size(); ++device) {
            const auto& tree = trees[device];
            const auto there = tree.find(write.from);
            bool found = there != tree.end() && there->second == write.text;
            for (auto it = tree.begin(); moved && !found && it != tree.end(); ++it)
                found = it->second == write.text;
            if (!found)
                lost.push_back(fmt::format("op {}'s text at {} on {}", write.index, write.from, deviceName(int(device))));
        }
    }
    return lost;
}

std::string Fuzz::report()
{
    std::string text = fmt::format("\n{}\nOperations ([stretch]):\n", describe(m_plan));
    for (const auto& op : m_ops)
        text += describe(op) + "\n";
    for (std::size_t device = 0; device < m_devices.size(); ++device) {
        text += fmt::format("--- {} holds:\n", deviceName(int(device)));
        for (const auto& [path, content] : folderTree(m_devices[device]->folder))
            text += fmt::format("  {} {}\n", path, isFolderPath(path) ? "" : fmt::format("({} bytes)", content.size()));
    }
    std::vector<std::string> duplicates;
    text += "--- the cloud holds:\n";
    for (const auto& [path, size] : activeCloudSizes(m_email, m_root, duplicates))
        text += fmt::format("  {} {}\n", path, size < 0 ? "" : fmt::format("({} bytes)", size));
    for (std::size_t device = 0; device < m_devices.size(); ++device)
        text += fmt::format("--- {}'s log ({}), its end:\n{}", deviceName(int(device)),
                            m_devices[device]->home.logFile().string(),
                            syncLogTail(m_devices[device]->home, LOG_TAIL_LINES));
    return text;
}

void Fuzz::check()
{
    const auto lost = lostTexts();
    std::string lostLines;
    for (const auto& line : lost)
        lostLines += "  " + line + "\n";
    BOOST_TEST(lost.empty(), "texts lost:\n" << lostLines << report());

    for (std::size_t device = 0; device < m_devices.size(); ++device) {
        BOOST_TEST_MESSAGE(fmt::format("{}: {} ERROR lines, {} of them 'Object movement error', {} report "
                                       "counter errors",
                                       deviceName(int(device)), m_devices[device]->home.logCount(" ERROR "),
                                       m_devices[device]->home.logCount("Object movement error"),
                                       m_devices[device]->home.logCount("Remaining report counter error")));
    }

    // A device that comes later takes the folder from the cloud alone.
    m_devices.push_back(std::make_unique<SyncDaemon>(deviceName(int(m_devices.size())), m_email, settings()));
    BOOST_REQUIRE_MESSAGE(m_devices.back()->waitUntilSyncing(), m_devices.back()->log());
    BOOST_TEST(holdsWithin([&] { return agreement().empty(); }, 2 * SYNC_WAIT),
               "the new device differs:\n" << agreement() << report());
}

std::string environment(const char* name, const std::string& fallback)
{
    const char* value = std::getenv(name);
    return value && *value ? std::string(value) : fallback;
}

const std::vector<Plan> CI_PLANS = {
    {11, 12, 3, true, true},
    {23, 8, 2, false, true},
};

} // namespace

BOOST_AUTO_TEST_SUITE(sync_convergence)

BOOST_DATA_TEST_CASE(seeded_changes_on_every_device_converge_with_nothing_lost, boost::unit_test::data::make(CI_PLANS),
                     plan)
{
    BOOST_TEST_MESSAGE(describe(plan));
    Fuzz fuzz(plan);
    fuzz.run();
    fuzz.check();
}

// Found by the fuzz: a folder moved before the file and the empty folder made in it went up. Their
// own events name the old path, and only a walk of the folder's new place sends them up.
BOOST_AUTO_TEST_CASE(a_folder_moved_before_its_new_file_went_up_takes_the_file_up)
{
    const auto email = newAccount(fmt::format("sync-moved-new-{}", ::getpid()));
    SyncDaemon a("moved-new-a", email, {{"FSLogEvents", "yes"}});
    BOOST_REQUIRE_MESSAGE(a.waitUntilSyncing(), a.log());
    const auto root = syncRootId(email);
    const auto cloudHas = [&](const std::string& path, std::int64_t size) {
        std::vector<std::string> duplicates;
        const auto cloud = activeCloudSizes(email, root, duplicates);
        const auto found = cloud.find(path);
        return found != cloud.end() && found->second == size;
    };
    fs::create_directory(a.folder / "d");
    BOOST_REQUIRE_MESSAGE(holdsWithin([&] { return cloudHas("d/", -1); }, SYNC_WAIT), a.log());
    const std::string text = "written just before its folder moved\n";
    writeFile(a.folder / "d" / "n.txt", text);
    fs::create_directory(a.folder / "d" / "e");
    fs::rename(a.folder / "d", a.folder / "R");
    BOOST_TEST(holdsWithin([&] { return cloudHas("R/n.txt", std::int64_t(text.size())) && cloudHas("R/e/", -1); },
                           SYNC_WAIT),
               a.log());
}

// Found by the fuzz: a folder moved into a folder made just before, watched already, whose own event
// is handled first. The walk of the new folder leaves the moved one to its move: the cloud's folder
// moves as itself, with what it holds, and nothing in it goes up again.
BOOST_AUTO_TEST_CASE(a_folder_moved_into_a_new_one_moves_in_the_cloud_as_itself)
{
    const auto email = newAccount(fmt::format("sync-moved-into-new-{}", ::getpid()));
    SyncDaemon a("moved-into-new-a", email, {{"FSLogEvents", "yes"}});
    BOOST_REQUIRE_MESSAGE(a.waitUntilSyncing(), a.log());
    const auto root = syncRootId(email);
    const auto cloud = [&] {
        std::vector<std::string> duplicates;
        return activeCloudSizes(email, root, duplicates);
    };
    const std::string text = "in the folder that moves\n";
    const auto size = std::int64_t(text.size());
    fs::create_directories(a.folder / "d" / "e");
    writeFile(a.folder / "d" / "f.txt", text);
    const std::map<std::string, std::int64_t> before{{"d/", -1}, {"d/e/", -1}, {"d/f.txt", size}};
    BOOST_REQUIRE_MESSAGE(holdsWithin([&] { return cloud() == before; }, SYNC_WAIT), a.log());
    const auto moved = syncChildId(email, root, "d");
    const auto since = emulator().lastSeq();

    fs::create_directory(a.folder / "P");
    BOOST_REQUIRE_MESSAGE(a.home.waitForLog("Added watcher for path " + (a.folder / "P").string()), a.log());
    fs::rename(a.folder / "d", a.folder / "P" / "d");
    const std::map<std::string, std::int64_t> after{{"P/", -1}, {"P/d/", -1}, {"P/d/e/", -1}, {"P/d/f.txt", size}};
    BOOST_TEST(holdsWithin([&] { return cloud() == after; }, SYNC_WAIT), a.log());
    BOOST_TEST(syncChildId(email, syncChildId(email, root, "P"), "d") == moved, a.log());
    BOOST_TEST(announced(since, "f.txt") == 0, a.log());
}

// Found by the fuzz: a device applies another device's folder rename while the cloud already holds
// a new file in the folder, whose own event comes after the rename's. The file comes down; it is
// neither taken for deleted here nor archived in the cloud.
BOOST_AUTO_TEST_CASE(a_folder_renamed_elsewhere_brings_down_what_was_written_into_it_since)
{
    const auto email = newAccount(fmt::format("sync-renamed-new-{}", ::getpid()));
    SyncDaemon a("renamed-new-a", email, {{"FSLogEvents", "yes"}});
    SyncDaemon b("renamed-new-b", email, {{"FSLogEvents", "yes"}});
    BOOST_REQUIRE_MESSAGE(a.waitUntilSyncing() && b.waitUntilSyncing(), a.log() + b.log());
    const auto root = syncRootId(email);
    fs::create_directory(a.folder / "d");
    BOOST_REQUIRE_MESSAGE(holdsWithin([&] { return fs::is_directory(b.folder / "d"); }, SYNC_WAIT), a.log() + b.log());
    // Stopped meanwhile, a finds both events at its next poll, the rename's first.
    a.stop();
    fs::rename(b.folder / "d", b.folder / "R");
    const std::string text = "written on b into the renamed folder\n";
    writeFile(b.folder / "R" / "x.txt", text);
    const auto cloudHasFile = [&] {
        std::vector<std::string> duplicates;
        const auto cloud = activeCloudSizes(email, root, duplicates);
        const auto found = cloud.find("R/x.txt");
        return found != cloud.end() && found->second == std::int64_t(text.size());
    };
    BOOST_REQUIRE_MESSAGE(holdsWithin(cloudHasFile, SYNC_WAIT), b.log());
    a.launch();
    BOOST_TEST(holdsWithin([&] { return holds(a.folder / "R" / "x.txt", text) && !fs::exists(a.folder / "d"); },
                           2 * SYNC_WAIT),
               a.log());
    BOOST_TEST(cloudHasFile(), a.log());
}

// Found by the fuzz: an edit renamed before its event settled. The edit's own event names a path
// that is gone, so only the rename's carries the new text up.
BOOST_AUTO_TEST_CASE(an_edit_renamed_before_it_went_up_goes_up_under_the_new_name)
{
    const auto email = newAccount(fmt::format("sync-edit-renamed-{}", ::getpid()));
    SyncDaemon a("edit-renamed-a", email, {{"FSLogEvents", "yes"}});
    SyncDaemon b("edit-renamed-b", email, {{"FSLogEvents", "yes"}});
    BOOST_REQUIRE_MESSAGE(a.waitUntilSyncing() && b.waitUntilSyncing(), a.log() + b.log());
    const std::string first = "first text\n";
    writeFile(a.folder / "x.txt", first);
    BOOST_REQUIRE_MESSAGE(holdsWithin([&] { return holds(b.folder / "x.txt", first); }, SYNC_WAIT), a.log() + b.log());
    const std::string edited = "edited on a, then renamed at once\n";
    writeFile(a.folder / "x.txt", edited);
    fs::rename(a.folder / "x.txt", a.folder / "y.txt");
    BOOST_TEST(holdsWithin([&] { return holds(b.folder / "y.txt", edited) && !fs::exists(b.folder / "x.txt"); },
                           SYNC_WAIT),
               a.log() + b.log());
    std::vector<std::string> duplicates;
    const auto cloud = activeCloudSizes(email, syncRootId(email), duplicates);
    BOOST_TEST((cloud == std::map<std::string, std::int64_t>{{"y.txt", std::int64_t(edited.size())}}), a.log());
}

// Found by the fuzz: a device renames a file just after applying another device's rename of it.
// The restorer's own rename is still waiting to settle as an event whose path is gone by then; the
// file stays one object in the cloud, under the last name, and nothing is archived.
BOOST_AUTO_TEST_CASE(a_rename_here_just_after_a_rename_from_elsewhere_keeps_the_file_one_object)
{
    const auto email = newAccount(fmt::format("sync-rename-twice-{}", ::getpid()));
    SyncDaemon a("rename-twice-a", email, {{"FSLogEvents", "yes"}});
    SyncDaemon b("rename-twice-b", email, {{"FSLogEvents", "yes"}});
    BOOST_REQUIRE_MESSAGE(a.waitUntilSyncing() && b.waitUntilSyncing(), a.log() + b.log());
    const auto root = syncRootId(email);
    const std::string text = "renamed on b, then on a\n";
    writeFile(b.folder / "n.txt", text);
    BOOST_REQUIRE_MESSAGE(holdsWithin([&] { return holds(a.folder / "n.txt", text); }, SYNC_WAIT), a.log() + b.log());
    const auto id = syncChildId(email, root, "n.txt");
    fs::rename(b.folder / "n.txt", b.folder / "r.txt");
    BOOST_REQUIRE_MESSAGE(holdsWithin([&] { return fs::exists(a.folder / "r.txt"); }, SYNC_WAIT), a.log() + b.log());
    fs::rename(a.folder / "r.txt", a.folder / "s.txt");
    BOOST_TEST(holdsWithin([&] { return syncChildId(email, root, "s.txt") != 0 && holds(b.folder / "s.txt", text); },
                           SYNC_WAIT),
               a.log() + b.log());
    BOOST_TEST(syncChildId(email, root, "s.txt") == id, a.log());
    BOOST_TEST(cloudTree(email, root).size() == 1u, archivingCalls(0) << a.log());
    BOOST_TEST((folderTree(b.folder) == std::map<std::string, std::string>{{"s.txt", text}}), b.log());
}

// Runs only with QV_FUZZ_SEED set: naming the suite (as the suite's part does) runs a disabled case.
struct FuzzSeedGiven {
    boost::test_tools::assertion_result operator()(boost::unit_test::test_unit_id) const
    {
        return !environment("QV_FUZZ_SEED", "").empty();
    }
};

BOOST_AUTO_TEST_CASE(seed_from_environment, *boost::unit_test::precondition(FuzzSeedGiven()))
{
    const Plan plan{std::stoull(environment("QV_FUZZ_SEED", "1")), std::stoi(environment("QV_FUZZ_LENGTH", "24")),
                    std::clamp(std::stoi(environment("QV_FUZZ_DEVICES", "3")), 1, 4),
                    environment("QV_FUZZ_CROWDED", "1") != "0", environment("QV_FUZZ_MOVES", "1") != "0"};
    BOOST_TEST_MESSAGE(describe(plan));
    Fuzz fuzz(plan);
    fuzz.run();
    fuzz.check();
}

BOOST_AUTO_TEST_SUITE_END()

} // namespace qv::test
