// CloudfsLink: one "cloudfs://" web link from the service's web site, read and checked once. The
// link comes from a browser or from a second instance: every byte of it is hostile. The query after
// the first "?" is read the way the daemon's `cli cloudfs` reads it (pieces split at "&", empty
// pieces skipped, key before the first "=", the rest its value, both percent-decoded with "+" as a
// blank, keys compared exactly, a later duplicate wins), so that the desktop application shows and
// checks the very values the child acts on. The child never gets the link as it arrived: it gets
// `childLink`, which holds only the keys the daemon reads, encoded afresh.
// A plain value type; no thread restrictions.
#pragma once

#include <QString>

#include <optional>

class CloudfsLink {
public:
    // The two direction texts of a link.
    static const QString DOWNLOAD;
    static const QString UPLOAD;

    // A link longer than this is refused: the web site's links are a few hundred characters.
    static constexpr int MAX_LENGTH = 8192;

    // The checked link, or nothing with the reason (for the user, never containing the link).
    static std::optional<CloudfsLink> parse(const QString& text, QString* refusal = nullptr);

    // An object type between 200 and 399 is a file; anything else (not a number too) a folder.
    static bool isFile(const QString& objectType);

    // The query keys; a missing key is empty.
    QString username;
    QString accesskey;
    QString expires;
    QString objid;
    QString direction;
    QString xsharetoken;
    QString backend;
    QString objectname;
    QString objectType;

    bool isDownload() const { return direction == DOWNLOAD; }
    bool isFolder() const { return !isFile(objectType); }
    // The link signs in on its own: user name, access key and expiry are all there.
    bool carriesCredentials() const;
    // Object type "300": the object needs the account's personal key, so the account's own
    // credentials too.
    bool needsPersonalKey() const;

    // The link handed to the child: the keys that `cli cloudfs` reads, with `serviceBackend` (the
    // configured one) in place of whatever backend the link named.
    QString childLink(const QString& serviceBackend) const;

    // What may be logged of the link: direction, object type and whether it signs in itself.
    QString describe() const;
};
