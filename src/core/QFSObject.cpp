/*
 * Builds the paths of a child from its parent object and turns an object and its type, state and
 * event codes into text. A child's cloud path goes through a UTF-8 repair of the name first, while
 * its local path takes the name's bytes as they are. The text functions look a code up in a name
 * table and still return something readable for a code the table lacks. Nothing here changes an
 * object or touches the database.
 */
#include "core/QFSObject.h"

#include <array>

#include <fmt/format.h>
#include <utf8.h>

namespace qv {

namespace {

bool isContinuation(unsigned char byte)
{
    return (byte & 0xC0) == 0x80;
}

// Valid sequences are copied whole; a broken one becomes its first byte in decimal, so the bytes
// 61 FF 62 give "a(#255)b". A name that ends in the middle of a sequence throws instead.
std::string cleanName(const std::string& name)
{
    std::string result;
    auto it = name.begin();
    while (it != name.end()) {
        const auto start = it;
        const auto error = utf8::internal::validate_next(it, name.end());
        if (error == utf8::internal::UTF8_OK) {
            result.append(start, it);
            continue;
        }
        if (error == utf8::internal::NOT_ENOUGH_ROOM)
            throw utf8::not_enough_room();
        // Without the unsigned cast, a signed char of 0x80 or above would print as a huge number.
        const auto lead = static_cast<unsigned char>(*start);
        result += fmt::format("(#{})", static_cast<unsigned>(lead));
        it = start + 1;
        if (error == utf8::internal::INVALID_LEAD)
            continue;
        // The rest of a malformed sequence is dropped, not escaped byte by byte: C0 80 gives just
        // "(#192)".
        while (it != name.end() && isContinuation(static_cast<unsigned char>(*it)))
            ++it;
    }
    return result;
}

std::string typeName(QFSObject::Type type)
{
    switch (type) {
    case QFSObject::TRUNK_ROOT: return "TRUNK_ROOT";
    case QFSObject::DIR: return "DIR";
    case QFSObject::SYNC_ROOT: return "SYNC_ROOT";
    case QFSObject::SYNC_SHARER_ROOT: return "SYNC_SHARER_ROOT";
    case QFSObject::SYNC_SHAREE_ROOT: return "SYNC_SHAREE_ROOT";
    case QFSObject::FILE: return "FILE";
    case QFSObject::ENC_FILE: return "ENC_FILE";
    case QFSObject::TRASH_ROOT: return "TRASH_ROOT";
    case QFSObject::SCHED_ROOT: return "SCHED_ROOT";
    case QFSObject::HOST: return "HOST";
    }
    // Reached for a number outside the enum; the empty name makes typeToString print the bare
    // number.
    return {};
}

std::string stateName(QFSObject::State state)
{
    switch (state) {
    case QFSObject::INCOMPLETE: return "INCOMPLETE";
    case QFSObject::COMPLETE: return "COMPLETE";
    case QFSObject::SUPER_COMPLETE: return "SUPER_COMPLETE";
    case QFSObject::SYNC: return "SYNC";
    case QFSObject::LOCAL_DELETED: return "LOCAL_DELETED";
    case QFSObject::VERSION: return "VERSION";
    case QFSObject::TRASH: return "TRASH";
    case QFSObject::DEL_TRASH: return "DEL_TRASH";
    case QFSObject::LOCAL_DELETED_PURGED: return "LOCAL_DELETED_PURGED";
    }
    return {};
}

} // namespace

QFSObject::Path QFSObject::getTrunkPathBased(const std::string& name) const
{
    // The name may span several levels, as "/" passes through the repair unchanged.
    return m_trunkPath / cleanName(name);
}

QFSObject::Path QFSObject::getLocalPathBased(const std::string& name) const
{
    // Without this check the child would get a relative path made of its name alone.
    if (m_localPath.empty())
        return {};
    return m_localPath / name;
}

std::string QFSObject::typeToString(Type type)
{
    const std::string number = fmt::format("{}", static_cast<std::int32_t>(type));
    const std::string name = typeName(type);
    return name.empty() ? number : fmt::format("{}({})", name, number);
}

// LOCAL_DELETED gives "LOCAL_DELETED(175) archived in cloud"; an unlisted 42 gives "42".
std::string QFSObject::stateToString(State state)
{
    const std::string number = fmt::format("{}", static_cast<std::int32_t>(state));
    const std::string name = stateName(state);
    if (name.empty())
        return number;
    std::string text = fmt::format("{}({})", name, number);
    if (state == LOCAL_DELETED)
        text += " archived in cloud";
    if (state == LOCAL_DELETED_PURGED)
        text += " deleted in cloud";
    return text;
}

const char* QFSObject::eventToString(Event event)
{
    // Indexed by the event's value, so the order must follow QFSObjectEvent from 0.
    static const std::array<const char*, 13> names = {
        "ignored",     "uploadQueue",     "uploading",  "uploaded",      "uploadingError",
        "downloadQueue", "downloading",   "downloaded", "downloadingError", "deleted",
        "deletedPurged", "uploadPreparation", "downloadPreparation"};
    // A negative value wraps to a large unsigned one, so the single bound check below covers both
    // ends.
    const auto index = static_cast<std::uint32_t>(event);
    return index < names.size() ? names[index] : "unknown";
}

std::string QFSObject::toString() const
{
    return fmt::format("localPath=\"{}\" cloudPath=\"{}\" id={} parentGuid={}", m_localPath.string(),
                       m_trunkPath.string(), m_id, m_parentId);
}

} // namespace qv
