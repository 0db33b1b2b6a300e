// A backup job for the object source's tests: fixed rules and limits, counters it can be asked about.
#pragma once

#include <cstdint>
#include <string>

#include <boost/filesystem/path.hpp>

#include "core/QFSObject.h"
#include "core/QFSObjectSourceJob.h"

namespace qv::test {

class TestJob : public ObjectSourceJob {
public:
    bool sync = false;
    // Both cutoffs are handed out by reference below, so the code under test can change them and a
    // test can read the result here.
    std::int64_t mirroringCutoff = -1;
    std::int64_t versionCutoff = -1;
    EncryptionKeyTypes::EncryptionKeyType keyType = EncryptionKeyTypes::NO_KEY;
    // The default "/" accepts each absolute path.
    boost::filesystem::path ruleFolder = "/";
    std::int64_t transferred = 0;
    int interruptChecks = 0;

    bool isSync() const override { return sync; }
    std::string getId() const override { return "00000000-0000-0000-0000-00000000abcd"; }
    std::string getName() const override { return "test job"; }
    bool fileSatisfiesRule(const boost::filesystem::path& path, bool) const override
    {
        // Searching backwards from position 0 can only match at the start, so this is a prefix
        // test: "/home/u/a/n" satisfies the rule folder "/home/u/a".
        return path.string().rfind(ruleFolder.string(), 0) == 0;
    }
    void checkInterrupt() override { ++interruptChecks; }
    void growTransferred(const QFSObject& object, bool subtract) override
    {
        // The size is made signed before it is negated, so subtracting an object of 12 bytes adds
        // -12 to the total.
        transferred += subtract ? -std::int64_t(object.getSize()) : std::int64_t(object.getSize());
    }
    std::int64_t& getMirroringCutoff() override { return mirroringCutoff; }
    std::int64_t& getVersionCutoffNumber() override { return versionCutoff; }
    EncryptionKeyTypes::EncryptionKeyType getEncryptionKeyType() const override { return keyType; }
    JobSetPtr getJobSet() override { return nullptr; }
};

} // namespace qv::test
