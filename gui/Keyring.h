// Keyring: the desktop's secret store (the Secret Service, through QtKeychain), used for the
// remembered password and the proxy password. Each call waits for the store's answer in a local
// event loop, at most `timeoutMs`; a store that does not answer in time, or no store at all, is
// reported as Unavailable, and the caller keeps the secret elsewhere. Main thread only.
#pragma once

#include <QString>

#include <functional>

class Keyring {
public:
    enum class Result { Done, NotFound, Unavailable };
    // A write that outlived the limit may still land later (a locked keyring that the user unlocks):
    // called then, on the main thread and outside the keyring's own signal, with whether it did.
    using LateWrite = std::function<void(bool stored)>;

    static Result read(const QString& key, QString& secret);
    static Result write(const QString& key, const QString& secret, LateWrite late = {});
    static Result erase(const QString& key);
    // Whether the desktop's Secret Service keeps the key's entry in a locked collection: a read
    // then finds nothing until the user unlocks it. Asked without an unlock prompt, so that it can
    // be asked again and again; false when no Secret Service answers or it holds no such entry.
    static bool isLocked(const QString& key);

    // How long one call waits for the store.
    static int timeoutMs;
};
