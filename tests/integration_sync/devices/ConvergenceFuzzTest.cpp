// Real daemons on one account run a seeded random sequence of what users do in a sync folder, with
// no wait for the devices to agree until the end: files made, edited, renamed, moved between folders
// with and without a new name, deleted; folders made, renamed, moved and deleted; some at the same
// moment on related items of two devices, some in calm stretches where each change reaches the cloud
// before the next. Beside plain edits, what users do without thinking: saves that keep an older
// modification time (`cp -p` of an older file, `mv` in from outside the folder, `touch -d` into the
// past after writing), a file and a folder of one name made on two devices, a device stopped in the
// middle (its folder changed while it is down) and started again, and a continuous backup job with
// pending changes beside the sync folder, whose settling holds the sync folder's events.
//
// Every text written is unique, of a length of its own, and remembered, with where the fuzz saw it
// moved, deleted or written over. Once the devices are quiet, and again after every device was
// restarted, the run checks:
// - every text is the active file in the cloud and on every device, or a version or a deleted item
//   in the cloud (only a text written over or deleted on its own device before it reached the cloud
//   may be nowhere);
// - a text is active only at a place an operation put it, at one place only, never again at a place
//   it was moved away from, and never again once a device deleted it;
// - an operation that no other one touched (its item, the folders above it, what it put in place)
//   has its effect: the text, the folder, the moved item at its new place, nothing where a delete was;
// - nothing that went up after a folder's delete lies active below that folder, which is not active
//   (what the delete covered stays there, restorable with the folder), no cloud folder holds two active
//   objects of one name, no two mirror rows of a device name one local path, and every device holds
//   the cloud's active tree.
// A device started afterwards from the cloud holds the same folder too. An outcome the sync model
// leaves open is reported as doubtful and does not fail the run: only where two devices changed one
// item at once in fact, one of them before the other's change had reached it (FuzzHistory.h).
//
// The fixed seeds below run with the suite. More run by hand (bench/sync_fuzz.py), through the case
// `sync_convergence/seed_from_environment`, which runs only with QV_FUZZ_SEED set; QV_FUZZ_LENGTH
// (operations), QV_FUZZ_DEVICES (2 to 4), QV_FUZZ_CROWDED (with QV_FUZZ_CALM_SHARE, the percent of
// calm stretches in a crowded run), QV_FUZZ_MOVES, QV_FUZZ_HABITS (older times,
// a file and a folder of one name), QV_FUZZ_RESTARTS and QV_FUZZ_BACKUP (0 leaves each out) shape it;
// QV_FUZZ_SCRIPT names a file of operations to make instead of drawn ones, one a line as a failure
// lists them, "quiet" waiting for the devices to agree.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>
#include <fmt/format.h>

#include "common/ClientTestSupport.h"
#include "integration_sync/devices/FuzzHistory.h"
#include "integration_sync/devices/SyncDaemons.h"

