// The desktop application end to end (DesktopTest.cpp); its main is DesktopTestMain.cpp.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QPair>
#include <QString>

#include <cstdint>
#include <memory>

#include "common/EmulatorFixture.h"

class QQuickWindow;
class QSignalSpy;
class QuovaneLinuxApp;
class QuovaneLinuxAppStart;

class DesktopTest : public QObject {
    Q_OBJECT

public:
    // home: the temporary home; stubs: the folder of the recording xdg-open, first on PATH.
    DesktopTest(QuovaneLinuxApp& app, QString home, QString stubs);
    ~DesktopTest() override;

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void firstStartShowsTheWizard();
    void serviceControlRunEndsAtOnce();
    void signingInStartsTheDaemon();
    void launchCreatesTheDefaultJobs();
    void showCommandOpensTheSignedInPage();
    void sharePasswordCommandAsksAndShares();
    void preferencesShowEveryTab();
    void verboseLoggingBoxReachesTheDaemon();
    void secondInstanceHandsItsLinkOver();
    void quitStopsTheDaemon();

private:
    QString openedUrls() const;
    std::int64_t deviceId() const;
    QString defaultJobId();
    QQuickWindow* preferencesWindow() const;
    QPair<int, QByteArray> localCall(const QByteArray& method, const QString& path, const QByteArray& body = {});

    QuovaneLinuxApp& m_app;
    const QString m_home;
    const QString m_stubs;
    std::unique_ptr<qv::test::Emulator> m_emulator;
    std::unique_ptr<QSignalSpy> m_raised;
    std::unique_ptr<QuovaneLinuxAppStart> m_start;
    // What one case leaves for the next.
    QString m_backupFolder;
    QByteArray m_fileContent;
    std::int64_t m_objectId = 0;
};
