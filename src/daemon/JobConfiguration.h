// The base of the backup and the device configuration: a JSON document that the cloud service
// keeps for the device, the baseline copy that change detection compares against, and the jobs
// built on the document's rule sets. Reference counted (intrusive); the configuration lock is
// recursive and shared with the jobs, which read their rule sets under it. The owning job
// service calls load, merge and change detection from one thread; the other operations take the
// lock and may come from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <boost/smart_ptr/intrusive_ptr.hpp>

#include "core/CoreModule.h"
#include "utils/Json.h"

namespace qv {

class JobConfiguration;

void intrusive_ptr_add_ref(JobConfiguration* configuration);
void intrusive_ptr_release(JobConfiguration* configuration);

// What a configuration shares with its jobs: its lock, and who owns the document now. The owner
// is cleared when the configuration goes, so a job never reaches a configuration that is gone.
struct ConfigurationLink {
    std::recursive_mutex lock;
    JobConfiguration* owner = nullptr;
};

class JobConfiguration {
public:
    JobConfiguration();
    JobConfiguration(const JobConfiguration&) = delete;
    JobConfiguration& operator=(const JobConfiguration&) = delete;
    virtual ~JobConfiguration();

    virtual bool isConfigChanged() = 0;

    std::recursive_mutex& lock() const;
    // The working document. Jobs point into it; replace it only before jobs are built on it.
    json& document();
    const json& document() const;
    const std::shared_ptr<json>& sharedDocument() const;
    const std::shared_ptr<ConfigurationLink>& link() const;

    // "generation", 0 when absent.
    std::int64_t getGeneration() const;
    // After the service accepted the local copy: its "generation" becomes ours.
    void updateGeneration(const json& reply);
    void resetConfigChanged();
    // Changes are found by comparing with the baseline only.
    void setConfigChanged() {}

    friend void intrusive_ptr_add_ref(JobConfiguration* configuration);
    friend void intrusive_ptr_release(JobConfiguration* configuration);

protected:
    const json& baseline() const;
    // The copy the service holds now: local changes are whatever differs from it.
    void setBaseline(json serviceCopy);
    // Starts a fresh document; jobs still built on the old one keep it.
    void replaceDocument(json document);

private:
    struct Impl;
    PImpl<Impl> m_impl;
};

// The array of rule sets under the key, made empty when absent; throws for any other value.
json& jobRuleSetArray(json& document, const char* key);
// The id text of a rule set: "jobId", else "id"; "" when neither is a text.
std::string jobRuleSetId(const json& ruleSet);
// The rule set with this id in the document's array under the key, or null.
const json* jobRuleSetById(const json& document, const char* key, const std::string& id);
// Three-way merge of two JSON objects that both came from `base`: every key whose local value
// differs from the base keeps the local value (or stays absent), every other key takes the newer
// one. Anything but an object merges as one value.
json jobMergeThreeWay(const json& base, const json& local, const json& newer);

} // namespace qv
