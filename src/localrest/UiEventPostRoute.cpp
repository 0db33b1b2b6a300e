/*
 * Takes an event from a local client, adds what the UI needs to act on it and puts it into the UI
 * events queue. onHandle sorts events by type: those with one path or a path list get a reserved
 * event and a 202 answer and are then completed by prepareSinglePath or preparePathList, while the
 * rest are pushed at once under a new id. The prepare steps still run inside onHandle but after
 * the 202, so they report failures as error events. m_event is the parsed body, completed in place
 * before it is pushed.
 */
#include "localrest/UiEventPostRoute.h"

#include <set>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "core/QFSDAO.h"
#include "core/QvRestClientAccount.h"
#include "core/Signals.h"
#include "daemon/JobFileIdentity.h"
#include "localrest/AutologinToken.h"
#include "localrest/UiEventsQueue.h"
#include "utils/Constants.h"
#include "utils/FileUtil.h"
#include "utils/FsIdentity.h"

namespace qv::http {

namespace {

// Membership in these two sets decides both which fields onHandle requires and which prepare step
// runs. A new type that needs cloud data must be added to one of them, or it is pushed without
// any.
const std::set<std::string> EVENT_SINGLE_PATH{"show", "showVersions", "syncShare"};
const std::set<std::string> EVENT_PATH_LIST{"restore", "sharePassword", "share", "backupJob", "backup"};

std::string eventPathList(const char* type)
{
    // Doubled braces are fmt's escape for a single brace; only the type is filled in.
    return fmt::format("{{\n\t\"type\": \"{}\",\n\t\"localPaths\": [\"c:\\\\path1\", ... , \"c:\\\\pathN\"]\n}}\n",
                       type);
}

// The documentation page wraps the example in a pre block: close it, show each case in a block of
// its own, and leave the last one for the page to close.
std::string eventBodyExample()
{
    const std::pair<const char*, std::string> cases[] = {
        {"Show directory listing:",
         "{\n\t\"type\": \"show\",\n\t\"localPath\": \"c:\\\\path1\",\n\t\"showArchived\": false\n}\n"},
        {"Show file version:", "{\n\t\"type\": \"showVersions\",\n\t\"localPath\": \"c:\\\\path1\"\n}\n"},
        {"Create URL to share object:", eventPathList("share")},
        {"Create URL to share object password protected:", eventPathList("sharePassword")},
        {"Backup object immediately without backup job", eventPathList("backup")},
        {"Create new backup job with selected include paths", eventPathList("backupJob")},
        {"Restore objects immediately", eventPathList("restore")},
        {"Notify UI about operation success", "{\n\t\"type\": \"success\",\n\t\"sourceType\": \"operation_name\"\n}\n"},
        {"Notify UI about operation failure",
         "{\n\t\"type\": \"error\",\n\t\"sourceType\": \"operation_name\",\n\t\"errorMessage\": \"error description "
         "text\"\n}\n"},
        {"Forward event to queue",
         "{\n\t\"type\": \"forward\",\n\t\"subType\": \"operation_name\",\n\t\"args\": [\"...\", ... , \"...\"]\n}\n"},
    };
    std::string text = "</pre>";
    // Of the ten cases, the first nine get their closing tag here and the last is left open.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        text += cases[i].first;
        text += "<pre>" + cases[i].second;
        if (i + 1 < std::size(cases))
            text += "</pre>";
    }
    return text;
}

// The newest actual object of a local path in the local mirror of the cloud tree.
std::optional<QFSObject> eventObjectOf(const std::string& localPath)
{
    return svc<db::QFSDAO>()->getByLocalPath(localPath, SelectionTypes::PREFER_DIR, true);
}

// Whether every entry names a file or folder the jobs could reach. A daemon serving a desktop user
// looks with that user's rights, as its jobs would: a path the user may not see answers as one
// that does not exist, so that the answer tells nothing of a folder the user may not enter.
bool eventPathsExist(const nlohmann::json& paths)
{
    // The identity is looked up before the switch, and the scope object must stay named: it holds
    // the user's rights for the whole loop and gives them up on return. An empty list passes, as
    // there is no entry to fail.
    const auto identity = jobFileIdentity();
    const util::FsIdentityScope asUser(identity);
    for (const auto& entry : paths) {
        if (!entry.is_string() || !util::existsPath(entry.get<std::string>()))
            return false;
    }
    return true;
}

} // namespace

std::shared_ptr<PostEvent> PostEvent::newInstance()
{
    return std::make_shared<PostEvent>();
}

MetaHandler PostEvent::createMetaHandler()
{
    return sharedRoute<PostEvent>("Push new event to UI events queue", eventBodyExample());
}

