// The QML back ends: the usage and subscription texts of the General tab, the wizard's folder
// check, the tray's progress item, the Advanced tab's start values, and the rule that a write from
// QML emits only on a change while a setter emits every time.
#include <QQmlComponent>
#include <QQmlEngine>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include "AdvancedTab.h"
#include "BackendRegistry.h"
#include "GeneralTab.h"
#include "GuiTestMain.h"
#include "MainItem.h"
#include "Partner.h"
#include "ProgressTab.h"
#include "Settings.h"
#include "SystemTray.h"
#include "Wizard.h"

// Lets a std::function sit in a QVariant, which the "setter" column of writesAndSetters and its
// QFETCH need.
Q_DECLARE_METATYPE(std::function<void()>)

namespace {

// The 64-bit type keeps products such as 11 * GiB from overflowing, and it matches the quint64
// columns of usage_data, which accept exactly that type.
constexpr quint64 GiB = 1073741824ULL;

// A QML object whose write(backend, property, value) assigns the property from JavaScript, the
// way a page's handler or two-way binding does.
const char* const writerQml = R"(
import QtQml 2.15
import QuovaneQml.MainItem 1.0 as M
import QuovaneQml.Wizard 1.0 as W
import QuovaneQml.GeneralTab 1.0 as G
import QuovaneQml.AdvancedTab 1.0 as A
import QuovaneQml.ProgressTab 1.0 as P
import QuovaneQml.SystemTray 1.0 as S
QtObject {
    function write(backend, name, value) {
        const objects = { MainItem: M.MainItem, Wizard: W.Wizard, GeneralTab: G.GeneralTab,
                          AdvancedTab: A.AdvancedTab, ProgressTab: P.ProgressTab, SystemTray: S.SystemTray }
        objects[backend][name] = value
    }
}
)";

// The names match the keys of the map in writerQml. Whatever is not listed yields the tray, so a
// new back end needs a branch here as well as an import and a key there.
QObject* backendNamed(const QString& name)
{
    if (name == "MainItem")
        return MainItem::instance();
    if (name == "Wizard")
        return Wizard::instance();
    if (name == "GeneralTab")
        return GeneralTab::instance();
    if (name == "AdvancedTab")
        return AdvancedTab::instance();
    if (name == "ProgressTab")
        return ProgressTab::instance();
    return SystemTray::instance();
}

} // namespace

// The slots work on process-wide singletons, so what one slot leaves behind is the starting state
// of the next. Qt Test runs them in the order of declaration, and several depend on it: a new slot
// or a move must respect the start values that later slots expect.
class BackendsTest : public QObject {
    Q_OBJECT

    std::unique_ptr<QQmlEngine> engine;
    // Declared after the engine, so it is destroyed before the engine its script runs in.
    std::unique_ptr<QObject> writer;

private Q_SLOTS:
    // Runs before anything else makes the Advanced tab: its switches come from the settings file,
    // read once when the object is made.
    void initTestCase()
    {
        // Loaded first, so that the next line passes on the loaded name.
        Partner::loadApplicationSettings();
        QCoreApplication::setApplicationName(Partner::applicationName);
        // Both states occur among the four switches, so a tab that ignored the file and used one
        // fixed value would fail. "yes" is expected to count as on, like "true".
        Settings::write("qvShellExtension", "false");
        Settings::write("qvFinderExtension", "yes");
        Settings::write("qvAutoStart", "true");
        Settings::write("qvVerboseLogging", "false");
        // Shows that the write arrived before the tab is made; a failure here points to the
        // settings and not to the tab.
        QCOMPARE(Settings::read("qvShellExtension"), QString("false"));
        AdvancedTab* tab = AdvancedTab::instance();
        QCOMPARE(tab->getShellExtensionEnabled(), false);
        QCOMPARE(tab->getFinderExtensionEnabled(), true);
        QCOMPARE(tab->getAutoStartEnabled(), true);
        QCOMPARE(tab->getVerboseLoggingEnabled(), false);
        // Later changes of the file do not reach the object.
        Settings::write("qvAutoStart", "false");
        // The object still says true while the file says false. The AdvancedTab rows of
        // writesAndSetters build on these start values, because each of them writes the opposite.
        QCOMPARE(AdvancedTab::instance()->getAutoStartEnabled(), true);
        // The imports in writerQml can be resolved only once the types are registered, so this
        // comes before the component is given its text.
        qvtest::registerBackends();
        engine = std::make_unique<QQmlEngine>();
        QQmlComponent component(engine.get());
        component.setData(writerQml, QUrl("qrc:/test/Writer.qml"));
        writer.reset(component.create());
        // create() returns null when the text has an error or an import fails. Stopping here keeps
        // the other slots from running without a writer, as Qt Test skips them when initTestCase
        // fails.
        QVERIFY2(writer, qPrintable(component.errorString()));
    }

