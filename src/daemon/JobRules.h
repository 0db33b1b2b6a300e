// Which local or cloud paths a job covers: its include paths (the folders that scans start from),
// excluded paths, and included or excluded file extensions, built once from the rule array of the
// job's rule set ("brs" or "drs"). Immutable once built; safe to read from any thread.
#pragma once

#include <optional>
#include <vector>

#include "utils/Glob.h"
#include "utils/Json.h"
#include "utils/PathUtil.h"

namespace qv {

namespace Verbs {
enum Verb : int {
    Exclude = 0,
    Include = 1,
    MaxVersionsNumber = 2, // retention of backup jobs: versions kept
    VersionMaxAge = 3,     // retention: age of versions
    ArchivedMaxAge = 4,    // retention: age of deleted files' archives
    RestoreArchived = 5,   // device jobs: restore archived objects too
};
} // namespace Verbs

namespace Predicates {
enum Predicate : int {
    Extensions = 0,
    CutoffBefore = 2, // device jobs: a point-in-time "cutoff"
    CutoffAt = 3,
    Path = 5,
};
} // namespace Predicates

namespace OverwriteDirectives {
// Interpreted by the restore task; the job model produces only these two.
enum OverwriteDirective : int {
    Overwrite = 1,
    RestoreArchived = 3,
};
} // namespace OverwriteDirectives

class JobRules {
public:
    JobRules() = default;
    // localPaths: the rule paths are local paths (backup jobs, the sync job), converted to the
    // account's file-system root; otherwise they are cloud paths. Throws the JSON library's error
    // for a rule without "verb" or "predicate".
    JobRules(const json& rules, bool localPaths);

    const std::vector<Path>& includePaths() const { return m_includePaths; }
    bool isWildCardIncludePaths() const { return m_wildCard; }
    bool isFolderBased() const { return m_folderBased; }

    bool fileSatisfiesIncludePathRule(const Path& path) const;
    bool fileSatisfiesRule(const Path& path, bool isFile) const;

private:
    void addIncludePath(Path path);
    void cutWildCards();

    std::vector<Path> m_includePaths;
    PathRegex m_includeRegex;
    std::optional<PathRegex> m_excludedPathsRegex;
    std::optional<PathRegex> m_includedExtsRegex;
    std::optional<PathRegex> m_excludedExtsRegex;
    bool m_wildCard = false;
    bool m_folderBased = true;
};

} // namespace qv
