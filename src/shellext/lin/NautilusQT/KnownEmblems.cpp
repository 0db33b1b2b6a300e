/*
 * Splits each path into folder and name and keeps its record in a hash per folder, so that forget
 * drops a folder in one step and keepOnly can make room once set refuses a new name.
 */
#include "NautilusQT/KnownEmblems.h"

#include <QFileInfo>
#include <QHash>
#include <QSet>

namespace qv::shellext {

struct KnownEmblems::Impl {
    // By folder, then by name in it: a name takes a fraction of a path's memory.
    QHash<QString, QHash<QString, Known>> folders;

    // The result points into the hash: use it before the next set, keepOnly or forget, which may
    // move or remove the record.
    Known* find(const QString& path)
    {
        const QFileInfo file(path);
        const auto folder = folders.find(file.path());
        if (folder == folders.end())
            return nullptr;
        const auto known = folder->find(file.fileName());
        return known == folder->end() ? nullptr : &*known;
    }
};

KnownEmblems::KnownEmblems() : m_impl(std::make_unique<Impl>()) {}

KnownEmblems::~KnownEmblems() = default;

const KnownEmblems::Known* KnownEmblems::find(const QString& path) const
{
    return m_impl->find(path);
}

bool KnownEmblems::set(const QString& path, const char* emblem, bool lookedAgain)
{
    const QFileInfo file(path);
    auto& folder = m_impl->folders[file.path()];
    const QString name = file.fileName();
    // A full folder still takes a new emblem for a name it has.
    if (folder.size() >= MAX_PER_FOLDER && !folder.contains(name))
        return false;
    // Only the pointer is stored, so the emblem's text must outlive the record.
    folder.insert(name, {emblem, lookedAgain});
    return true;
}

void KnownEmblems::lookAgain(const QString& path)
{
    if (Known* known = m_impl->find(path))
        known->lookedAgain = true;
}

bool KnownEmblems::asked(const QString& path)
{
    Known* known = m_impl->find(path);
    if (!known)
        return false;
    const bool owed = known->lookedAgain;
    // One lookAgain pays for one ask: a second ask returns false.
    known->lookedAgain = false;
    return owed;
}

void KnownEmblems::keepOnly(const QString& folder, const QStringList& entries)
{
    const auto records = m_impl->folders.find(folder);
    if (records == m_impl->folders.end())
        return;
    QSet<QString> names;
    // "/a/b/" must lose its slash to give "b", as fileName() would be empty.
    for (const QString& entry : entries)
        names.insert(QFileInfo(entry.endsWith(QLatin1Char('/')) ? entry.chopped(1) : entry).fileName());
    for (auto known = records->begin(); known != records->end();)
        known = names.contains(known.key()) ? std::next(known) : records->erase(known);
}

void KnownEmblems::forget(const QString& folder)
{
    m_impl->folders.remove(folder);
}

} // namespace qv::shellext
