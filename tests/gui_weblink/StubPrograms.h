// Stub transfer programs for the web-link suites: a small shell script named like the real program
// (<applicationName>-Core) in a temporary folder, which the items find once the test has pointed
// them there. The stub records its arguments ("argv", one per line) and its standard-input line
// ("stdin") in its folder, then runs the body it was written with.
#pragma once

#include <QString>
#include <QTemporaryDir>

namespace qvtest {

class StubPrograms {
public:
    // Points the items at the (empty) folder, and back at the application's own at the end.
    StubPrograms();
    ~StubPrograms();

    // Puts a stub with the body in place, replacing the last one (a running one goes on as it was).
    void use(const QString& body, bool executable = true);
    QString folder() const { return m_dir.path(); }
    QString recorded(const QString& file) const;
    // Lets a stub that waits for it go on.
    void release() const;

private:
    QTemporaryDir m_dir;
};

// A JSON progress line as the daemon prints it, for a stub's body.
QString progressLine(const QString& state, int progress, const QString& details, qint64 size, bool isFile);

} // namespace qvtest