namespace qv::test {

namespace {

namespace fs = boost::filesystem;
using namespace fuzz;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Every wait below only ends a hung run: the devices normally answer in seconds.
constexpr auto SETTLE_LIMIT = 8 * SYNC_WAIT;
// A calm step waits for its change to reach the cloud; a change made on a device that has not
// brought down the previous one yet can name paths the cloud no longer has, and goes on at the bound.
constexpr auto STEP_WAIT = 20s;
constexpr std::size_t MAX_FILES = 30;
constexpr std::size_t MAX_FOLDERS = 10;
constexpr std::size_t MAX_DEPTH = 3;
constexpr int MIN_STRETCH = 4;
constexpr int MAX_STRETCH = 12;
// A user's pause between two changes of a crowded stretch, at most: what the devices do meanwhile
// is part of what the run explores, nothing waits on it.
constexpr int MAX_PAUSE_MS = 1500;
// Feed polls without a change asked of the cloud, per running device: after the first count the
// devices are quiet when they agree; a difference that outlasts the second is a lasting one.
constexpr int QUIET_POLLS_PER_DEVICE = 2;
constexpr int STUCK_POLLS_PER_DEVICE = 4;
// The comparisons list every device's folder and the cloud's whole tree: asked once a second, they
// leave the emulator to the devices.
constexpr auto ASK_EVERY = 1s;
constexpr auto CALM_ASK_EVERY = 250ms;
constexpr std::size_t LOG_TAIL_LINES = 60;
constexpr std::size_t CHANGES_SHOWN = 30;
constexpr std::size_t CHANGE_SHOWN = 240;
// A device stopped in the middle stays down for a few operations of the run, at most this many.
constexpr int MAX_DOWN_OPS = 10;
// After the first restart, the chance (percent) before each operation that another one begins.
constexpr int RESTART_CHANCE = 2;
// Pending changes of the backup job beside the sync folder: this many files, one of them written
// before an operation with this chance (percent).
constexpr int BESIDE_FILES = 4;
constexpr int BESIDE_CHANCE = 30;
// How far into the past the saves that keep an older time go, in seconds.
constexpr int TOUCH_PAST_MAX = 2 * 3600;
constexpr int OLDER_COPY_MIN = 600;
constexpr int OLDER_COPY_MAX = 3 * 86400;
constexpr int MOVE_IN_MIN = 3600;
constexpr int MOVE_IN_MAX = 30 * 86400;

// The condition holds within the limit, asked again every `every`.
bool holdsWithin(const std::function<bool()>& condition, std::chrono::milliseconds limit,
                 std::chrono::milliseconds every = CALM_ASK_EVERY)
{
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (condition())
            return true;
        std::this_thread::sleep_for(every);
    }
    return condition();
}

struct Plan {
    std::uint64_t seed = 0;
    int length = 24;
    int devices = 3;
    // How many of the stretches (percent) are calm, each change reaching the cloud before the next;
    // the others are crowded: changes made at once, pairs at the same moment on related items.
    int calmShare = 30;
    bool moves = true;
    // Saves that keep an older modification time, and a file and a folder of one name made on two
    // devices at once.
    bool habits = false;
    // A device stopped in the middle and started again a few operations later.
    bool restarts = false;
    // The first device runs a continuous backup job with pending changes beside its sync folder.
    bool backupBeside = false;
};

std::string describe(const Plan& plan)
{
    const auto pace = plan.calmShare >= 100 ? std::string("calm")
                      : plan.calmShare <= 0 ? std::string("crowded")
                                            : fmt::format("crowded ({} % calm)", plan.calmShare);
    std::string text = fmt::format("seed {} length {} devices {} {} {}", plan.seed, plan.length, plan.devices, pace,
                                   plan.moves ? "with moves" : "without moves");
    if (plan.habits)
        text += ", older times and a file against a folder";
    if (plan.restarts)
        text += ", restarts";
    if (plan.backupBeside)
        text += ", a backup job beside";
    return text;
}

std::ostream& operator<<(std::ostream& out, const Plan& plan)
{
    return out << describe(plan);
}

Op restartOf(int device, Kind kind)
{
    Op op;
    op.device = device;
    op.kind = kind;
    return op;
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
    int between(int low, int high) { return low + int(below(std::size_t(high - low + 1))); }
    bool chance(int percent) { return int(m_engine() % 100) < percent; }
    template <typename T> const T& pick(const std::vector<T>& items) { return items[below(items.size())]; }

private:
    std::mt19937_64 m_engine;
};

// A change of the account's files: a new object or version, a rename, a move, a state. Reports,
// log entries and device updates the daemons send on their own schedule are none.
bool isChange(const nlohmann::json& call)
{
    return call.at("method") != "GET" && call.at("path").get<std::string>().rfind("/files", 0) == 0;
}

bool isPoll(const nlohmann::json& call)
{
    return call.at("method") == "GET" && call.at("path").get<std::string>().rfind("/devices/events/sync/latest/", 0) == 0;
}

// The emulator's processor time so far, in seconds, read from its process: the devices' and the
// run's requests are all it serves.
double emulatorSeconds()
{
    const auto worker = emulator().control("GET", "/info").value("worker", 0);
    std::ifstream in(fmt::format("/proc/{}/stat", worker));
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::vector<std::string> values;
    for (std::string field; fields >> field && values.size() < 13;)
        values.push_back(field);
    // After the state, the twelfth and thirteenth fields are its user and system time in ticks.
    if (values.size() < 13)
        return 0;
    return double(std::stoll(values[11]) + std::stoll(values[12])) / double(::sysconf(_SC_CLK_TCK));
}

class Fuzz {
public:
    // A script line without an operation is a "quiet" line: the run waits for the devices to agree.
    using Script = std::vector<std::optional<Op>>;

    Fuzz(const Plan& plan, Script script);

    void run();
    // Quiet, the checks, every device restarted, the checks again, and a device that comes later.
    // What failed, with the run's operations and the devices' logs; empty when nothing did.
    std::string finish();

private:
    std::map<std::string, std::string> settings(int device) const;
    std::string deviceName(int device) const { return fmt::format("fuzz{}-{}", m_plan.seed, char('a' + device)); }
    fs::path at(int device, const std::string& path) const { return m_devices[device]->folder / path; }
    fs::path outside(int device) const { return m_devices[device]->folder.parent_path() / "Outside"; }
    fs::path beside(int device) const { return m_devices[device]->folder.parent_path() / "Beside"; }
    std::string textFor(int index, int device) const
    {
        // Each text has a length of its own: its size names it in the cloud, where the content is
        // encrypted, and no edit looks like the copy it replaces.
        const auto head = fmt::format("seed {} op {} written on {} ", m_plan.seed, index, char('a' + device));
        return head + std::string(std::size_t(40 + index), '.') + "\n";
    }

