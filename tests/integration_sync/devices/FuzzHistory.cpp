#include "integration_sync/devices/FuzzHistory.h"

#include <algorithm>
#include <sstream>

#include <fmt/format.h>

namespace qv::test::fuzz {

namespace {

// Chains of moves can carry a text around folders that move into each other: the places followed
// stop at this depth and after this many passes over the operations.
constexpr std::size_t MAX_PLACE_DEPTH = 16;
constexpr std::size_t MAX_PLACES = 512;
constexpr int MAX_PLACE_PASSES = 16;
// Cloud states in which a text stays restorable: active, a version, archived (deleted in the sync
// folder), in the trash.
constexpr int STATE_TRASH = 700;

bool restorable(int state)
{
    return isActiveState(state) || state == STATE_VERSION || state == STATE_ARCHIVED || state == STATE_TRASH;
}

bool touchesSame(const Op& one, const Op& other)
{
    for (const auto* mine : {&one.from, &one.to})
        for (const auto* theirs : {&other.from, &other.to})
            if (!mine->empty() && !theirs->empty() && related(*mine, *theirs))
                return true;
    return false;
}

bool showsItem(const Tree& shown, const std::string& path)
{
    return shown.count(path) != 0 || shown.count(path + "/") != 0;
}

bool showsText(const Tree& shown, const std::string& content)
{
    return std::any_of(shown.begin(), shown.end(),
                       [&](const auto& entry) { return entry.second == content; });
}

} // namespace

const char* kindName(Kind kind)
{
    switch (kind) {
    case Kind::NewFile:
        return "new file";
    case Kind::Edit:
        return "edit";
    case Kind::OlderCopy:
        return "older copy";
    case Kind::MoveIn:
        return "move in";
    case Kind::TouchPast:
        return "touch past";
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
    case Kind::Stop:
        return "stop";
    case Kind::Start:
        return "start";
    }
    return "?";
}

bool isWrite(Kind kind)
{
    return kind == Kind::NewFile || kind == Kind::Edit || kind == Kind::OlderCopy || kind == Kind::MoveIn ||
           kind == Kind::TouchPast;
}

bool isMove(Kind kind)
{
    return kind == Kind::Rename || kind == Kind::Move || kind == Kind::MoveRenamed;
}

bool isDelete(Kind kind)
{
    return kind == Kind::DeleteFile || kind == Kind::DeleteFolder;
}

bool isRestart(Kind kind)
{
    return kind == Kind::Stop || kind == Kind::Start;
}

std::string describe(const Op& op)
{
    auto line =
        fmt::format("{:3} [{}] {} dev {} {}{}{} {}", op.index, op.stretch, op.clock, char('a' + op.device),
                    op.paired ? "(paired) " : "", op.calm ? "(calm) " : "", kindName(op.kind), op.from);
    if (!op.to.empty())
        line += " -> " + op.to;
    if (!op.text.empty())
        line += fmt::format(" ({} bytes)", op.text.size());
    if (op.olderBy > 0)
        line += fmt::format(" (time -{} s)", op.olderBy);
    return line + (op.done ? "" : " [not made: the item was gone]");
}

// One line of a script: an operation as `describe` lists it (its number, stretch, size and time
// are left to the run), or "quiet". Empty when the line names none.
std::optional<Op> parseOp(const std::string& line)
{
    if (line.find("[not made") != std::string::npos)
        return std::nullopt;
    std::istringstream words(line);
    std::string word;
    while (words >> word && word != "dev") {
    }
    char device = 0;
    if (word != "dev" || !(words >> device) || device < 'a' || device > 'd')
        return std::nullopt;
    Op op;
    op.device = device - 'a';
    std::string rest;
    std::getline(words, rest);
    for (const char* flag : {"(paired) ", "(calm) "}) {
        const auto at = rest.find(flag);
        if (at != std::string::npos) {
            op.calm = op.calm || std::string(flag) == "(calm) ";
            op.paired = op.paired || std::string(flag) == "(paired) ";
            rest.erase(at, std::string(flag).size());
        }
    }
    rest.erase(0, rest.find_first_not_of(' '));
    std::optional<Kind> kind;
    std::size_t longest = 0;
    for (const Kind candidate : ALL_KINDS) {
        const std::string name = kindName(candidate);
        if (rest.rfind(name + " ", 0) == 0 && name.size() >= longest) {
            kind = candidate;
            longest = name.size();
        }
    }
    if (!kind)
        return std::nullopt;
    op.kind = *kind;
    std::istringstream paths(rest.substr(longest));
    paths >> op.from;
    if (paths >> word && word == "->")
        paths >> op.to;
    return op;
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

std::string nameOf(const std::string& path)
{
    return path.substr(path.rfind('/') + 1);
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

bool related(const std::string& one, const std::string& other)
{
    return covers(one, other) || covers(other, one);
}

std::size_t depthOf(const std::string& folder)
{
    return folder.empty() ? 0 : std::size_t(std::count(folder.begin(), folder.end(), '/')) + 1;
}

std::string listed(const std::vector<std::string>& items, const std::string& indent)
{
    std::string text;
    for (const auto& item : items)
        text += indent + item + "\n";
    return text;
}

// Where a text may be active: where it was written, and every place a move of it, or of a folder it
// lies in, leads to from there, in any order (another device's move may reach the cloud first). Two
// devices that moved one item at once each put it somewhere, and only one of them wins: a place
// reached through the loser's move (a file moved into the folder the loser renamed) may be reached
// through the winner's instead. A device that has not applied another device's earlier move yet
// names the item by its old path: its move of that path moves the item too.
std::set<std::string> History::placesOf(const Text& text) const
{
    std::set<std::string> places{text.path};
    const auto add = [&](const std::string& place) {
        return depthOf(place) <= MAX_PLACE_DEPTH && places.size() < MAX_PLACES && places.insert(place).second;
    };
    bool grew = true;
    for (int pass = 0; grew && pass < MAX_PLACE_PASSES; ++pass) {
        grew = false;
        for (const auto& op : ops) {
            if (!op.done || !isMove(op.kind))
                continue;
            const bool rivalled = movedElsewhereToo(op);
            for (const auto& place : std::set<std::string>(places)) {
                for (const auto& seen : namesSeenBy(op, place)) {
                    if (!covers(op.from, seen))
                        continue;
                    for (const auto& to : targetsOf(op))
                        if (add(to + seen.substr(op.from.size())))
                            grew = true;
                }
                if (rivalled && covers(op.to, place) && add(op.from + place.substr(op.to.size())))
                    grew = true;
            }
        }
    }
    return places;
}

// Where a move may put its item: its own target, and, when another device moved the same item at
// once, the folder of one with the name of the other (the service takes a new parent and a new
// name as two changes, and each may land).
std::set<std::string> History::targetsOf(const Op& move) const
{
    std::set<std::string> targets{move.to};
    for (const auto* other : rivalsOf(move)) {
        targets.insert(join(parentOf(move.to), nameOf(other->to)));
        targets.insert(join(parentOf(other->to), nameOf(move.to)));
    }
    return targets;
}

// The moves of other devices of the same item; asked often, found once.
const std::vector<const Op*>& History::rivalsOf(const Op& move) const
{
    const auto known = m_rivals.find(move.index);
    if (known != m_rivals.end())
        return known->second;
    auto& rivals = m_rivals[move.index];
    for (const auto& other : ops)
        if (other.done && isMove(other.kind) && other.device != move.device && sameItem(move, other))
            rivals.push_back(&other);
    return rivals;
}

// The paths by which the device of `op` may know the item at `place` when it makes `op`: that
// place, and the place before each earlier move of another device that led there.
std::set<std::string> History::namesSeenBy(const Op& op, const std::string& place) const
{
    std::set<std::string> names{place};
    for (const auto& earlier : ops) {
        if (earlier.index >= op.index)
            break;
        if (earlier.done && isMove(earlier.kind) && earlier.device != op.device && covers(earlier.to, place))
            names.insert(earlier.from + place.substr(earlier.to.size()));
    }
    return names;
}

bool History::movedElsewhereToo(const Op& move) const
{
    return !rivalsOf(move).empty();
}

// Two operations name one item: by one path, or one device by the path before another device's
// earlier move that the other device had applied already.
bool History::sameItem(const Op& a, const Op& b) const
{
    return a.from == b.from || namesSeenBy(a, b.from).count(a.from) != 0 ||
           namesSeenBy(b, a.from).count(b.from) != 0;
}

// The move whose undoing would lead from a place the text may be at to `place`, if one does.
const Op* History::undoneTo(const std::set<std::string>& allowed, const std::string& place) const
{
    for (const auto& op : ops)
        if (op.done && isMove(op.kind) && covers(op.from, place))
            if (allowed.count(op.to + place.substr(op.from.size())) != 0)
                return &op;
    return nullptr;
}

// Another device moved or deleted the item of the operation, a folder above it or something in it,
// and the two were made at once in fact: where the sync model does not say which of them wins. Of
// two made one after the other, the second by a device that had taken in the first, it does, and a
// text brought back or a move undone is a failure whatever else the run did with that item.
bool History::contested(const Op& op) const
{
    for (const auto& other : ops)
        if (other.done && other.device != op.device && (isMove(other.kind) || isDelete(other.kind)) &&
            (related(other.from, op.from) || (!op.to.empty() && related(other.from, op.to))) &&
            concurrent(op, other))
            return true;
    return false;
}

bool History::concurrent(const Op& one, const Op& other) const
{
    return one.index < other.index ? unseenBy(one, other) : unseenBy(other, one);
}

// The device of `later` had not taken in `earlier` when it made `later`: its folder still showed
// what `earlier` changed as it stood before, and no later change of the same item by the device of
// `earlier` had reached it either (one device's changes come down in the order it made them).
bool History::unseenBy(const Op& earlier, const Op& later) const
{
    if (!showsBefore(earlier, later.before))
        return false;
    return std::none_of(ops.begin(), ops.end(), [&](const Op& next) {
        return next.index > earlier.index && next.index < later.index && next.done &&
               next.device == earlier.device && !isRestart(next.kind) && touchesSame(next, earlier) &&
               !showsBefore(next, later.before);
    });
}

// The folder `shown` is as it was before the operation: what it deleted or moved is still where it
// was, what it wrote or made is not there yet. Without such a sign it counts as taken in.
bool History::showsBefore(const Op& op, const Tree& shown) const
{
    if (isRestart(op.kind))
        return false;
    if (isWrite(op.kind))
        return !showsText(shown, op.text);
    if (op.kind == Kind::NewFolder)
        return !showsItem(shown, op.from);
    bool sawTexts = false;
    bool before = false;
    for (const auto& text : texts)
        for (const auto& sighting : text.sightings) {
            if (sighting.op != op.index)
                continue;
            sawTexts = true;
            if (isDelete(op.kind))
                before = before || showsText(shown, text.content);
            else if (isMove(op.kind)) {
                const auto at = shown.find(sighting.at);
                before = before || (at != shown.end() && at->second == text.content);
            }
        }
    if (sawTexts)
        return before;
    // Nothing written lay in what it deleted or moved: the item's own name tells.
    return showsItem(shown, op.from) && (op.to.empty() || !showsItem(shown, op.to));
}

void History::verifyTexts(const std::string& phase, const std::vector<CloudObject>& cloud,
                          const std::map<std::string, std::vector<std::string>>& heldAt, Findings& found)
{
    m_rivals.clear();
    std::map<std::int64_t, std::vector<const CloudObject*>> bySize;
    for (const auto& object : cloud)
        if (!object.folder && !object.pending)
            bySize[object.size].push_back(&object);
    const std::vector<std::string> nowhere;
    for (const auto& text : texts) {
        const auto& write = ops[std::size_t(text.op)];
        const auto name =
            fmt::format("op {}'s text ({} on {} at {}, {} bytes)", text.op, kindName(write.kind),
                        char('a' + write.device), text.path, text.content.size());
        const auto& objects = bySize[std::int64_t(text.content.size())];
        std::set<std::string> cloudPlaces;
        std::string states;
        bool kept = false;
        for (const auto* object : objects) {
            kept = kept || restorable(object->state);
            if (isActiveState(object->state) && object->belowActive)
                cloudPlaces.insert(object->path);
            states += fmt::format(" {}:{}", object->path, object->state);
        }
        std::string seen;
        bool overwrittenHere = false;
        const Sighting* deleted = nullptr;
        for (const auto& sighting : text.sightings) {
            const auto& op = ops[std::size_t(sighting.op)];
            seen += fmt::format(" op {} on {} {}", sighting.op, char('a' + op.device), kindName(op.kind));
            overwrittenHere = overwrittenHere || sighting.what != Seen::Moved;
            if (sighting.what == Seen::Deleted && !deleted)
                deleted = &sighting;
        }
        const auto held = heldAt.find(text.content);
        const auto& devicePlaces = held == heldAt.end() ? nowhere : held->second;
        // Written over or deleted on a device before it reached the cloud, a text may be gone.
        if (!kept && (!objects.empty() || !overwrittenHere))
            found.failures.push_back(
                fmt::format("LOST {}: {} is in no place: cloud objects [{}], devices [{}], seen "
                            "[{}]",
                            phase, name, states, fmt::join(devicePlaces, " "), seen));
        if (cloudPlaces.size() > 1)
            found.failures.push_back(fmt::format("TWICE {}: {} is active at {} places in the cloud: {}",
                                                 phase, name, cloudPlaces.size(),
                                                 fmt::join(cloudPlaces, " ")));
        std::set<std::string> places = cloudPlaces;
        for (const auto& place : devicePlaces)
            places.insert(place.substr(2));
        if (places.empty())
            continue;
        if (deleted) {
            const auto& op = ops[std::size_t(deleted->op)];
            const auto line =
                fmt::format("BACK {}: {} was deleted by op {} on {} at {} and is active again at {} "
                            "(cloud [{}], devices [{}])",
                            phase, name, op.index, char('a' + op.device), deleted->at, fmt::join(places, " "),
                            fmt::join(cloudPlaces, " "), fmt::join(devicePlaces, " "));
            (contested(op) ? found.doubts : found.failures)
                .push_back(line + (contested(op) ? ": another device "
                                                   "moved what the delete covered"
                                                 : ""));
            continue;
        }
        const auto allowed = placesOf(text);
        for (const auto& place : places) {
            if (allowed.count(place) == 0) {
                const auto* undone = undoneTo(allowed, place);
                auto line =
                    fmt::format("PLACE {}: {} is active at {}, where no operation put it (it may be at {})",
                                phase, name, place, fmt::join(allowed, " "));
                if (undone)
                    line += fmt::format("; undoing op {} ({}) would put it there", undone->index,
                                        describe(*undone));
                // A rename or a move that lost to another device's delete may leave the folder brought
                // back for a change in it under its old name: the sync model does not say.
                (undone && contested(*undone) ? found.doubts : found.failures).push_back(line);
                continue;
            }
            for (const auto& sighting : text.sightings) {
                if (sighting.what != Seen::Moved || sighting.at != place)
                    continue;
                const bool movedBack = std::any_of(ops.begin(), ops.end(), [&](const Op& op) {
                    return op.done && isMove(op.kind) && covers(op.to, place);
                });
                const auto& op = ops[std::size_t(sighting.op)];
                if (movedBack)
                    continue;
                (contested(op) ? found.doubts : found.failures)
                    .push_back(
                        fmt::format("MOVED BACK {}: {} was moved from {} by op {} on {} and is active there "
                                    "again",
                                    phase, name, place, op.index, char('a' + op.device)));
                break;
            }
        }
    }
}

// Another operation may change what the operation did: one on another device (whenever it was
// made) or a later one on the same device, on its item, a folder above it, or what it put in place.
// A delete is undone only by what puts something at its path or in it; a move's target stays
// whatever happens to its source's content. A folder above the item may go by other names on other
// devices (renamed on two at once, each device's operations naming it as that device saw it): every
// name it had counts.
bool History::disturbed(const Op& op) const
{
    const auto targets = namesOf(isMove(op.kind) ? op.to : op.from);
    const auto sources = isMove(op.kind) ? namesOf(op.from) : std::set<std::string>{};
    const auto any = [](const std::set<std::string>& names, const auto& test) {
        return std::any_of(names.begin(), names.end(), test);
    };
    for (const auto& other : ops) {
        if (&other == &op || !other.done || isRestart(other.kind) ||
            (other.device == op.device && other.index < op.index))
            continue;
        const std::vector<std::string> paths{other.from, other.to};
        for (const auto& path : paths) {
            if (path.empty())
                continue;
            if (isDelete(op.kind)) {
                if (!isDelete(other.kind) &&
                    any(targets, [&](const auto& name) { return related(path, name); }))
                    return true;
                continue;
            }
            if (any(targets, [&](const auto& name) { return covers(path, name); }))
                return true;
            if (isMove(op.kind) && !isWrite(other.kind) &&
                any(sources, [&](const auto& name) { return covers(path, name); }))
                return true;
        }
    }
    return false;
}

// The names a path may have had or come to have through the moves of the run, forward and back.
std::set<std::string> History::namesOf(const std::string& path) const
{
    std::set<std::string> names{path};
    bool grew = true;
    for (int pass = 0; grew && pass < MAX_PLACE_PASSES; ++pass) {
        grew = false;
        for (const auto& op : ops) {
            if (!op.done || !isMove(op.kind))
                continue;
            for (const auto& name : std::set<std::string>(names)) {
                for (const auto& [from, to] : {std::pair(op.from, op.to), std::pair(op.to, op.from)}) {
                    if (!covers(from, name))
                        continue;
                    const auto other = to + name.substr(from.size());
                    if (depthOf(other) <= MAX_PLACE_DEPTH && names.size() < MAX_PLACES &&
                        names.insert(other).second)
                        grew = true;
                }
            }
        }
    }
    return names;
}

void History::verifyEffects(const std::string& phase, const std::vector<CloudObject>& cloud,
                            Findings& found) const
{
    std::map<std::string, const CloudObject*> active;
    for (const auto& object : cloud)
        if (isActiveState(object.state) && object.belowActive)
            active[withoutSlash(object.path)] = &object;
    const auto holding = [&](const std::string& path) {
        const auto object = active.find(path);
        if (object == active.end())
            return std::string("nothing");
        return object->second->folder ? std::string("a folder")
                                      : fmt::format("a file of {} bytes", object->second->size);
    };
    for (const auto& op : ops) {
        if (!op.done || isRestart(op.kind) || disturbed(op))
            continue;
        const auto object = active.find(isMove(op.kind) ? op.to : op.from);
        const bool there = object != active.end();
        bool holds = there;
        if (isWrite(op.kind))
            holds = there && !object->second->folder && object->second->size == std::int64_t(op.text.size());
        else if (op.kind == Kind::NewFolder || isMove(op.kind))
            holds = there && object->second->folder == (op.kind == Kind::NewFolder || op.folder);
        else if (isDelete(op.kind))
            holds = !there;
        if (!holds)
            found.failures.push_back(
                fmt::format("UNDONE {}: op {} ({}), which no other operation touched, does not "
                            "hold: the cloud has {} at {}",
                            phase, op.index, describe(op), holding(isMove(op.kind) ? op.to : op.from),
                            isMove(op.kind) ? op.to : op.from));
    }
}

} // namespace qv::test::fuzz