void PostEvent::onHandle()
{
    checkLoggedIn();
    checkJsonConentType();
    // Checked before parsing, so an oversized body costs no parse.
    if (getRequest().body.size() > UiEventsQueue::maxEventBytes)
        throw JSONFailure(fmt::format("Event exceeds {} bytes", UiEventsQueue::maxEventBytes), reply::bad_request);
    m_event = nlohmann::json::parse(getRequest().body);
    m_type = m_event.at("type").get<std::string>();
    if (EVENT_SINGLE_PATH.count(m_type)) {
        // The value is dropped on purpose: the call is there to throw when the field is missing or
        // not a string, while the request can still be refused. After the 202 the same mistake
        // could only become an error event.
        m_event.at("localPath").get<std::string>();
        if (m_type == "show")
            m_event.at("showArchived");
        reserveEventAndWrite202Accept();
        prepareSinglePath();
    } else if (EVENT_PATH_LIST.count(m_type)) {
        if (!m_event.at("localPaths").is_array())
            throw JSONFailure("localPaths must be an array", reply::bad_request);
        // Only the array itself has been checked by now; its entries are examined in
        // preparePathList, so a bad entry leads to an error event.
        reserveEventAndWrite202Accept();
        preparePathList();
    } else {
        // Here only the presence of the fields is checked, not their type. A type that matches no
        // branch is pushed as it came.
        if (m_type == "success") {
            m_event.at("sourceType");
        } else if (m_type == "error") {
            m_event.at("sourceType");
            m_event.at("errorMessage");
        } else if (m_type == "forward") {
            // Unwraps the event: type "forward" with subType "refresh" and some args is queued as
            // type "refresh" with the same args.
            m_event["type"] = m_event.at("subType");
            m_event.erase("subType");
        }
        // No event was reserved on this branch, so the push takes a fresh id.
        pushEvent(nextEventId(), m_event);
    }
    getReply().headers.emplace_back(headers::CONNECTON, "close");
}

// Completes the event from the local mirror of the cloud tree. An object not found there, or any
// other exception, becomes an error event with the original type as its source.
void PostEvent::prepareSinglePath()
{
    try {
        const auto localPath = m_event.at("localPath").get<std::string>();
        const auto object = eventObjectOf(localPath);
        if (!object)
            throw std::runtime_error(fmt::format("Object {} not found in the cloud", localPath));
        m_event["cloudPath"] = object->getTrunkPath().string();
        m_event["objectId"] = object->getId();
        // The key is left out when the object has no token, so a reader must test for its
        // presence.
        if (!object->getXShareToken().empty())
            m_event["xShareToken"] = object->getXShareToken();
        m_event["autologinToken"] = eventAutologinToken();
        pushCurrentEvent(m_event);
    } catch (const std::exception& e) {
        lifecycleEventError(m_type, e.what(), "ERROR_OBJECT_NOT_FOUND");
    }
}

void PostEvent::addObjectIds()
{
    // Indexing creates the member as null when it is absent, and anything but an array is replaced
    // by an empty one. An array already in the body is kept and the ids found are appended to it.
    auto& ids = m_event["objectIds"];
    if (!ids.is_array())
        ids = nlohmann::json::array();
    for (const auto& entry : m_event.at("localPaths")) {
        const auto object = eventObjectOf(entry.get<std::string>());
        // One unknown path fails the whole event, so the UI does not get a list that covers only
        // some of the paths.
        if (!object)
            throw std::runtime_error(fmt::format("Object {} not found in the cloud", entry.dump()));
        ids.push_back(object->getId());
    }
}

// Checks the paths, adds ids where the type needs them, then either finishes the work here, for
// "share", or hands the completed event to the UI.
void PostEvent::preparePathList()
{
    try {
        if (!eventPathsExist(m_event.at("localPaths")))
            throw std::runtime_error("localPaths entries should exists");
        // The two backup types skip the lookup, because what they name need not be in the cloud
        // yet.
        if (m_type == "restore" || m_type == "share" || m_type == "sharePassword")
            addObjectIds();
        // This type ends here: the link is made on the current thread and the queue receives the
        // outcome, not the client's event. "sharePassword" goes on to the UI with its ids and
        // token instead.
        if (m_type == "share") {
            std::string link;
            // The inner try gives a failed link its own error code; without it the outer catch
            // would report an object not found. The return keeps a second event from following the
            // error.
            try {
                link = rest::postLinks(m_event.at("objectIds").get<std::vector<QfsId>>(), "");
            } catch (const std::exception& e) {
                lifecycleEventError("share", e.what(), "ERROR_CREATE_SHARE");
                return;
            }
            pushCurrentEvent({{"sourceType", "share"}, {"type", "success"}, {"linkId", link}});
            return;
        }
        // Of the types that get this far, only "backup" goes out without a login token.
        if (m_type != "backup")
            m_event["autologinToken"] = eventAutologinToken();
        pushCurrentEvent(m_event);
    } catch (const std::exception& e) {
        lifecycleEventError(m_type, e.what(), "ERROR_OBJECT_NOT_FOUND");
    }
}

} // namespace qv::http