    void replay();
    void stretch(bool crowded);
    // Before each operation: a stopped device starts again once its time is up, or one stops.
    void restartStep();
    // With the backup job beside, now and then (always: every time) a change it has to settle.
    void busyBeside(bool always = false);
    // The operation `index` of the device; with `focus`, on the item at that path, in it or above
    // it; with `sameName`, a new file of that name; with `clash`, a file or a folder of that name.
    Op choose(int index, int device, const std::string& focus, const std::string& sameName);
    void make(Op op);
    bool apply(Op& op);
    // The texts the operation moves, deletes or writes over, as the device holds them now.
    std::vector<std::pair<std::size_t, Sighting>> sight(const Op& op);
    bool inCloud(const Op& op);

    std::vector<nlohmann::json> newCalls();
    std::string settle(const std::string& when);
    void note(const std::string& what);
    std::string agreement();
    void restartAll(Findings& found);
    void verify(const std::string& phase, const std::string& differences, Findings& found);
    // Where each device holds each text, handed to the history's checks.
    void verifyTexts(const std::string& phase, const std::vector<CloudObject>& cloud, Findings& found);
    void belowArchived(const std::string& phase, const CloudObject& object, Findings& found) const;
    std::string report();

    Plan m_plan;
    Script m_script;
    Dice m_dice;
    std::string m_email;
    std::vector<std::unique_ptr<SyncDaemon>> m_devices;
    std::int64_t m_root = 0;
    History m_history;
    int m_made = 0;
    int m_stretches = 0;
    std::int64_t m_seq = 0;
    int m_firstRestart = -1;
    bool m_restarted = false;
    int m_down = -1;
    int m_downFor = 0;
    double m_emulatorStart = 0;
    Clock::time_point m_start = Clock::now();
};

Fuzz::Fuzz(const Plan& plan, Script script)
    : m_plan(plan), m_script(std::move(script)), m_dice(plan.seed),
      m_email(newAccount(fmt::format("sync-fuzz-{}-{}", plan.seed, ::getpid())))
{
    m_emulatorStart = emulatorSeconds();
    for (int device = 0; device < plan.devices; ++device) {
        m_devices.push_back(std::make_unique<SyncDaemon>(deviceName(device), m_email, settings(device), false));
        fs::create_directories(outside(device));
        if (device == 0 && plan.backupBeside) {
            fs::create_directories(beside(device));
            writeFile(beside(device) / "kept.txt", "backed up beside the sync folder\n");
            m_devices.back()->home.writeSettings(
                {{"SyncDir", m_devices.back()->folder.string()}, {"DefaultJobDirs", beside(device).string()}});
        }
        m_devices.back()->launch();
    }
    for (const auto& device : m_devices)
        BOOST_REQUIRE_MESSAGE(device->waitUntilSyncing(), device->log());
    m_root = syncRootId(m_email);
    m_firstRestart = plan.restarts ? plan.length / 3 + int(m_dice.below(std::size_t(plan.length / 3 + 1))) : -1;
}

std::map<std::string, std::string> Fuzz::settings(int device) const
{
    // Every line of every run kept in one file, for a failure's reader.
    std::map<std::string, std::string> all{{"BackupRetryMinute", "1"}, {"FSCutoffInterval", "3"},
                                           {"FSLogEvents", "yes"},     {"LogRotate", "no"},
                                           {"MaxLogSize", "100000"}};
    if (device == 0 && m_plan.backupBeside) {
        // The backup job's own settling time: its pending events sit in the event store beside the
        // sync folder's for the default 30 s.
        all["FSCutoffInterval"] = "";
        all["DefaultJobDirsEnabled"] = "yes";
        all["DefaultJobSchedule"] = "Continuous";
        all["DefaultJobNames"] = "Beside";
    }
    return all;
}

void Fuzz::run()
{
    if (!m_script.empty())
        return replay();
    while (m_made < m_plan.length) {
        stretch(m_plan.calmShare < 100 && m_dice.chance(100 - m_plan.calmShare));
    }
    if (m_down >= 0) {
        make(restartOf(m_down, Kind::Start));
        m_down = -1;
    }
}

void Fuzz::replay()
{
    for (auto line : m_script) {
        if (!line) {
            BOOST_TEST_MESSAGE("quiet: " << settle("at a quiet line of the script"));
            continue;
        }
        auto op = *line;
        BOOST_REQUIRE_MESSAGE(op.device < m_plan.devices, describe(op) << ": no such device");
        busyBeside(true);
        op.index = int(m_history.ops.size());
        op.stretch = 0;
        if (isWrite(op.kind))
            op.text = textFor(op.index, op.device);
        if (op.kind == Kind::OlderCopy || op.kind == Kind::TouchPast || op.kind == Kind::MoveIn)
            op.olderBy = op.kind == Kind::TouchPast ? m_dice.between(1, TOUCH_PAST_MAX)
                         : op.kind == Kind::OlderCopy ? m_dice.between(OLDER_COPY_MIN, OLDER_COPY_MAX)
                                                      : m_dice.between(MOVE_IN_MIN, MOVE_IN_MAX);
        make(op);
    }
    for (int device = 0; device < m_plan.devices; ++device)
        if (!m_devices[device]->running())
            make(restartOf(device, Kind::Start));
}

void Fuzz::restartStep()
{
    if (m_down >= 0) {
        if (--m_downFor > 0)
            return;
        make(restartOf(m_down, Kind::Start));
        m_down = -1;
        return;
    }
    const bool due = m_plan.restarts && (m_restarted ? m_dice.chance(RESTART_CHANCE) : m_made >= m_firstRestart);
    if (!due)
        return;
    m_restarted = true;
    m_down = int(m_dice.below(std::size_t(m_plan.devices)));
    m_downFor = m_dice.between(2, MAX_DOWN_OPS);
    make(restartOf(m_down, Kind::Stop));
}

void Fuzz::busyBeside(bool always)
{
    if (!m_plan.backupBeside || !(always || m_dice.chance(BESIDE_CHANCE)))
        return;
    const auto file = beside(0) / fmt::format("busy-{}.txt", m_dice.below(BESIDE_FILES));
    writeFile(file, fmt::format("changed before operation {}\n", m_history.ops.size()));
}

// The local time of day to the millisecond, as the daemons' logs write it.
std::string clockNow()
{
    const auto now = std::chrono::system_clock::now();
    const auto seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    ::localtime_r(&seconds, &local);
    return fmt::format("{:02}:{:02}:{:02}.{:03}", local.tm_hour, local.tm_min, local.tm_sec, millis);
}

void Fuzz::make(Op op)
{
    op.index = int(m_history.ops.size());
    op.clock = clockNow();
    if (isWrite(op.kind) && op.text.empty())
        op.text = textFor(op.index, op.device);
    apply(op);
    m_history.ops.push_back(op);
    if (!isRestart(op.kind))
        ++m_made;
    if (op.calm && op.done && m_devices[op.device]->running())
        holdsWithin([&] { return inCloud(op); }, STEP_WAIT);
}

void Fuzz::stretch(bool crowded)
{
    const int stretchNo = ++m_stretches;
    const int count = std::min(m_dice.between(MIN_STRETCH, MAX_STRETCH), m_plan.length - m_made);
    for (int made = 0; made < count;) {
        restartStep();
        busyBeside();
        // A user's own pace between two changes, drawn from the seed: part of what the run does,
        // never a wait for the devices (the checks wait for quiet themselves).
        if (crowded)
            std::this_thread::sleep_for(std::chrono::milliseconds(m_dice.below(MAX_PAUSE_MS)));
        const int device = int(m_dice.below(std::size_t(m_plan.devices)));
        const bool pair = crowded && m_plan.devices > 1 && made + 1 < count && m_dice.chance(40);
        if (!pair) {
            auto op = choose(int(m_history.ops.size()), device, {}, {});
            op.stretch = stretchNo;
            op.calm = !crowded;
            make(op);
            ++made;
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
        // Now and then both make a new file of one name in one folder, or one a file and the other
        // a folder of that name.
        const int roll = int(m_dice.below(100));
        const bool clash = m_plan.habits && roll < 8;
        const auto sameName = clash ? fmt::format("c{}", m_history.ops.size())
                              : roll < 15 ? fmt::format("same{}.txt", m_history.ops.size())
                                          : std::string();
        auto first = choose(int(m_history.ops.size()), device, focus, sameName);
        const auto otherFocus = sameName.empty() && m_dice.chance(30) ? parentOf(focus) : focus;
        auto second = choose(int(m_history.ops.size()) + 1, other, otherFocus, sameName);
        if (clash) {
            second.kind = Kind::NewFolder;
            second.from = first.from;
            second.text.clear();
        }
        first.stretch = second.stretch = stretchNo;
        second.paired = true;
        make(first);
        make(second);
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
    const auto near = [&](const std::string& path) { return focus.empty() || related(focus, path) || path.empty(); };
    std::vector<std::string> files;
    std::vector<std::string> folders;
    std::vector<std::string> movable;
    for (const auto& file : local.files)
        if (near(file))
            files.push_back(file);
    for (const auto& folder : local.folders)
        if (near(folder))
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
    const bool someFile = !files.empty();
    std::vector<std::pair<Kind, int>> weights{{Kind::NewFile, local.files.size() < MAX_FILES ? 3 : 0},
                                              {Kind::Edit, someFile ? 4 : 0},
                                              {Kind::Rename, !someFile && movable.empty() ? 0 : 2},
                                              {Kind::DeleteFile, someFile ? 1 : 0},
                                              {Kind::DeleteFolder, movable.empty() ? 0 : 1},
                                              {Kind::NewFolder, local.folders.size() < MAX_FOLDERS ? 2 : 0}};
    if (m_plan.moves && local.folders.size() > 1) {
        weights.push_back({Kind::Move, !someFile && movable.empty() ? 0 : 2});
        weights.push_back({Kind::MoveRenamed, !someFile && movable.empty() ? 0 : 1});
    }
    if (m_plan.habits) {
        weights.push_back({Kind::OlderCopy, someFile ? 1 : 0});
        weights.push_back({Kind::TouchPast, someFile ? 1 : 0});
        weights.push_back({Kind::MoveIn, 1});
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
        if (movable.empty() || (someFile && m_dice.chance(65)))
            return m_dice.pick(files);
        return m_dice.pick(movable);
    };
    const auto isFile = [&](const std::string& path) {
        return std::find(files.begin(), files.end(), path) != files.end();
    };
    const auto renamed = [&](const std::string& path) {
        return join(parentOf(path), isFile(path) ? fmt::format("r{}.txt", op.index) : fmt::format("R{}", op.index));
    };
    switch (op.kind) {
    case Kind::NewFile:
        op.from = join(m_dice.pick(folders), fmt::format("n{}.txt", op.index));
        break;
    case Kind::Edit:
        op.from = m_dice.pick(files);
        break;
    case Kind::OlderCopy:
        op.from = m_dice.pick(files);
        op.olderBy = m_dice.between(OLDER_COPY_MIN, OLDER_COPY_MAX);
        break;
    case Kind::TouchPast:
        op.from = m_dice.pick(files);
        op.olderBy = m_dice.between(1, TOUCH_PAST_MAX);
        break;
    case Kind::MoveIn:
        op.from = someFile && m_dice.chance(70) ? m_dice.pick(files)
                                                : join(m_dice.pick(folders), fmt::format("i{}.txt", op.index));
        op.olderBy = m_dice.between(MOVE_IN_MIN, MOVE_IN_MAX);
        break;
    case Kind::Rename:
        op.from = item();
        op.to = renamed(op.from);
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
            op.to = renamed(op.from);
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
    case Kind::Stop:
    case Kind::Start:
        break;
    }
    if (isWrite(op.kind))
        op.text = textFor(op.index, device);
    return op;
}

std::vector<std::pair<std::size_t, Sighting>> Fuzz::sight(const Op& op)
{
    const Seen what = isMove(op.kind) ? Seen::Moved : isDelete(op.kind) ? Seen::Deleted : Seen::WrittenOver;
    const auto item = at(op.device, op.from);
    std::vector<std::pair<std::string, std::string>> held;
    boost::system::error_code error;
    if (fs::is_directory(item, error)) {
        for (const auto& [path, content] : folderTree(item))
            if (!isFolderPath(path))
                held.emplace_back(join(op.from, path), content);
    } else if (fs::is_regular_file(item, error)) {
        held.emplace_back(op.from, fileText(item));
    }
    std::vector<std::pair<std::size_t, Sighting>> seen;
    for (const auto& [path, content] : held) {
        const auto text = m_history.textOf.find(content);
        if (text == m_history.textOf.end())
            continue;
        const auto to = what == Seen::Moved ? op.to + path.substr(op.from.size()) : std::string();
        seen.emplace_back(text->second, Sighting{op.index, what, path, to});
    }
    return seen;
}

bool Fuzz::apply(Op& op)
{
    auto& device = *m_devices[op.device];
    if (op.kind == Kind::Stop || op.kind == Kind::Start) {
        if (op.kind == Kind::Stop && device.running())
            device.stop();
        else if (op.kind == Kind::Start && !device.running())
            device.launch();
        op.done = true;
        return true;
    }
    op.before = folderTree(device.folder);
    const auto from = at(op.device, op.from);
    boost::system::error_code error;
    std::vector<std::pair<std::size_t, Sighting>> seen;
    switch (op.kind) {
    case Kind::NewFile:
    case Kind::Edit:
    case Kind::OlderCopy:
    case Kind::TouchPast: {
        const bool file = fs::is_regular_file(from, error);
        if (!fs::is_directory(from.parent_path(), error) || (op.kind != Kind::NewFile && !file) ||
            (!file && fs::exists(from, error)))
            return false;
        const auto before = file ? fs::last_write_time(from, error) : std::time(nullptr);
        seen = sight(op);
        writeFile(from, op.text);
        boost::system::error_code timeError;
        if (op.olderBy > 0)
            fs::last_write_time(from, before - op.olderBy, timeError);
        op.done = holds(from, op.text) && !timeError;
        break;
    }
    case Kind::MoveIn: {
        if (!fs::is_directory(from.parent_path(), error) || (fs::exists(from, error) && !fs::is_regular_file(from, error)))
            return false;
        const auto source = outside(op.device) / fmt::format("moved-in-{}.txt", op.index);
        writeFile(source, op.text);
        boost::system::error_code timeError;
        fs::last_write_time(source, std::time(nullptr) - op.olderBy, timeError);
        seen = sight(op);
        // Over a file of the folder, as `mv` does: the new file takes its name in one step.
        op.done = !timeError && ::rename(source.c_str(), from.c_str()) == 0;
        break;
    }
    case Kind::Rename:
    case Kind::Move:
    case Kind::MoveRenamed:
        op.folder = fs::is_directory(from, error);
        seen = sight(op);
        // Never over what another device's change put at the target meanwhile.
        op.done = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, at(op.device, op.to).c_str(), RENAME_NOREPLACE) == 0;
        break;
    case Kind::DeleteFile:
    case Kind::DeleteFolder:
        if (!fs::exists(from, error))
            return false;
        seen = sight(op);
        fs::remove_all(from, error);
        op.done = !error;
        break;
    case Kind::NewFolder:
        op.done = fs::create_directory(from, error) && !error;
        break;
    case Kind::Stop:
    case Kind::Start:
        break;
    }
    if (!op.done)
        return false;
    for (const auto& [text, sighting] : seen)
        m_history.texts[text].sightings.push_back(sighting);
    if (isWrite(op.kind)) {
        m_history.textOf[op.text] = m_history.texts.size();
        m_history.texts.push_back(Text{op.index, op.from, op.text, {}});
    }
    return true;
}

// The operation's change is in the cloud, as the device that made it names it.
bool Fuzz::inCloud(const Op& op)
{
    std::vector<std::string> duplicates;
    const auto cloud = activeCloudSizes(m_email, m_root, duplicates);
    const auto has = [&](const std::string& path) { return cloud.count(path) != 0 || cloud.count(path + "/") != 0; };
    if (isWrite(op.kind)) {
        const auto found = cloud.find(op.from);
        return found != cloud.end() && found->second == std::int64_t(op.text.size());
    }
    if (isMove(op.kind))
        return has(op.to) && !has(op.from);
    if (isDelete(op.kind))
        return !has(op.from);
    return op.kind != Kind::NewFolder || has(op.from);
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

std::vector<nlohmann::json> Fuzz::newCalls()
{
    std::vector<nlohmann::json> calls;
    for (const auto& call : emulator().callsSince(m_seq)) {
        m_seq = std::max(m_seq, call.at("seq").get<std::int64_t>());
        calls.push_back(call);
    }
    return calls;
}

// Waits until the devices agree and stay so while they poll the feed without asking the cloud for a
// change, or until a difference outlasts more such polls, or the limit. Returns what differs then
// (empty when they agree), with the changes asked of the cloud last.
std::string Fuzz::settle(const std::string& when)
{
    const auto end = Clock::now() + SETTLE_LIMIT;
    int polls = 0;
    std::vector<std::string> changes;
    newCalls();
    for (;;) {
        for (const auto& call : newCalls()) {
            if (isChange(call)) {
                polls = 0;
                auto change = fmt::format("{} {} {}", call.at("method").get<std::string>(),
                                          call.at("path").get<std::string>(), call.value("json", nlohmann::json()).dump());
                changes.push_back(change.substr(0, CHANGE_SHOWN));
            } else {
                polls += isPoll(call);
            }
        }
        if (changes.size() > CHANGES_SHOWN)
            changes.erase(changes.begin(), changes.end() - CHANGES_SHOWN);
        const int devices = int(std::count_if(m_devices.begin(), m_devices.end(),
                                               [](const auto& device) { return device->running(); }));
        const bool timeUp = Clock::now() > end;
        if (polls >= QUIET_POLLS_PER_DEVICE * devices || timeUp) {
            const auto differences = agreement();
            if (differences.empty())
                return {};
            if (timeUp || polls >= STUCK_POLLS_PER_DEVICE * devices)
                return fmt::format("{} {}, {}:\n{}the last changes asked of the cloud:\n{}",
                                   timeUp ? "never quiet" : "a lasting difference", when,
                                   timeUp ? "at the limit" : fmt::format("through {} polls without a change", polls),
                                   differences, listed(changes));
        }
        std::this_thread::sleep_for(ASK_EVERY);
    }
}

std::string Fuzz::finish()
{
    Findings found;
    note(fmt::format("{} operations made", m_history.ops.size()));
    for (const auto& device : m_devices)
        if (!device->waitUntilSyncing())
            found.failures.push_back(fmt::format("NOT STARTED: {} never scanned its folder after its start",
                                                 device->home.hostName()));
    auto differences = settle("after the last operation");
    note(differences.empty() ? "quiet" : "not quiet");
    verify("after quiet", differences, found);
    restartAll(found);
    differences = settle("after every device restarted");
    note(differences.empty() ? "quiet after every device restarted" : "not quiet after every device restarted");
    verify("after every device restarted", differences, found);

    // A device that comes later takes the folder from the cloud alone.
    m_devices.push_back(std::make_unique<SyncDaemon>(deviceName(int(m_devices.size())), m_email, settings(-1)));
    if (!m_devices.back()->waitUntilSyncing())
        found.failures.push_back("NOT STARTED: the device that came later never scanned its folder");
    else if (!holdsWithin([&] { return agreement().empty(); }, 2 * SYNC_WAIT, ASK_EVERY))
        found.failures.push_back("DIFFERENT: the device that came later differs:\n" + agreement());

    note("the device that came later checked");
    for (const auto& doubt : found.doubts)
        BOOST_TEST_MESSAGE("doubtful: " << doubt);
    for (std::size_t device = 0; device < m_devices.size(); ++device)
        BOOST_TEST_MESSAGE(fmt::format("{}: {} ERROR lines, {} of them 'Object movement error', {} report counter "
                                       "errors",
                                       deviceName(int(device)), m_devices[device]->home.logCount(" ERROR "),
                                       m_devices[device]->home.logCount("Object movement error"),
                                       m_devices[device]->home.logCount("Remaining report counter error")));
    if (found.failures.empty())
        return {};
    return fmt::format("{}: {} failures:\n{}{}", describe(m_plan), found.failures.size(), listed(found.failures),
                       report());
}

// How long the run took so far, and how much of it the emulator was busy: it serves every device
// and every comparison, and must not be what the devices wait for.
void Fuzz::note(const std::string& what)
{
    const double seconds = std::chrono::duration<double>(Clock::now() - m_start).count();
    const double busy = emulatorSeconds() - m_emulatorStart;
    BOOST_TEST_MESSAGE(fmt::format("{} at {:.0f} s; the emulator was busy {:.0f} s so far ({:.0f} %)", what, seconds,
                                   busy, 100 * busy / std::max(seconds, 1.0)));
}

void Fuzz::restartAll(Findings& found)
{
    for (const auto& device : m_devices) {
        if (device->daemon && !device->daemon->running()) {
            found.failures.push_back(fmt::format("ENDED: {}'s daemon ended by itself", device->home.hostName()));
            device->daemon.reset();
        }
        if (device->running())
            device->stop();
    }
    // Each mirror as its daemon left it.
    for (const auto& device : m_devices)
        for (const auto& path : mirrorPathsHeldTwice(device->home, device->folder))
            found.failures.push_back(
                fmt::format("MIRROR with every device stopped: {} has two rows at {}", device->home.hostName(), path));
    for (const auto& device : m_devices)
        device->launch();
    for (const auto& device : m_devices)
        if (!device->waitUntilSyncing())
            found.failures.push_back(
                fmt::format("NOT STARTED: {} never scanned its folder after its restart", device->home.hostName()));
}

void Fuzz::verify(const std::string& phase, const std::string& differences, Findings& found)
{
    for (std::size_t device = 0; device < m_devices.size(); ++device)
        if (m_devices[device]->daemon && !m_devices[device]->daemon->running())
            found.failures.push_back(fmt::format("ENDED {}: {}'s daemon ended by itself", phase, deviceName(int(device))));
    if (!differences.empty())
        found.failures.push_back(fmt::format("DIFFERENT {}: {}", phase, differences));
    const auto cloud = cloudObjects(m_email, m_root);
    std::map<std::string, std::vector<std::int64_t>> active;
    for (const auto& object : cloud) {
        if (!isActiveState(object.state))
            continue;
        if (!object.belowActive)
            belowArchived(phase, object, found);
        else
            active[withoutSlash(object.path)].push_back(object.id);
    }
    for (const auto& [path, ids] : active)
        if (ids.size() > 1)
            found.failures.push_back(fmt::format("ONE NAME {}: {} active objects at {}", phase, ids.size(), path));
    for (const auto& device : m_devices)
        for (const auto& path : mirrorPathsHeldTwice(device->home, device->folder))
            found.failures.push_back(fmt::format("MIRROR {}: {} has two rows at {}", phase, device->home.hostName(), path));
    verifyTexts(phase, cloud, found);
    m_history.verifyEffects(phase, cloud, found);
}

// A delete of a folder covers what it held: that stays below the archived folder, restorable with
// it. What went up after the delete was not covered: the folder comes back for it, or it is written
// where no listing shows it. Within one second of the delete the service's times cannot tell.
void Fuzz::belowArchived(const std::string& phase, const CloudObject& object, Findings& found) const
{
    if (object.uploaded < object.coveredSince)
        return;
    const auto line = fmt::format("BELOW ARCHIVED {}: active object {} at {}, up at {}, lies below a folder that "
                                  "is not active since {}",
                                  phase, object.id, object.path, object.uploaded, object.coveredSince);
    (object.uploaded == object.coveredSince ? found.doubts : found.failures).push_back(line);
}

void Fuzz::verifyTexts(const std::string& phase, const std::vector<CloudObject>& cloud, Findings& found)
{
    std::map<std::string, std::vector<std::string>> heldAt;
    for (std::size_t device = 0; device < m_devices.size(); ++device)
        for (const auto& [path, content] : folderTree(m_devices[device]->folder))
            if (!isFolderPath(path))
                heldAt[content].push_back(fmt::format("{}:{}", char('a' + device), path));
    m_history.verifyTexts(phase, cloud, heldAt, found);
}

std::string Fuzz::report()
{
    std::string text = fmt::format("\n{}\nOperations ([stretch]):\n", describe(m_plan));
    for (const auto& op : m_history.ops)
        text += describe(op) + "\n";
    for (std::size_t device = 0; device < m_devices.size(); ++device) {
        text += fmt::format("--- {} holds:\n", deviceName(int(device)));
        for (const auto& [path, content] : folderTree(m_devices[device]->folder))
            text += fmt::format("  {} {}\n", path, isFolderPath(path) ? "" : fmt::format("({} bytes)", content.size()));
    }
    text += "--- the cloud holds (path, state, size, id; versions, archived and purged objects too):\n";
    for (const auto& object : cloudObjects(m_email, m_root))
        text += fmt::format("  {} {} {} #{}{}{}\n", object.path, object.state, object.folder ? "" : std::to_string(object.size),
                            object.id, object.pending ? " pending" : "", object.belowActive ? "" : " (below a folder not active)");
    for (std::size_t device = 0; device < m_devices.size(); ++device)
        text += fmt::format("--- {}'s log ({}), its end:\n{}", deviceName(int(device)),
                            m_devices[device]->home.logFile().string(),
                            syncLogTail(m_devices[device]->home, LOG_TAIL_LINES));
    return text;
}

std::string environment(const char* name, const std::string& fallback)
{
    const char* value = std::getenv(name);
    return value && *value ? std::string(value) : fallback;
}

Fuzz::Script scriptFrom(const std::string& file)
{
    Fuzz::Script ops;
    if (file.empty())
        return ops;
    std::ifstream in(file);
    BOOST_REQUIRE_MESSAGE(in, "no script at " << file);
    for (std::string line; std::getline(in, line);) {
        if (line.find_first_not_of(' ') != std::string::npos && line.substr(line.find_first_not_of(' ')) == "quiet") {
            ops.emplace_back();
            continue;
        }
        if (auto op = parseOp(line))
            ops.push_back(*op);
    }
    return ops;
}

// What the run found wrong (see `Fuzz::finish`); empty when every check held.
std::string runPlan(const Plan& plan, Fuzz::Script script = {})
{
    BOOST_TEST_MESSAGE(describe(plan));
    Fuzz fuzz(plan, std::move(script));
    fuzz.run();
    return fuzz.finish();
}

// Short runs of plain changes, which converged before the fuzz looked for loss.
const std::vector<Plan> PLAIN_PLANS = {
    {11, 12, 3, 30, true, false, false, false},
    {23, 8, 2, 100, true, false, false, false},
};

// At least 60 operations on three devices, crowded, with moves, older times and a device restarted.
const std::vector<Plan> CROWDED_PLANS = {
    {111, 60, 3, 0, true, true, true, false},
};

// Saves that keep an older time beside a continuous backup job whose settling holds the sync
// folder's events, and a restart.
const std::vector<Plan> HABITS_PLANS = {
    {211, 40, 3, 0, true, true, true, true},
};

} // namespace

BOOST_AUTO_TEST_SUITE(sync_convergence)

BOOST_DATA_TEST_CASE(seeded_changes_on_every_device_converge_with_nothing_lost, boost::unit_test::data::make(PLAIN_PLANS),
                     plan)
{
    const auto failures = runPlan(plan);
    BOOST_TEST(failures.empty(), failures);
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
    const auto flag = [](const char* name) { return environment(name, "1") != "0"; };
    const Plan plan{std::stoull(environment("QV_FUZZ_SEED", "1")),
                    std::stoi(environment("QV_FUZZ_LENGTH", "100")),
                    std::clamp(std::stoi(environment("QV_FUZZ_DEVICES", "3")), 1, 4),
                    flag("QV_FUZZ_CROWDED") ? std::stoi(environment("QV_FUZZ_CALM_SHARE", "30")) : 100,
                    flag("QV_FUZZ_MOVES"),
                    flag("QV_FUZZ_HABITS"),
                    flag("QV_FUZZ_RESTARTS"),
                    flag("QV_FUZZ_BACKUP")};
    const auto failures = runPlan(plan, scriptFrom(environment("QV_FUZZ_SCRIPT", "")));
    BOOST_TEST(failures.empty(), failures);
}

BOOST_AUTO_TEST_SUITE_END()

// The fixed long runs: every change of a user's day at once, with no wait until the end. Each suite
// is a part of its own, so that they run side by side.
BOOST_AUTO_TEST_SUITE(sync_fuzz_crowded)

BOOST_DATA_TEST_CASE(a_long_crowded_run_with_moves_and_a_restart_loses_nothing, boost::unit_test::data::make(CROWDED_PLANS),
                     plan)
{
    const auto failures = runPlan(plan);
    BOOST_TEST(failures.empty(), failures);
}

BOOST_AUTO_TEST_SUITE_END()

BOOST_AUTO_TEST_SUITE(sync_fuzz_habits)

BOOST_DATA_TEST_CASE(older_times_and_a_busy_backup_job_beside_lose_nothing, boost::unit_test::data::make(HABITS_PLANS),
                     plan)
{
    const auto failures = runPlan(plan);
    BOOST_TEST(failures.empty(), failures);
}

BOOST_AUTO_TEST_SUITE_END()

} // namespace qv::test
