// What the Nautilus extension last gave Nautilus for each file of the folders Nautilus holds: an
// emblem or none, and whether the extension has told Nautilus to look at the file again since.
// Nautilus then asks about the file once, and the module puts the emblem on; an ask that was not
// owed is Nautilus's own, after the file itself changed. An emblem goes to Nautilus only when it
// differs from this one: each costs Nautilus a new look at the file.
//
// One record per file of a held folder, kept as long as Nautilus holds a file of the folder, so
// that a folder shown again, or as large as any, is never handed its unchanged emblems anew.
// Main thread only.
#pragma once

#include <memory>

#include <QString>
#include <QStringList>

namespace qv::shellext {

class KnownEmblems {
public:
    // The records of one folder at most: more than its listing holds (files come and go).
    static constexpr int MAX_PER_FOLDER = 150000;

    struct Known {
        // nullptr: no emblem.
        const char* emblem = nullptr;
        bool lookedAgain = false;
    };

    KnownEmblems();
    ~KnownEmblems();
    KnownEmblems(const KnownEmblems&) = delete;
    KnownEmblems& operator=(const KnownEmblems&) = delete;

    // The record of the cleaned path; nullptr when there is none.
    const Known* find(const QString& path) const;
    // Records what Nautilus was given for the path; false when its folder holds MAX_PER_FOLDER
    // records already and the path is not one of them.
    bool set(const QString& path, const char* emblem, bool lookedAgain);
    // Nautilus is told to look at the file again: its next ask is owed.
    void lookAgain(const QString& path);
    // Nautilus asked about the file: whether the ask was owed (no record: false).
    bool asked(const QString& path);
    // Keeps the records of the folder's entries (cleaned paths, folders with a trailing "/").
    void keepOnly(const QString& folder, const QStringList& entries);
    void forget(const QString& folder);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace qv::shellext
