/*
 * Turns a rule array into include folders and match patterns, then tests paths against them. The
 * constructor sorts the rules by verb and predicate, builds the include pattern from the full
 * paths, and only then shortens wildcard paths to the folders where scans start. Filters that no
 * rule asks for stay unset and let everything pass. Folders are tested by path alone, files by
 * their folder and then by name.
 */
#include "daemon/JobRules.h"

#include <algorithm>
#include <string>

#include "core/AccountInfo.h"
#include "utils/FileUtil.h"

namespace qv {

namespace {

std::string jobRulesTrimSeparators(std::string text)
{
    // The size check keeps a lone "/" intact: "/data//" becomes "/data", "/" stays "/".
    while (text.size() >= 2 && (text.back() == '/' || text.back() == '\\'))
        text.pop_back();
    return text;
}

std::vector<std::string> jobRulesExtensionPatterns(const json& exts)
{
    std::vector<std::string> patterns;
    for (const auto& ext : exts) {
        auto text = ext.get<std::string>();
        // A text without a dot is taken as a bare extension, "txt" to "*.txt"; one with a dot,
        // such as "*.txt", is used as it stands.
        patterns.push_back(text.find('.') == std::string::npos ? "*." + text : text);
    }
    return patterns;
}

} // namespace

JobRules::JobRules(const json& rules, bool localPaths)
{
    std::vector<Path> excludedPaths;
    std::vector<std::string> includedExts;
    std::vector<std::string> excludedExts;
    for (const auto& rule : rules) {
        const auto verb = rule.at("verb").get<int>();
        const auto predicate = rule.at("predicate").get<int>();
        Path path = rule.value("path", std::string());
        if (localPaths && !path.empty())
            path = jobRulesTrimSeparators(util::canonicalizeCase(svc<AccountInfo>()->toRealPath(path)).string());
        std::vector<std::string> exts;
        if (rule.contains("exts"))
            exts = jobRulesExtensionPatterns(rule.at("exts"));

        // Paths add up over several rules, while a later extension rule replaces the earlier one
        // of the same verb. Other combinations, such as the retention verbs, have no effect here.
        if (verb == Verbs::Exclude && predicate == Predicates::Extensions)
            excludedExts = exts;
        else if (verb == Verbs::Exclude && predicate == Predicates::Path)
            excludedPaths.push_back(path);
        else if (verb == Verbs::Include && predicate == Predicates::Extensions)
            includedExts = exts;
        else if (verb == Verbs::Include && predicate == Predicates::Path) {
            // A local path must be absolute and not the bare root; a cloud path must start at "/",
            // and "/" itself is accepted.
            const bool accepted = localPaths ? path.is_absolute() && path != path.root_path()
                                             : path.root_path() == "/";
            if (accepted)
                addIncludePath(path);
        }
    }
    // Must come before cutWildCards, which removes the wildcards from the paths this pattern is
    // built from.
    m_includeRegex = PathRegex(m_includePaths);
    cutWildCards();

    if (!excludedPaths.empty()) {
        m_excludedPathsRegex.emplace(excludedPaths);
        // Exclusions and extension filters clear this flag; wildcards alone do not.
        m_folderBased = false;
    }
    if (!includedExts.empty()) {
        m_includedExtsRegex.emplace(includedExts);
        m_folderBased = false;
    }
    // An extension both included and excluded counts as included: with "*.txt" included, an
    // exclusion of "*.txt" and "*.log" shrinks to "*.log".
    std::erase_if(excludedExts, [&](const std::string& ext) {
        return std::find(includedExts.begin(), includedExts.end(), ext) != includedExts.end();
    });
    if (!excludedExts.empty()) {
        m_excludedExtsRegex.emplace(excludedExts);
        m_folderBased = false;
    }
}

// A path that covers an entry already listed takes its place; one covered by an entry is dropped.
void JobRules::addIncludePath(Path path)
{
    for (auto& entry : m_includePaths) {
        // With "/a/b" listed, adding "/a" replaces it; with "/a" listed, adding "/a/b" changes
        // nothing.
        if (util::hasParentOrEquals(entry, path)) {
            entry = std::move(path);
            return;
        }
        if (util::hasParentOrEquals(path, entry))
            return;
    }
    m_includePaths.push_back(std::move(path));
}

// Scans start from the folder before the first wildcard; the pattern set keeps the full patterns.
void JobRules::cutWildCards()
{
    for (auto& entry : m_includePaths) {
        std::string text = entry.string();
        const auto wild = text.find_first_of("*?");
        if (wild == std::string::npos)
            continue;
        m_wildCard = true;
        text.erase(wild);
        const auto separator = text.find_last_of("/\\");
        if (separator != std::string::npos && separator != 0)
            text.erase(separator);
        else if (separator == 0)
            text = text.substr(0, 1);
        entry = text;
    }
}

bool JobRules::fileSatisfiesIncludePathRule(const Path& path) const
{
    return !m_includePaths.empty() && m_includeRegex.match(path.string());
}

bool JobRules::fileSatisfiesRule(const Path& path, bool isFile) const
{
    // A file is judged by its folder: "/a/b.txt" is tested as "/a/".
    const std::string folderText = isFile ? path.parent_path().string() + "/" : path.string();
    // Include paths are checked here only when one has a wildcard. Otherwise true does not prove
    // that the path lies under an include path; fileSatisfiesIncludePathRule tests that.
    if (m_wildCard && !fileSatisfiesIncludePathRule(folderText))
        return false;
    if (m_excludedPathsRegex && m_excludedPathsRegex->match(folderText))
        return false;
    if (!isFile)
        return true;
    const std::string name = path.filename().string();
    if (m_includedExtsRegex && !m_includedExtsRegex->match(name))
        return false;
    // Exclusion is tested last, so a name that passed the included patterns can still be refused
    // by a different excluded pattern.
    return !(m_excludedExtsRegex && m_excludedExtsRegex->match(name));
}

} // namespace qv
