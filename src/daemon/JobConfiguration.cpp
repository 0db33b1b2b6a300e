/*
 * Holds a shared JSON document beside a baseline copy, and provides the helpers that find rule
 * sets in such documents and merge them. Local edits go into the document; the baseline stays as
 * it was until it is reset from the document or set to the service's copy. The lock lives in a
 * separately shared link, so it can outlive the configuration. Lifetime follows an intrusive count
 * that starts at zero.
 */
#include "daemon/JobConfiguration.h"

#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "utils/Error.h"

namespace qv {

struct JobConfiguration::Impl {
    std::atomic<std::int64_t> references{0};
    std::shared_ptr<ConfigurationLink> link = std::make_shared<ConfigurationLink>();
    std::shared_ptr<json> document = std::make_shared<json>();
    json baseline;
};

JobConfiguration::JobConfiguration()
{
    m_impl->link->owner = this;
}

JobConfiguration::~JobConfiguration()
{
    // Waits for a job that is using the owner under this lock. Jobs that still hold the link keep
    // the mutex alive and find a null owner afterwards.
    std::lock_guard guard(m_impl->link->lock);
    m_impl->link->owner = nullptr;
}

std::recursive_mutex& JobConfiguration::lock() const
{
    return m_impl->link->lock;
}

json& JobConfiguration::document()
{
    return *m_impl->document;
}

const json& JobConfiguration::document() const
{
    return *m_impl->document;
}

const std::shared_ptr<json>& JobConfiguration::sharedDocument() const
{
    return m_impl->document;
}

const std::shared_ptr<ConfigurationLink>& JobConfiguration::link() const
{
    return m_impl->link;
}

std::int64_t JobConfiguration::getGeneration() const
{
    std::lock_guard guard(lock());
    const auto& doc = document();
    const auto it = doc.is_object() ? doc.find("generation") : doc.end();
    // Only an integer counts: 7 gives 7, while "7", 7.5 or a document that is not an object gives
    // 0.
    return it != doc.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

void JobConfiguration::updateGeneration(const json& reply)
{
    if (!reply.is_object())
        return;
    std::lock_guard guard(lock());
    // Throws when the reply has no "generation" or it is not a number. The baseline is not
    // touched, so it may differ from the document until it is reset.
    document()["generation"] = reply.at("generation").get<std::int64_t>();
    document().erase("defaultImplementation");
}

void JobConfiguration::resetConfigChanged()
{
    std::lock_guard guard(lock());
    // A deep copy, so later edits of the document do not reach the baseline.
    m_impl->baseline = document();
}

const json& JobConfiguration::baseline() const
{
    return m_impl->baseline;
}

void JobConfiguration::setBaseline(json serviceCopy)
{
    std::lock_guard guard(lock());
    m_impl->baseline = std::move(serviceCopy);
}

void JobConfiguration::replaceDocument(json document)
{
    std::lock_guard guard(lock());
    // A new object is allocated instead of assigning into the old one, because holders of the old
    // shared pointer must keep their content. References taken earlier from document() do not
    // follow the change.
    m_impl->document = std::make_shared<json>(std::move(document));
}

json& jobRuleSetArray(json& document, const char* key)
{
    // Indexing inserts a null for an absent key, so an absent key and an explicit null both become
    // an empty list.
    auto& array = document[key];
    if (array.is_null())
        array = json::array();
    if (!array.is_array())
        QV_THROW(std::runtime_error(fmt::format("\"{}\" is not a list", key)));
    return array;
}

std::string jobRuleSetId(const json& ruleSet)
{
    // The presence of "jobId" decides, not its type: {"jobId": 5, "id": "a"} gives "", without
    // falling back to "id".
    const auto it = ruleSet.find(ruleSet.contains("jobId") ? "jobId" : "id");
    return it != ruleSet.end() && it->is_string() ? it->get<std::string>() : std::string();
}

const json* jobRuleSetById(const json& document, const char* key, const std::string& id)
{
    const auto array = document.find(key);
    // An empty id is refused because jobRuleSetId gives "" for rule sets without a text id, which
    // would otherwise match. With duplicate ids the first entry wins.
    if (id.empty() || array == document.end() || !array->is_array())
        return nullptr;
    for (const auto& ruleSet : *array)
        if (jobRuleSetId(ruleSet) == id)
            return &ruleSet;
    return nullptr;
}

json jobMergeThreeWay(const json& base, const json& local, const json& newer)
{
    if (!base.is_object() || !local.is_object() || !newer.is_object())
        return local == base ? newer : local;
    // With base {a:1, b:2}, local {a:1, b:3} and newer {a:5, b:2, c:9} the result is {a:5, b:3,
    // c:9}: only b was changed locally.
    json merged = newer;
    const auto valueOf = [](const json& object, const std::string& key) -> const json* {
        const auto found = object.find(key);
        return found == object.end() ? nullptr : &*found;
    };
    const auto mergeKey = [&](const std::string& key) {
        const json* mine = valueOf(local, key);
        const json* before = valueOf(base, key);
        // Unchanged locally, so the newer side's value, or its absence, stands.
        if ((mine == nullptr) == (before == nullptr) && (mine == nullptr || *mine == *before))
            return;
        if (mine)
            merged[key] = *mine;
        else
            merged.erase(key);
    };
    for (const auto& item : local.items())
        mergeKey(item.key());
    // The first loop finds keys changed or added locally; this one finds those removed locally.
    // Keys in both are visited twice with the same result.
    for (const auto& item : base.items())
        mergeKey(item.key());
    return merged;
}

void intrusive_ptr_add_ref(JobConfiguration* configuration)
{
    configuration->m_impl->references.fetch_add(1);
}

void intrusive_ptr_release(JobConfiguration* configuration)
{
    // fetch_sub returns the count before the decrement, so 1 marks the last reference.
    if (configuration->m_impl->references.fetch_sub(1) == 1)
        delete configuration;
}

} // namespace qv
