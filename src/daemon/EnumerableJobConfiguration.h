// A configuration with its list of jobs (newest first where jobs are added at the front), and what
// the backup and the device configuration share: the load of a document with its rollback to the
// empty local document, and the merge of a newer service copy's jobs. The list belongs to the
// owning service's thread; other threads take a snapshot with jobs().
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/Log.h"
#include "daemon/JobConfiguration.h"
#include "daemon/JobSet.h"

namespace qv {

template <typename JobPtr>
class EnumerableJobConfiguration : public JobConfiguration {
public:
    using List = std::list<JobPtr>;

    typename List::iterator begin() { return m_jobs.begin(); }
    typename List::iterator end() { return m_jobs.end(); }
    typename List::const_iterator begin() const { return m_jobs.begin(); }
    typename List::const_iterator end() const { return m_jobs.end(); }

    void remove(const JobPtr& job)
    {
        std::lock_guard guard(lock());
        m_jobs.remove(job);
    }

    std::vector<JobPtr> jobs() const
    {
        std::lock_guard guard(lock());
        return {m_jobs.begin(), m_jobs.end()};
    }

    // The empty local document of this kind, without jobs: what a device starts with, and what a
    // load that fails leaves behind.
    void resetConfiguration()
    {
        destroyJobs();
        replaceDocument(freshDocument());
    }

protected:
    // What a load needs from the kind of configuration: the document's array of rule sets, how a
    // job is built on one, what each loaded job and the loaded document still need, and the empty
    // document.
    virtual const char* ruleSetsKey() const = 0;
    virtual JobPtr buildJob(json& ruleSet) = 0;
    virtual void jobLoaded(const JobPtr&) {}
    // Under the lock, once every job is built.
    virtual void documentLoaded(json&) {}
    virtual json freshDocument() const = 0;

    // Replaces the document and its jobs by the given document and jobs built on it. A document
    // with no "generation", or a rule set no job can be built from, leaves the empty local
    // document instead, and the error goes on to the caller; the jobs built until then are gone
    // with it.
    void loadDocument(const json& loaded)
    {
        destroyJobs();
        replaceDocument(loaded);
        try {
            document().at("generation").template get<std::int64_t>();
            for (auto& ruleSet : jobRuleSetArray(document(), ruleSetsKey())) {
                auto job = buildJob(ruleSet);
                jobLoaded(job);
                std::lock_guard guard(lock());
                m_jobs.push_back(job);
            }
            std::lock_guard guard(lock());
            documentLoaded(document());
        } catch (...) {
            resetConfiguration();
            throw;
        }
        resetConfigChanged();
    }

    // How a merge treats the jobs of one kind of configuration.
    struct MergeRules {
        const char* kind;          // "backup" or "restore", for the log lines
        const char* ruleSetsKey;   // the document's array of rule sets
        std::function<JobPtr(json& ruleSet)> build;
        std::function<void(const JobPtr& job)> beforeRemoval; // before a job is replaced or removed
        std::function<void(const JobPtr& job)> afterBuild;
    };

    // Jobs that leave the configuration stop and keep a copy of their rules, so that a task still
    // running one never reads a document that is replaced.
    void destroyJobs()
    {
        List jobs;
        {
            std::lock_guard guard(lock());
            jobs.swap(m_jobs);
        }
        for (const auto& job : jobs)
            job->destroy();
    }

    // Matches jobs by id and merges three ways against the baseline (the copy the service held
    // when the two last agreed), so that no unsent local edit is lost: a job keeps every key the
    // user changed here and takes the service's changes of the others; a renamed job keeps its
    // object, a changed one is replaced by a new job on the same document entry. A job the newer
    // copy lacks is removed unless it was made or changed here; a new one is added in front unless
    // the user removed it here. The sync job is never replaced or removed. The caller then makes
    // the newer copy the baseline.
    void mergeJobs(const std::vector<JobPtr>& newerJobs, const MergeRules& rules)
    {
        json base;
        json localDocument;
        {
            std::lock_guard guard(lock());
            base = baseline();
            localDocument = document();
        }
        std::set<std::string> localIds;
        for (auto it = m_jobs.begin(); it != m_jobs.end();) {
            localIds.insert((*it)->getId().str());
            if ((*it)->isSync())
                ++it;
            else
                mergeJob(it, newerJobs, rules, jobRuleSetById(base, rules.ruleSetsKey, (*it)->getId().str()));
        }
        for (const auto& newerJob : newerJobs) {
            const std::string id = newerJob->getId().str();
            if (localIds.count(id))
                continue;
            if (jobRuleSetById(base, rules.ruleSetsKey, id) && !jobRuleSetById(localDocument, rules.ruleSetsKey, id)) {
                QV_INFO("Kept the removal of {} job {} made on this device", rules.kind, newerJob->getName());
                continue;
            }
            JobPtr job;
            {
                std::lock_guard guard(lock());
                auto& ruleSets = jobRuleSetArray(document(), rules.ruleSetsKey);
                ruleSets.push_back(newerJob->copyRuleSet());
                job = rules.build(ruleSets.back());
                m_jobs.push_front(job);
            }
            QV_INFO("Added {} job {}", rules.kind, job->getName());
            if (rules.afterBuild)
                rules.afterBuild(job);
        }
    }

    List m_jobs;

private:
    void mergeJob(typename List::iterator& it, const std::vector<JobPtr>& newerJobs, const MergeRules& rules,
                  const json* base)
    {
        const JobPtr job = *it;
        const std::string id = job->getId().str();
        JobPtr newerJob;
        for (const auto& candidate : newerJobs)
            if (candidate->getId().str() == id)
                newerJob = candidate;
        if (!newerJob) {
            if (!base || job->isDifferentRuleSets(*base) == RuleSetComparisons::Different) {
                QV_INFO("Kept {} job {} made or changed on this device", rules.kind, job->getName());
                ++it;
                return;
            }
            QV_INFO("Removed {} job {}", rules.kind, job->getName());
            if (rules.beforeRemoval)
                rules.beforeRemoval(job);
            job->destroy();
            std::lock_guard guard(lock());
            it = m_jobs.erase(it);
            auto& ruleSets = jobRuleSetArray(document(), rules.ruleSetsKey);
            for (auto entry = ruleSets.begin(); entry != ruleSets.end();)
                entry = jobRuleSetId(*entry) == id ? ruleSets.erase(entry) : std::next(entry);
            return;
        }
        ++it;
        const json newerRules = newerJob->copyRuleSet();
        const json merged = jobMergeThreeWay(base ? *base : newerRules, job->copyRuleSet(), newerRules);
        const auto comparison = job->isDifferentRuleSets(merged);
        if (comparison == RuleSetComparisons::NameOnly) {
            const auto oldName = job->getName();
            job->setName(merged.at("name").get<std::string>());
            QV_INFO("Updated {} job name {} -> {}", rules.kind, oldName, job->getName());
        }
        if (comparison != RuleSetComparisons::Different)
            return;
        if (rules.beforeRemoval)
            rules.beforeRemoval(job);
        auto* entry = const_cast<json*>(job->getRuleSetPtr());
        job->destroy();
        JobPtr fresh;
        {
            std::lock_guard guard(lock());
            *entry = merged;
            fresh = rules.build(*entry);
            *std::prev(it) = fresh;
        }
        QV_INFO("Updated {} job {}", rules.kind, fresh->getName());
        if (rules.afterBuild)
            rules.afterBuild(fresh);
    }
};

} // namespace qv