    void cleanupTestCase()
    {
        // The object goes before its engine. Both pointers may already be empty after
        // enginesShareAndKeepTheObjects, and a reset then does nothing.
        writer.reset();
        engine.reset();
    }

    void usage_data()
    {
        QTest::addColumn<quint64>("used");
        QTest::addColumn<quint64>("capacity");
        QTest::addColumn<QString>("text");
        QTest::addColumn<double>("percentage");
        QTest::addColumn<bool>("available");
        QTest::newRow("nothing known") << quint64(0) << quint64(0) << "Getting usage..." << 0.0 << false;
        // A capacity of 0 means that the usage is unknown, whatever the used figure says, and no
        // division by it may take place.
        QTest::newRow("used but no capacity") << 5 * GiB << quint64(0) << "Getting usage..." << 0.0 << false;
        QTest::newRow("half of 10 GiB") << 5 * GiB << 10 * GiB << "50.00% of 10 Gb used" << 0.5 << true;
        // 11 / 10 is 1.10: the text names only the excess of 10 per cent, while the fraction stops
        // at 1.0.
        QTest::newRow("110 per cent") << 11 * GiB << 10 * GiB << "10.00% over capacity" << 1.0 << true;
        // Used equal to capacity still counts as used; only more than that is over capacity.
        QTest::newRow("exactly full") << 10 * GiB << 10 * GiB << "100.00% of 10 Gb used" << 1.0 << true;
        // 3 * GiB / 2 is 1.5 GiB. The text shows whole units cut off, not rounded, so it says 1
        // and not 2.
        QTest::newRow("1.5 GiB truncated") << quint64(0) << 3 * GiB / 2 << "0.00% of 1 Gb used" << 0.0 << true;
        // Only the text is rounded to two places; the fraction keeps its full precision.
        QTest::newRow("a third, rounded") << GiB << 3 * GiB << "33.33% of 3 Gb used" << 1.0 / 3 << true;
        // The share comes from the bytes, 1 / 2, and not from the displayed units, where the
        // capacity is 0.
        QTest::newRow("tiny capacity") << quint64(1) << quint64(2) << "50.00% of 0 Gb used" << 0.5 << true;
        QTest::newRow("double capacity") << 2 * GiB << GiB << "100.00% over capacity" << 1.0 << true;
    }

    void usage()
    {
        QFETCH(quint64, used);
        QFETCH(quint64, capacity);
        QFETCH(QString, text);
        QFETCH(double, percentage);
        QFETCH(bool, available);
        GeneralTab* tab = GeneralTab::instance();
        tab->setUsage(123, 1000); // a different state first, so that every row changes something
        // Made after the preset call, so that only the signal of the call under test is counted.
        QSignalSpy changed(tab, &GeneralTab::dataChanged);
        tab->setUsage(used, capacity);
        QCOMPARE(changed.count(), 1);
        QCOMPARE(tab->getUsageString(), text);
        // QCOMPARE allows doubles a tiny relative difference, so a third need not match to the
        // last bit.
        QCOMPARE(tab->getUsagePercentage(), percentage);
        QCOMPARE(tab->getUsageAvailable(), available);
        // Reads by property name as well, the way QML gets at the text.
        QCOMPARE(tab->property("usageString").toString(), text);
    }

