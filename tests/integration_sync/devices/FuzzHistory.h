// What the convergence fuzz did and saw, and what it makes of the end state: the operations each
// device made, the texts written and where each device held them, and the checks that judge the
// cloud and the devices against that history. Pure bookkeeping: no daemon, no emulator, so the
// oracle's own rules are tested on histories written by hand.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "integration_sync/devices/SyncDaemons.h"

namespace qv::test::fuzz {

enum class Kind {
    NewFile,
    Edit,
    // `cp -p` of an older file over a synced one: new content, a time older than the file had.
    OlderCopy,
    // `mv` of a file with an old time from outside the folder, over a synced file or to a new name.
    MoveIn,
    // Written, then `touch -d` into the past.
    TouchPast,
    Rename,
    Move,
    MoveRenamed,
    DeleteFile,
    DeleteFolder,
    NewFolder,
    // The device's daemon stopped, and started again.
    Stop,
    Start,
};

inline constexpr Kind ALL_KINDS[] = {Kind::NewFile,    Kind::Edit,         Kind::OlderCopy, Kind::MoveIn,
                                     Kind::TouchPast,  Kind::Rename,       Kind::Move,      Kind::MoveRenamed,
                                     Kind::DeleteFile, Kind::DeleteFolder, Kind::NewFolder, Kind::Stop,
                                     Kind::Start};

const char* kindName(Kind kind);
bool isWrite(Kind kind);
bool isMove(Kind kind);
bool isDelete(Kind kind);
bool isRestart(Kind kind);

// A device's folder: relative path → content, folders ending in "/" with an empty content (as
// `folderTree` gives it).
using Tree = std::map<std::string, std::string>;

struct Op {
    int index = 0;
    int device = 0;
    Kind kind = Kind::NewFile;
    // Relative paths, folders without their trailing "/"; a move in names its target in `from`.
    std::string from;
    std::string to;
    std::string text;
    // The saves that keep an older time: how many seconds before the file's own time (a move in:
    // before now) they set it.
    std::int64_t olderBy = 0;
    int stretch = 0;
    // Made at the same moment as the operation before it, on a related item of another device.
    bool paired = false;
    // Its change reached the cloud (or the bound passed) before the next operation.
    bool calm = false;
    // A move of a folder.
    bool folder = false;
    bool done = false;
    // When it was made (local time of day, as the daemons' logs give it).
    std::string clock;
    // The device's folder just before the operation: what the device had taken in of the others'
    // changes by then.
    Tree before;
};

std::string describe(const Op& op);
// One line of a script: an operation as `describe` lists it (its number, stretch, size and time
// are left to the run), or "quiet". Empty when the line names none.
std::optional<Op> parseOp(const std::string& line);

bool isFolderPath(const std::string& path);
std::string withoutSlash(const std::string& path);
std::string parentOf(const std::string& path);
std::string nameOf(const std::string& path);
std::string join(const std::string& folder, const std::string& name);
// `above` is the path itself or a folder it lies in.
bool covers(const std::string& above, const std::string& path);
bool related(const std::string& one, const std::string& other);
std::size_t depthOf(const std::string& folder);

// What the run saw happen to a text on a device, just before an operation there.
enum class Seen { Moved, Deleted, WrittenOver };

struct Sighting {
    int op = 0;
    Seen what = Seen::Moved;
    // Where the text was; a move: where it went.
    std::string at;
    std::string to;
};

struct Text {
    int op = 0;
    std::string path;
    std::string content;
    std::vector<Sighting> sightings;
};

// What the checks found: failures fail the run, doubts are outcomes the sync model leaves open.
struct Findings {
    std::vector<std::string> failures;
    std::vector<std::string> doubts;
};

std::string listed(const std::vector<std::string>& items, const std::string& indent = "  ");

class History {
public:
    std::vector<Op> ops;
    std::vector<Text> texts;
    // Content → its index in `texts`.
    std::map<std::string, std::size_t> textOf;

    // `heldAt`: text content → where the devices hold it ("a:path").
    void verifyTexts(const std::string& phase, const std::vector<CloudObject>& cloud,
                     const std::map<std::string, std::vector<std::string>>& heldAt, Findings& found);
    void verifyEffects(const std::string& phase, const std::vector<CloudObject>& cloud,
                       Findings& found) const;

    // Another device moved or deleted the item of the operation, a folder above it or something in
    // it, at the same time in fact: one of the two devices acted before the other's change reached it.
    bool contested(const Op& op) const;

private:
    std::set<std::string> placesOf(const Text& text) const;
    std::set<std::string> namesSeenBy(const Op& op, const std::string& place) const;
    std::set<std::string> targetsOf(const Op& move) const;
    bool sameItem(const Op& a, const Op& b) const;
    const std::vector<const Op*>& rivalsOf(const Op& move) const;
    // Another device moved the item of `move` too, by whatever path it knew it.
    bool movedElsewhereToo(const Op& move) const;
    const Op* undoneTo(const std::set<std::string>& allowed, const std::string& place) const;
    bool disturbed(const Op& op) const;
    std::set<std::string> namesOf(const std::string& path) const;
    bool concurrent(const Op& one, const Op& other) const;
    bool unseenBy(const Op& earlier, const Op& later) const;
    bool showsBefore(const Op& earlier, const Tree& shown) const;

    // Filled while the texts are checked, when every operation is made.
    mutable std::map<int, std::vector<const Op*>> m_rivals;
};

} // namespace qv::test::fuzz