    void subscription_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("text");
        QTest::newRow("unknown") << "" << "Getting subscription type...";
        QTest::newRow("named") << "Personal Pro" << "Personal Pro Account";
    }

    // An empty name stands for a type not known yet; any other name in the table gets " Account"
    // appended.
    void subscription()
    {
        QFETCH(QString, name);
        QFETCH(QString, text);
        GeneralTab* tab = GeneralTab::instance();
        QSignalSpy changed(tab, &GeneralTab::dataChanged);
        tab->setSubscription(name);
        QCOMPARE(tab->getSubscriptionString(), text);
        QCOMPARE(changed.count(), 1);
    }

    // Needs a tab whose setUpdateAvailable has not been called yet. An earlier slot that called it
    // would break the first check, since the singleton keeps the status.
    void updateStatus()
    {
        GeneralTab* tab = GeneralTab::instance();
        QCOMPARE(tab->getUpdateStatusKnown(), false);
        // "No update" is an answer too: the status becomes known although the flag itself stays
        // false.
        tab->setUpdateAvailable(false);
        QCOMPARE(tab->getUpdateStatusKnown(), true);
        QCOMPARE(tab->getUpdateAvailable(), false);
        tab->setNewerVersion("8.5.1");
        tab->setUpdateAvailable(true);
        QCOMPARE(tab->getUpdateAvailable(), true);
        QCOMPARE(tab->property("newerVersion").toString(), QString("8.5.1"));
    }

    void uniformFolderPath_data()
    {
        QTest::addColumn<QString>("input");    // "@" stands for the temporary folder
        QTest::addColumn<QString>("expected");
        QTest::addColumn<bool>("nextEnabled");
        QTest::newRow("file URL of a folder") << "file://@/folder" << "@/folder" << true;
        QTest::newRow("file URL, one slash") << "file:@/folder" << "@/folder" << true;
        // The folder on disk has a real blank in its name, so the button is enabled only if %20 is
        // decoded before the check.
        QTest::newRow("encoded file URL") << "file://@/with%20blank" << "@/with blank" << true;
        QTest::newRow("plain path of a folder") << "@/folder" << "@/folder" << true;
        // The path exists, but a file is not a folder, so existence alone must not enable the
        // button.
        QTest::newRow("regular file") << "file://@/plain.txt" << "@/plain.txt" << false;
        QTest::newRow("missing folder") << "file://@/missing" << "@/missing" << false;
        QTest::newRow("missing plain path") << "@/missing" << "@/missing" << false;
        QTest::newRow("empty") << "" << "" << false;
        // Only the exact prefix "file:/" is a URL; anything else is taken as a path.
        QTest::newRow("upper-case scheme") << "FILE://@/folder" << "FILE://@/folder" << false;
    }

    void uniformFolderPath()
    {
        QFETCH(QString, input);
        QFETCH(QString, expected);
        QFETCH(bool, nextEnabled);
        QTemporaryDir dir;
        QVERIFY(QDir(dir.path()).mkpath("folder"));
        QVERIFY(QDir(dir.path()).mkpath("with blank"));
        QFile file(dir.path() + "/plain.txt");
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        Wizard* wizard = Wizard::instance();
        // Starts from the opposite value, so the state checked below must come from
        // uniformFolderPath and not from the row before. The spy follows this call to leave its
        // signal out of the count.
        wizard->setFolderNextEnabled(!nextEnabled);
        QSignalSpy changed(wizard, &Wizard::folderNextEnabledChanged);
        // replace() changes the fetched strings in place. From here on expected holds the real
        // path, which the second call below passes in again.
        QCOMPARE(wizard->uniformFolderPath(input.replace('@', dir.path())), expected.replace('@', dir.path()));
        QCOMPARE(wizard->getFolderNextEnabled(), nextEnabled);
        QCOMPARE(changed.count(), 1);
        // The result again: the same answer, and the signal every time.
        QCOMPARE(wizard->uniformFolderPath(expected), expected);
        QCOMPARE(changed.count(), 2);
    }

    // The setter takes a URL, stores the plain path and runs the folder check too. In a full run
    // the last row of uniformFolderPath left the button disabled, so the true seen here is the
    // setter's work.
    void folderPathSetterStoresUniformPath()
    {
        QTemporaryDir dir;
        Wizard* wizard = Wizard::instance();
        QSignalSpy pathChanged(wizard, &Wizard::folderPathPropertyChanged);
        wizard->setFolderPathProperty(QUrl::fromLocalFile(dir.path()).toString());
        QCOMPARE(wizard->getFolderPathProperty(), dir.path());
        QCOMPARE(wizard->getFolderNextEnabled(), true);
        QCOMPARE(pathChanged.count(), 1);
        // The path is already stored, yet the setter emits again.
        wizard->setFolderPathProperty(dir.path());
        QCOMPARE(pathChanged.count(), 2);
    }

    // A row's value must differ from what the singleton holds when the row runs, because the first
    // write has to be a change. No property appears twice, since a finished row leaves its value
    // behind.
    void writesAndSetters_data()
    {
        QTest::addColumn<QString>("backend");
        QTest::addColumn<QString>("property");
        // Holds the text made by SIGNAL(), the form in which QSignalSpy takes a signal by name.
        QTest::addColumn<QByteArray>("notify");
        QTest::addColumn<QVariant>("value");
        // The setter that stores the same value: it must emit again.
        QTest::addColumn<std::function<void()>>("setter");
        const QString mail = "ann@example.test";
        // The lambda captures mail by value because it runs after this function has returned.
        QTest::newRow("MainItem.userName") << "MainItem" << "userName" << QByteArray(SIGNAL(userNameChanged()))
            << QVariant(mail) << std::function<void()>([mail] { MainItem::instance()->setUserNameProperty(mail); });
        QTest::newRow("MainItem.userPassword") << "MainItem" << "userPassword" << QByteArray(SIGNAL(userPasswordChanged()))
            << QVariant("pw") << std::function<void()>([] { MainItem::instance()->setUserPasswordProperty("pw"); });
        QTest::newRow("MainItem.deviceName") << "MainItem" << "deviceName" << QByteArray(SIGNAL(deviceNameChanged()))
            << QVariant("desk") << std::function<void()>([] { MainItem::instance()->setDeviceNameProperty("desk"); });
        QTest::newRow("MainItem.version") << "MainItem" << "version" << QByteArray(SIGNAL(versionChanged()))
            << QVariant("8.4.0/abc") << std::function<void()>([] { MainItem::instance()->setVersionProperty("8.4.0/abc"); });
        QTest::newRow("MainItem.notificationsEnabled") << "MainItem" << "notificationsEnabled"
            << QByteArray(SIGNAL(notificationsEnabledChanged())) << QVariant(true)
            << std::function<void()>([] { MainItem::instance()->setNotificationsEnabled(true); });
        // This setter takes no value and turns the flag on itself. platformFlags calls it too and
        // therefore has to come later, or the flag would already be true here.
        QTest::newRow("MainItem.q_os_linux") << "MainItem" << "q_os_linux" << QByteArray(SIGNAL(dataChanged()))
            << QVariant(true) << std::function<void()>([] { MainItem::instance()->setPlatformProperty(); });
        // The empty function makes writesAndSetters leave out the setter step, so this row checks
        // the two writes alone. Writing false as a change means that the property starts as true.
        QTest::newRow("Wizard.rememberMeProperty") << "Wizard" << "rememberMeProperty"
            << QByteArray(SIGNAL(rememberMePropertyChanged())) << QVariant(false) << std::function<void()>();
        QTest::newRow("Wizard.applicationQuittingProperty") << "Wizard" << "applicationQuittingProperty"
            << QByteArray(SIGNAL(applicationQuittingPropertyChanged())) << QVariant(true)
            << std::function<void()>([] { Wizard::instance()->setApplicationQuittingProperty(true); });
        QTest::newRow("Wizard.folderPathProperty") << "Wizard" << "folderPathProperty"
            << QByteArray(SIGNAL(folderPathPropertyChanged())) << QVariant("/") << std::function<void()>(
                   [] { Wizard::instance()->setFolderPathProperty("/"); });
        QTest::newRow("GeneralTab.username") << "GeneralTab" << "username" << QByteArray(SIGNAL(dataChanged()))
            << QVariant("ann") << std::function<void()>([] { GeneralTab::instance()->setUsername("ann"); });
        QTest::newRow("AdvancedTab.autoStartEnabled") << "AdvancedTab" << "autoStartEnabled"
            << QByteArray(SIGNAL(autoStartEnabledChanged())) << QVariant(false)
            << std::function<void()>([] { AdvancedTab::instance()->setAutoStartEnabled(false); });
        QTest::newRow("AdvancedTab.shellExtensionEnabled") << "AdvancedTab" << "shellExtensionEnabled"
            << QByteArray(SIGNAL(extensionEnabledChanged())) << QVariant(true)
            << std::function<void()>([] { AdvancedTab::instance()->setShellExtensionEnabled(true); });
        QTest::newRow("AdvancedTab.verboseLoggingEnabled") << "AdvancedTab" << "verboseLoggingEnabled"
            << QByteArray(SIGNAL(verboseLoggingEnabledChanged())) << QVariant(true)
            << std::function<void()>([] { AdvancedTab::instance()->setVerboseLoggingEnabled(true); });
        QTest::newRow("ProgressTab.text") << "ProgressTab" << "text" << QByteArray(SIGNAL(dataChanged()))
            << QVariant("3 files left") << std::function<void()>([] { ProgressTab::instance()->setText("3 files left"); });
        // The next row names the same signal, so a count of exactly one also shows that the write
        // sets off no further dataChanged.
        QTest::newRow("SystemTray.localHomeItemVisible") << "SystemTray" << "localHomeItemVisible"
            << QByteArray(SIGNAL(dataChanged())) << QVariant(true)
            << std::function<void()>([] { SystemTray::instance()->setLocalHomeItemVisible(true); });
        QTest::newRow("SystemTray.actionsMenuItemEnabled") << "SystemTray" << "actionsMenuItemEnabled"
            << QByteArray(SIGNAL(dataChanged())) << QVariant(true)
            << std::function<void()>([] { SystemTray::instance()->setActionsMenuItemEnabled(true); });
    }

    void writesAndSetters()
    {
        QFETCH(QString, backend);
        QFETCH(QString, property);
        QFETCH(QByteArray, notify);
        QFETCH(QVariant, value);
        QFETCH(std::function<void()>, setter);
        QObject* object = backendNamed(backend);
        // If the value were already there, the first write would be no change and the count below
        // would be 0, which would look like a missing signal.
        QVERIFY(object->property(qPrintable(property)) != value);
        QSignalSpy changed(object, notify.constData());
        // Parameters of a QML function without types are passed as QVariant. A successful call
        // does not show that the assignment worked, as a script error inside leaves the result
        // true; the property check below does.
        QVERIFY(QMetaObject::invokeMethod(writer.get(), "write", Q_ARG(QVariant, backend), Q_ARG(QVariant, property),
                                          Q_ARG(QVariant, value)));
        QCOMPARE(object->property(qPrintable(property)), value);
        QCOMPARE(changed.count(), 1);
        // The same write again must stay silent, which keeps a two-way binding from answering its
        // own change without end.
        QVERIFY(QMetaObject::invokeMethod(writer.get(), "write", Q_ARG(QVariant, backend), Q_ARG(QVariant, property),
                                          Q_ARG(QVariant, value)));
        QCOMPARE(changed.count(), 1);
        // The C++ setter stores the value already held, and the count still goes from 1 to 2.
        if (setter) {
            setter();
            QCOMPARE(changed.count(), 2);
            QCOMPARE(object->property(qPrintable(property)), value);
        }
    }

    // The singletons outlive any engine: the Controller's pointers stay valid.
    void enginesShareAndKeepTheObjects()
    {
        // Drops the shared writer and engine so that only the local engines are at work. Slots
        // that need the writer must therefore run before this one.
        writer.reset();
        engine.reset();
        QObject* seen = nullptr;
        for (int round = 0; round < 2; ++round) {
            // Hides the member of the same name. It is declared first in the round and so
            // destroyed last, after the component and the object made from it; the second round
            // then meets the singleton after one engine has gone.
            QQmlEngine engine;
            QQmlComponent component(&engine);
            component.setData("import QtQml 2.15\nimport QuovaneQml.MainItem 1.0 as Backend\n"
                              "QtObject { property QtObject item: Backend.MainItem }",
                              QUrl("qrc:/test/Item.qml"));
            std::unique_ptr<QObject> object(component.create());
            QVERIFY2(object, qPrintable(component.errorString()));
            seen = object->property("item").value<QObject*>();
            QCOMPARE(seen, static_cast<QObject*>(MainItem::instance()));
        }
        // Both engines are gone by now. Had one of them owned the object, this would use deleted
        // memory.
        MainItem::instance()->setDeviceNameProperty("after the engines");
        QCOMPARE(MainItem::instance()->property("deviceName").toString(), QString("after the engines"));
    }

    void trayProgressItem()
    {
        SystemTray* tray = SystemTray::instance();
        tray->setProgressItemVisible(false);
        QSignalSpy changed(tray, &SystemTray::dataChanged);
        // Setting the text also shows the item, and both changes together give one signal.
        tray->setBackupsProgressProperty("Backing up: 3 files left");
        QCOMPARE(tray->getProgressItemVisible(), true);
        QCOMPARE(tray->getBackupsProgressProperty(), QString("Backing up: 3 files left"));
        QCOMPARE(changed.count(), 1);
        // Hiding the item keeps its text.
        tray->setProgressItemVisible(false);
        QCOMPARE(tray->getProgressItemVisible(), false);
        QCOMPARE(tray->getBackupsProgressProperty(), QString("Backing up: 3 files left"));
        QCOMPARE(changed.count(), 2);
        // Already hidden, but the setter emits all the same.
        tray->setProgressItemVisible(false);
        QCOMPARE(changed.count(), 3);
        // The text is the one already stored. It must still bring the item back, so the setter may
        // not return early on an unchanged text.
        tray->setBackupsProgressProperty("Backing up: 3 files left");
        QCOMPARE(tray->getProgressItemVisible(), true);
        QCOMPARE(changed.count(), 4);
    }

    // Each call of debugProperty comes out as one toggleShellExtension signal carrying the same
    // value, in the order of the calls.
    void extensionClickIsPassedOn()
    {
        AdvancedTab* tab = AdvancedTab::instance();
        QSignalSpy toggled(tab, &AdvancedTab::toggleShellExtension);
        tab->debugProperty(true);
        tab->debugProperty(false);
        QCOMPARE(toggled.count(), 2);
        QCOMPARE(toggled.at(0).at(0).toBool(), true);
        QCOMPARE(toggled.at(1).at(0).toBool(), false);
    }

    void platformFlags()
    {
        MainItem* item = MainItem::instance();
        // Called here as well, so that this slot passes when it is run alone.
        item->setPlatformProperty();
        QCOMPARE(item->property("q_os_linux").toBool(), true);
        QCOMPARE(item->property("q_os_win").toBool(), false);
        QCOMPARE(item->property("q_os_mac").toBool(), false);
    }
};

QV_GUI_TEST(BackendsTest)
#include "BackendsTest.moc"
