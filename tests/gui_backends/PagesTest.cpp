// The pages: main.qml and every window load with the back ends registered as the application
// registers them, without a single QML warning, and behave as their back ends expect (sign-in
// states, tray messages, the Linux switches, the usage bar). With QV_SCREENSHOT_DIR set, each
// window is also saved as a PNG picture in that folder.
#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QLineEdit>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlProperty>
#include <QQuickItem>
#include <QQuickView>
#include <QQuickWindow>
#include <QScreen>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

#include "AdvancedTab.h"
#include "BackendRegistry.h"
#include "Controller.h"
#include "GeneralTab.h"
#include "GuiTestMain.h"
#include "MainItem.h"
#include "ProgressTab.h"
#include "Service.h"
#include "ServiceTab.h"
#include "SystemTray.h"
#include "Wizard.h"

// Outside any namespace, as Qt's resource initialiser requires.
static void initPictures()
{
    Q_INIT_RESOURCE(gui_res);
}

namespace {

QStringList& problems()
{
    static QStringList list;
    return list;
}

// Every message of the test, whatever its kind.
QStringList& messages()
{
    static QStringList list;
    return list;
}

QtMessageHandler previousHandler = nullptr;

// What Qt's offscreen platform says about itself: it cannot raise windows, keep a window's size
// within bounds or give a popup menu the keyboard, and has no tray.
bool isOffscreenPlatformNote(const QString& message)
{
    return QGuiApplication::platformName() == QLatin1String("offscreen")
        && (message == QLatin1String("This plugin does not support raise()")
            || message == QLatin1String("This plugin does not support propagateSizeHints()")
            || message == QLatin1String("This plugin does not support grabbing the keyboard")
            || message.contains(QLatin1String("systemTrayWindowChanged")));
}

// A bare X server (xvfb, no window manager) refuses the focus for a window it has not mapped yet,
// and Qt's X code notes windows that it shows and hides faster than the server maps them.
bool isBareDisplayNote(const QString& message)
{
    return (message.startsWith(QLatin1String("QXcbConnection: XCB error: 8 (BadMatch)"))
            && message.contains(QLatin1String("(SetInputFocus)")))
        || (message.startsWith(QLatin1String("internal error:")) && message.contains(QLatin1String("QXcbWindow::")));
}

// Qt's widget tray shows the icon before it hands over the picture; the picture follows at once
// (the icon file itself is checked by trayIconPicture).
bool isTrayOrderNote(const QString& message)
{
    return message == QLatin1String("QSystemTrayIcon::setVisible: No Icon set");
}

// Every warning, critical or fatal message counts against the pages; the rest passes through.
void collectProblems(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    messages().append(message);
    if ((type == QtWarningMsg || type == QtCriticalMsg || type == QtFatalMsg) && !isOffscreenPlatformNote(message)
        && !isTrayOrderNote(message) && !isBareDisplayNote(message))
        problems().append(message);
    if (previousHandler)
        previousHandler(type, context, message);
}

// The item of that name among the window's. A missing one fails the calling test and stands in
// as a blank item, so that the test's further checks fail rather than crash.
QQuickItem* itemNamed(QQuickWindow* window, const char* name)
{
    if (QQuickItem* item = window->findChild<QQuickItem*>(name))
        return item;
    QTest::qFail(qPrintable(QString("no item named ") + name), __FILE__, __LINE__);
    static QQuickItem blank;
    return &blank;
}

// The texts of the shown items below the item, in the order of the visual tree.
QStringList shownTexts(QQuickItem* item)
{
    QStringList texts;
    if (!item->isVisible())
        return texts;
    const QString text = item->property("text").toString();
    if (!text.isEmpty())
        texts << text;
    const QList<QQuickItem*> children = item->childItems();
    for (QQuickItem* child : children)
        texts << shownTexts(child);
    return texts;
}

void click(QQuickWindow* window, QQuickItem* item)
{
    QVERIFY(item->isVisible());
    // A window shown again must be on the screen, and a page that has just been shown lays itself
    // out before its next frame.
    QVERIFY(QTest::qWaitForWindowExposed(window));
    QTest::qWait(50);
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
}

// The place of the preferences window's tab of that name in its row of tabs; -1 when none.
int tabIndex(QQuickWindow* preferences, const QString& name)
{
    QObject* bar = preferences->property("header").value<QObject*>();
    const int count = bar ? bar->property("count").toInt() : 0;
    for (int index = 0; index < count; ++index) {
        QQuickItem* button = nullptr;
        QMetaObject::invokeMethod(bar, "itemAt", Q_RETURN_ARG(QQuickItem*, button), Q_ARG(int, index));
        if (button && button->objectName() == name)
            return index;
    }
    return -1;
}

// Answers No to the question the window shows.
void answerNo(QQuickWindow* window)
{
    QQuickItem* no = nullptr;
    for (QQuickItem* button : window->findChildren<QQuickItem*>("dialogNoButton")) {
        if (button->isVisible())
            no = button;
    }
    QVERIFY2(no, "no question is showing");
    click(window, no);
    QTest::qWait(50);
    QVERIFY(!no->isVisible());
}

// Lets animations and bindings settle and the window paint.
void settle(QQuickWindow* window)
{
    if (window->isVisible())
        QVERIFY(QTest::qWaitForWindowExposed(window));
    QTest::qWait(150);
}

// Saves the window as <dir>/<name>.png when QV_SCREENSHOT_DIR names a folder. The pictures need a
// real display (xvfb-run): Qt's offscreen platform cannot grab its windows.
void screenshot(QQuickWindow* window, const QString& name)
{
    const QString dir = qEnvironmentVariable("QV_SCREENSHOT_DIR");
    if (dir.isEmpty())
        return;
    if (QGuiApplication::platformName() == QLatin1String("offscreen")) {
        qInfo("No picture of %s: the offscreen platform cannot grab windows", qPrintable(name));
        return;
    }
    QDir().mkpath(dir);
    settle(window);
    const QImage image = window->grabWindow();
    QVERIFY2(!image.isNull(), qPrintable(name));
    QVERIFY2(image.save(dir + "/" + name + ".png"), qPrintable(dir + "/" + name + ".png"));
}

// Saves a widget (a menu, a dialog) as <dir>/<name>.png when QV_SCREENSHOT_DIR names a folder, on
// a real display as the windows' pictures.
void saveWidget(QWidget* widget, const QString& name)
{
    const QString dir = qEnvironmentVariable("QV_SCREENSHOT_DIR");
    if (dir.isEmpty() || QGuiApplication::platformName() == QLatin1String("offscreen"))
        return;
    QDir().mkpath(dir);
    QTest::qWait(150);
    QVERIFY2(widget->grab().save(dir + "/" + name + ".png"), qPrintable(dir + "/" + name + ".png"));
}

// The folder chooser that is open now: a file dialog among the application's widgets.
QFileDialog* openFileDialog()
{
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* dialog = qobject_cast<QFileDialog*>(widget); dialog && dialog->isVisible())
            return dialog;
    }
    return nullptr;
}

} // namespace

class PagesTest : public QObject {
    Q_OBJECT

    std::unique_ptr<QQmlApplicationEngine> engine;
    QQuickWindow* wizard = nullptr;
    QQuickWindow* preferences = nullptr;
    QObject* tray = nullptr;

    // Opens the tray menu as a left click does, saves its picture as <name> and closes it.
    void openTrayMenu(const QString& name)
    {
        QObject* menu = tray->property("menu").value<QObject*>();
        QVERIFY(menu);
        QSignalSpy opened(menu, SIGNAL(aboutToShow()));
        int trigger = 3;
        QVERIFY(QMetaObject::invokeMethod(tray, "activated", QGenericArgument("QPlatformSystemTrayIcon::ActivationReason", &trigger)));
        QTRY_COMPARE_WITH_TIMEOUT(opened.count(), 1, qvtest::CHILD_LIMIT_MS);
        QWidget* shown = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((shown = QApplication::activePopupWidget()) != nullptr,
                                 qvtest::CHILD_LIMIT_MS);
        saveWidget(shown, name);
        QVERIFY(QMetaObject::invokeMethod(menu, "close"));
        QTRY_VERIFY_WITH_TIMEOUT(!QApplication::activePopupWidget(), qvtest::CHILD_LIMIT_MS);
    }

private Q_SLOTS:
    void initTestCase()
    {
        initPictures();
        // The program draws its pages in software (and Qt's offscreen platform has no OpenGL).
        QQuickWindow::setSceneGraphBackend(QSGRendererInterface::Software);
        previousHandler = qInstallMessageHandler(collectProblems);
        qvtest::registerBackends();
        // What the Controller sets when it starts, and a signed-in account's figures.
        MainItem::instance()->setPlatformProperty();
        MainItem::instance()->setVersionProperty("8.4.0/3f9c2a1b");
        MainItem::instance()->setNotificationsEnabled(true);
        MainItem::instance()->setDeviceNameProperty("ann-laptop");
        GeneralTab::instance()->setUsage(0, 0);
        GeneralTab::instance()->setSubscription(QString());

        engine = std::make_unique<QQmlApplicationEngine>();
        engine->load(QUrl("qrc:/qml/main.qml"));
        QCOMPARE(engine->rootObjects().size(), 1);
        QObject* root = engine->rootObjects().first();
        QCOMPARE(root->objectName(), QString("mainItem"));
        wizard = root->findChild<QQuickWindow*>("wizardWindow");
        preferences = root->findChild<QQuickWindow*>("preferencesWindow");
        QVERIFY(wizard);
        QVERIFY(preferences);
        tray = root->findChild<QObject*>(QString(), Qt::FindDirectChildrenOnly);
        for (QObject* child : root->children()) {
            if (QByteArray(child->metaObject()->className()).startsWith("SystemTray"))
                tray = child;
        }
        QVERIFY(tray);
        QVERIFY(wizard->isVisible());
        QVERIFY(preferences->isVisible());
        settle(wizard);
        settle(preferences);
    }

    void init()
    {
        problems().clear();
        messages().clear();
    }

    void cleanup()
    {
        QVERIFY2(problems().isEmpty(), qPrintable(problems().join('\n')));
    }

    void cleanupTestCase()
    {
        engine.reset();
        qInstallMessageHandler(previousHandler);
    }

    void windowSizes()
    {
        QCOMPARE(wizard->size(), QSize(496, 567));
        QCOMPARE(wizard->minimumSize(), QSize(496, 567));
        QCOMPARE(wizard->title(), QString("Quovane"));
        QCOMPARE(preferences->size(), QSize(440, 360));
        QCOMPARE(preferences->minimumSize(), QSize(440, 320));
        QCOMPARE(MainItem::instance()->getWindowVisibleProperty(), true);
    }

    // The sign-in page is what a new user meets first: it does not greet them as one coming back.
    void signInPageWelcomesEveryone()
    {
        wizard->setProperty("currentPage", 0);
        settle(wizard);
        const QStringList shown = shownTexts(wizard->contentItem());
        QVERIFY2(!shown.join('\n').contains("Welcome back", Qt::CaseInsensitive), qPrintable(shown.join('\n')));
        QCOMPARE(itemNamed(wizard, "welcomeTitle")->property("text").toString(), QString("Welcome to Quovane"));
    }

    void loginStates()
    {
        wizard->setProperty("currentPage", 0);
        MainItem::instance()->setUserNameProperty("ann@example.test");
        MainItem::instance()->setUserPasswordProperty(QString());
        QQuickItem* button = itemNamed(wizard, "signInButton");
        QQuickItem* email = itemNamed(wizard, "emailField");
        QVERIFY(button && email);
        QCOMPARE(email->property("text").toString(), QString("ann@example.test"));
        QCOMPARE(button->isEnabled(), false); // no password yet
        MainItem::instance()->setUserPasswordProperty("secret");
        QCOMPARE(button->isEnabled(), true);
        screenshot(wizard, "wizard-login");

        Wizard* backend = Wizard::instance();
        QSignalSpy login(backend, &Wizard::loginClicked);
        QSignalSpy cancel(backend, &Wizard::cancelLoginClicked);
        QSignalSpy raise(backend, &Wizard::raiseWindow);
        click(wizard, button);
        QCOMPARE(login.count(), 1);

        Q_EMIT backend->loggingInState();
        QCOMPARE(email->isEnabled(), false);
        QCOMPARE(button->property("loading").toBool(), true);
        QCOMPARE(preferences->isVisible(), false); // steps aside while signing in
        click(wizard, button);
        QCOMPARE(cancel.count(), 1);
        QCOMPARE(login.count(), 1);
        QCOMPARE(email->isEnabled(), true);
        QCOMPARE(itemNamed(wizard, "errorLine")->property("text").toString(), QString());

        Q_EMIT backend->loggingInState();
        Q_EMIT backend->loginFailedState("The email or password is not right. Please try again.");
        QCOMPARE(email->isEnabled(), true);
        QCOMPARE(button->property("loading").toBool(), false);
        QCOMPARE(itemNamed(wizard, "errorLine")->property("text").toString(),
                 QString("The email or password is not right. Please try again."));
        QCOMPARE(raise.count(), 1);
        screenshot(wizard, "wizard-login-failed");

        // Typing goes back into the back end.
        QTest::mouseClick(wizard, Qt::LeftButton, Qt::NoModifier,
                          email->mapToScene(QPointF(email->width() - 4, email->height() / 2)).toPoint());
        QTest::keyClick(wizard, Qt::Key_X);
        QCOMPARE(MainItem::instance()->getUserNameProperty(), QString("ann@example.testx"));
        QTest::keyClick(wizard, Qt::Key_Return);
        QCOMPARE(login.count(), 2);
        screenshot(wizard, "wizard-login-typed");
    }

    void closingTheWizardAsksFirst()
    {
        QSignalSpy exit(SystemTray::instance(), &SystemTray::exitClicked);
        wizard->close();
        QTest::qWait(50);
        QVERIFY(wizard->isVisible());
        QCOMPARE(exit.count(), 0);
        screenshot(wizard, "wizard-exit-question");
        answerNo(wizard);
        QCOMPARE(exit.count(), 0);
    }

    // The Controller's requests to the wizard, and a quitting application that keeps it hidden.
    void wizardFollowsTheController()
    {
        Wizard* backend = Wizard::instance();
        backend->setApplicationQuittingProperty(false); // whatever ran before
        Q_EMIT backend->hideWindow();
        QCOMPARE(wizard->isVisible(), false);
        Q_EMIT backend->raiseWindow();
        QCOMPARE(wizard->isVisible(), true);
        Q_EMIT backend->oldDeviceLogin();
        QCOMPARE(wizard->isVisible(), false);
        backend->setApplicationQuittingProperty(true);
        Q_EMIT backend->raiseWindow();
        QCOMPARE(wizard->isVisible(), false);
        backend->setApplicationQuittingProperty(false);
        Q_EMIT backend->raiseWindow();
        QCOMPARE(wizard->isVisible(), true);

        // A finished sign-in leaves the page ready for the next one; a failed one shows the page.
        Q_EMIT backend->loggingInState();
        Q_EMIT backend->oldDeviceLogin();
        QCOMPARE(itemNamed(wizard, "signInButton")->property("loading").toBool(), false);
        QCOMPARE(itemNamed(wizard, "emailField")->isEnabled(), true);
        wizard->setProperty("currentPage", 3);
        Q_EMIT backend->loginFailedState(QString());
        QCOMPARE(wizard->property("currentPage").toInt(), 0);
        QCOMPARE(wizard->isVisible(), true);
    }

    // Closing the preferences only hides them, and the back end knows.
    void closingThePreferencesHides()
    {
        QMetaObject::invokeMethod(preferences, "showWindow");
        QCOMPARE(MainItem::instance()->getWindowVisibleProperty(), true);
        preferences->close();
        QTest::qWait(20);
        QCOMPARE(preferences->isVisible(), false);
        QCOMPARE(MainItem::instance()->getWindowVisibleProperty(), false);
        QMetaObject::invokeMethod(preferences, "showWindow");
        QCOMPARE(preferences->isVisible(), true);
        Q_EMIT Wizard::instance()->loginFailedState("no");
        QCOMPARE(preferences->isVisible(), false);
        Q_EMIT Wizard::instance()->loginFailedState(QString());
    }

    void folderPage()
    {
        QTemporaryDir dir;
        Wizard::instance()->setFolderPathProperty(dir.path() + "/missing");
        Q_EMIT Wizard::instance()->newDeviceLogin();
        QCOMPARE(wizard->property("currentPage").toInt(), 1);
        QQuickItem* next = itemNamed(wizard, "folderNextButton");
        QVERIFY(next);
        QCOMPARE(next->isEnabled(), false);
        Wizard::instance()->setFolderPathProperty(dir.path());
        QCOMPARE(next->isEnabled(), true);
        QCOMPARE(itemNamed(wizard, "folderField")->property("text").toString(), dir.path());
        screenshot(wizard, "wizard-folder");
        click(wizard, next);
        QCOMPARE(wizard->property("currentPage").toInt(), 2);
        QCOMPARE(Wizard::instance()->getFolderPathProperty(), dir.path());
    }

    // A path longer than the field shows its start and its end, cut in the middle, while the
    // field is not being edited (the field alone shows only its end); edited, the field shows the
    // text itself. The field keeps the whole path.
    void longFolderPathShowsBothEnds()
    {
        const QString path = "/home/ann/" + QString("Documents of the household/").repeated(6) + "Quovane here";
        Wizard::instance()->setFolderPathProperty(path);
        Q_EMIT Wizard::instance()->newDeviceLogin();
        QCOMPARE(wizard->property("currentPage").toInt(), 1);
        QQuickItem* field = itemNamed(wizard, "folderField");
        itemNamed(wizard, "browseButton")->forceActiveFocus();
        settle(wizard);
        QVERIFY(!field->hasActiveFocus());
        QCOMPARE(field->property("text").toString(), path);
        QQuickItem* shown = itemNamed(wizard, "folderFieldShown");
        QVERIFY(shown->isVisible());
        QCOMPARE(shown->property("text").toString(), path);
        QCOMPARE(shown->property("elide").toInt(), int(Qt::ElideMiddle));
        QVERIFY(shown->property("truncated").toBool());
        QCOMPARE(field->property("color").value<QColor>().alpha(), 0);
        screenshot(wizard, "wizard-folder-long");

        click(wizard, field);
        QVERIFY(field->hasActiveFocus());
        QVERIFY(!shown->isVisible());
        QVERIFY(field->property("color").value<QColor>().alpha() > 0);
        itemNamed(wizard, "browseButton")->forceActiveFocus();
        QVERIFY(shown->isVisible());
    }

    // Browse opens the folder chooser in the home folder, not in the folder the program was
    // started from, and the folder chosen there goes into the field.
    void browseStartsInTheHomeFolder()
    {
        QTemporaryDir started;
        QTemporaryDir chosen;
        const QString before = QDir::currentPath();
        QVERIFY(QDir::setCurrent(started.path()));
        Wizard::instance()->setFolderPathProperty(QString());
        Q_EMIT Wizard::instance()->newDeviceLogin();
        QCOMPARE(wizard->property("currentPage").toInt(), 1);
        // Something typed first: the chosen folder replaces it.
        QQuickItem* field = itemNamed(wizard, "folderField");
        click(wizard, field);
        QTest::keyClick(wizard, Qt::Key_X);
        QCOMPARE(field->property("text").toString(), QString("x"));
        click(wizard, itemNamed(wizard, "browseButton"));
        QFileDialog* dialog = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((dialog = openFileDialog()) != nullptr, qvtest::CHILD_LIMIT_MS);
        QDir::setCurrent(before);
        QCOMPARE(QDir(dialog->directory()).absolutePath(), QDir(QDir::homePath()).absolutePath());
        auto* edit = dialog->findChild<QLineEdit*>("fileNameEdit");
        QVERIFY(edit);
        edit->setText(chosen.path());
        QTest::keyClick(edit, Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(!openFileDialog(), qvtest::CHILD_LIMIT_MS);
        QTRY_COMPARE_WITH_TIMEOUT(field->property("text").toString(), chosen.path(), qvtest::CHILD_LIMIT_MS);
        QCOMPARE(Wizard::instance()->getFolderPathProperty(), chosen.path());
        QCOMPARE(Wizard::instance()->getFolderNextEnabled(), true);
    }

    // Browse once more opens the chooser in the folder the field shows, whether chosen there or
    // typed; a typed folder that does not exist yet opens the nearest one above it that does.
    void browseAgainStartsInTheFieldsFolder()
    {
        QTemporaryDir place;
        QVERIFY(QDir().mkpath(place.path() + "/first/inner"));
        Q_EMIT Wizard::instance()->newDeviceLogin();
        QCOMPARE(wizard->property("currentPage").toInt(), 1);
        QQuickItem* field = itemNamed(wizard, "folderField");
        struct Row {
            QString shown;
            QString opened;
        };
        const Row rows[] = {
            {place.path() + "/first", place.path() + "/first"},
            {place.path() + "/first/inner", place.path() + "/first/inner"},
            {place.path() + "/first/not yet/made", place.path() + "/first"},
            {"relative/x", QDir::homePath()},
            {"", QDir::homePath()},
        };
        for (const Row& row : rows) {
            field->setProperty("text", row.shown);
            click(wizard, itemNamed(wizard, "browseButton"));
            QFileDialog* dialog = nullptr;
            QTRY_VERIFY_WITH_TIMEOUT((dialog = openFileDialog()) != nullptr, qvtest::CHILD_LIMIT_MS);
            QVERIFY2(QDir(dialog->directory()).absolutePath() == QDir(row.opened).absolutePath(),
                     qPrintable(row.shown + " opened " + dialog->directory().absolutePath()));
            auto* edit = dialog->findChild<QLineEdit*>("fileNameEdit");
            QVERIFY(edit);
            QVERIFY2(edit->text().isEmpty(), qPrintable(edit->text()));
            if (row.shown == place.path() + "/first") {
                // Chosen there: the next Browse starts in the chosen folder.
                edit->setText(place.path() + "/first/inner");
                QTest::keyClick(edit, Qt::Key_Return);
                QTRY_VERIFY_WITH_TIMEOUT(!openFileDialog(), qvtest::CHILD_LIMIT_MS);
                QTRY_COMPARE_WITH_TIMEOUT(field->property("text").toString(), place.path() + "/first/inner",
                                          qvtest::CHILD_LIMIT_MS);
                click(wizard, itemNamed(wizard, "browseButton"));
                QTRY_VERIFY_WITH_TIMEOUT((dialog = openFileDialog()) != nullptr, qvtest::CHILD_LIMIT_MS);
                QCOMPARE(QDir(dialog->directory()).absolutePath(), place.path() + "/first/inner");
                saveWidget(dialog, "folder-chooser");
            }
            dialog->reject();
            QTRY_VERIFY_WITH_TIMEOUT(!openFileDialog(), qvtest::CHILD_LIMIT_MS);
        }
    }

    void tutorialAndLaunch()
    {
        QSignalSpy shown(tray, SIGNAL(messageShown(QString, QString)));
        QSignalSpy launch(Wizard::instance(), &Wizard::launchClicked);
        // The wizard's own messages do not depend on the notifications switch.
        MainItem::instance()->setNotificationsEnabled(false);
        const QStringList names = {"wizard-tutorial-backup", "wizard-tutorial-sync", "wizard-tutorial-access",
                                   "wizard-tutorial-oneclick", "wizard-tutorial-tray"};
        for (int page = 2; page <= 6; ++page) {
            wizard->setProperty("currentPage", page);
            screenshot(wizard, names.at(page - 2));
        }
        // Step 4's Next: the hint about the icon, which on Linux sits above the message.
        wizard->setProperty("currentPage", 5);
        QQuickItem* next = nullptr;
        for (QQuickItem* button : wizard->findChildren<QQuickItem*>("tutorialNextButton")) {
            if (button->isVisible())
                next = button;
        }
        QVERIFY(next);
        click(wizard, next);
        QCOMPARE(wizard->property("currentPage").toInt(), 6);
        QCOMPARE(shown.count(), 1);
        QCOMPARE(shown.at(0).at(0).toString(), QString("Keep an eye on your Quovane"));
        QVERIFY(shown.at(0).at(1).toString().contains("right above this message"));
        shown.clear();
        wizard->setProperty("currentPage", 7);
        screenshot(wizard, "wizard-finish");
        click(wizard, itemNamed(wizard, "launchButton"));
        QCOMPARE(launch.count(), 1);
        QCOMPARE(shown.count(), 1);
        QCOMPARE(shown.at(0).at(0).toString(), QString("Quovane Connected!"));
        QCOMPARE(shown.at(0).at(1).toString(), QString("Start dropping files/folders into your Zevuvivazo folder."));
        MainItem::instance()->setNotificationsEnabled(true);
    }

    // The tour's "one click" step tells what the application does (files put into the Backup
    // folder, and the file managers' "Backup this"), and promises nothing it does not do.
    void oneClickStepSaysWhatTheApplicationDoes()
    {
        wizard->setProperty("currentPage", 5);
        const QString shown = shownTexts(wizard->contentItem()).join('\n');
        QVERIFY2(shown.contains("Create backups with one click"), qPrintable(shown));
        QVERIFY2(shown.contains("Backup folder"), qPrintable(shown));
        QVERIFY2(shown.contains("\"Backup this\""), qPrintable(shown));
        for (const char* promise : {"Documents, Pictures and Desktop", "Pick the folders"})
            QVERIFY2(!shown.contains(promise), qPrintable(shown));
        screenshot(wizard, "wizard-tutorial-oneclick");
    }

    void shareMessages_data()
    {
        QTest::addColumn<bool>("notifications");
        QTest::addColumn<QString>("username");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("expected"); // empty: nothing is shown
        QTest::newRow("named, with a message") << true << "bob" << "for the trip"
            << "bob has shared a folder with you.\nMessage: for the trip\nClick Quovane icon to accept";
        QTest::newRow("anonymous, no message") << true << "" << ""
            << "Someone has shared a folder with you.\nClick Quovane icon to accept";
        QTest::newRow("notifications off") << false << "bob" << "hi" << "";
    }

    void shareMessages()
    {
        QFETCH(bool, notifications);
        QFETCH(QString, username);
        QFETCH(QString, message);
        QFETCH(QString, expected);
        MainItem::instance()->setNotificationsEnabled(notifications);
        QSignalSpy shown(tray, SIGNAL(messageShown(QString, QString)));
        Q_EMIT SystemTray::instance()->showAcceptShareMessage(username, message);
        MainItem::instance()->setNotificationsEnabled(true);
        if (expected.isEmpty()) {
            QCOMPARE(shown.count(), 0);
            return;
        }
        QCOMPARE(shown.count(), 1);
        QCOMPARE(shown.at(0).at(0).toString(), QString());
        QCOMPARE(shown.at(0).at(1).toString(), expected);
    }

    void trayIconPicture()
    {
        const QImage picture(":/res/Light.png");
        QCOMPARE(picture.size(), QSize(64, 64));
        QCOMPARE(QQmlProperty::read(tray, "icon.source").toUrl(), QUrl("qrc:///res/Light.png"));
    }

    void trayMenuFollowsTheBackEnd()
    {
        SystemTray* backend = SystemTray::instance();
        Q_EMIT backend->showIcon();
        QCOMPARE(tray->property("visible").toBool(), true);
        Q_EMIT backend->hideIcon();
        QCOMPARE(tray->property("visible").toBool(), false);
        backend->setBackupsProgressProperty("1520 Transferred , Remaining 37");
        QObject* menu = tray->property("menu").value<QObject*>();
        QVERIFY(menu);
        QObject* progress = nullptr;
        for (QObject* item : menu->findChildren<QObject*>()) {
            if (item->property("text").toString() == "1520 Transferred , Remaining 37")
                progress = item;
        }
        QVERIFY(progress);
        QCOMPARE(progress->property("visible").toBool(), true);
        // While the jobs still find files the item says so, in the same place.
        backend->setBackupsProgressProperty("130 Transferred , still counting");
        QCOMPARE(progress->property("text").toString(), QString("130 Transferred , still counting"));
        openTrayMenu("tray-menu-counting");
        // The item opens the preferences on the backups' progress; the web's activity page stays
        // in the Actions menu.
        preferences->hide();
        preferences->setProperty("currentTab", 0);
        QSignalSpy activity(backend, &SystemTray::viewActivityClicked);
        QVERIFY(QMetaObject::invokeMethod(progress, "triggered"));
        QTRY_VERIFY_WITH_TIMEOUT(preferences->isVisible(), qvtest::CHILD_LIMIT_MS);
        QCOMPARE(preferences->property("currentTab").toInt(), tabIndex(preferences, "progressTabButton"));
        QCOMPARE(activity.count(), 0);
        QObject* viewActivity = nullptr;
        for (QObject* item : menu->findChildren<QObject*>()) {
            if (item->property("text").toString() == "View Activity")
                viewActivity = item;
        }
        QVERIFY(viewActivity);
        QVERIFY(QMetaObject::invokeMethod(viewActivity, "triggered"));
        QCOMPARE(activity.count(), 1);

        backend->setProgressItemVisible(false);
        QCOMPARE(progress->property("visible").toBool(), false);
        QCOMPARE(progress->property("text").toString(), QString("Backup progress. Waiting for log in"));
    }

    // The hints say "Click it": a left click on the icon opens its menu, as the right click does;
    // a double or middle click opens nothing.
    void leftClickOpensTheTrayMenu()
    {
        QObject* menu = tray->property("menu").value<QObject*>();
        QVERIFY(menu);
        QSignalSpy opened(menu, SIGNAL(aboutToShow()));
        const auto activate = [this](int reason) {
            // The icon's signal takes QPlatformSystemTrayIcon::ActivationReason, an enum of int size.
            QVERIFY(QMetaObject::invokeMethod(tray, "activated",
                                              QGenericArgument("QPlatformSystemTrayIcon::ActivationReason", &reason)));
        };
        // QPlatformSystemTrayIcon's reasons: DoubleClick 2, Trigger 3, MiddleClick 4.
        activate(2);
        activate(4);
        QCOMPARE(opened.count(), 0);
        activate(3);
        QTRY_COMPARE_WITH_TIMEOUT(opened.count(), 1, qvtest::CHILD_LIMIT_MS);
        QWidget* shown = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((shown = QApplication::activePopupWidget()) != nullptr,
                                 qvtest::CHILD_LIMIT_MS);
        saveWidget(shown, "tray-menu");
        QVERIFY(QMetaObject::invokeMethod(menu, "close"));
        QTRY_VERIFY_WITH_TIMEOUT(!QApplication::activePopupWidget(), qvtest::CHILD_LIMIT_MS);
    }

    // What the application waits for by itself shows in the tray: the icon's tooltip and the
    // menu's first line, which cannot be chosen; nothing of it while nothing is wrong.
    void trayShowsTheState()
    {
        SystemTray* backend = SystemTray::instance();
        QObject* menu = tray->property("menu").value<QObject*>();
        QObject* status = nullptr;
        for (QObject* item : menu->findChildren<QObject*>()) {
            if (item->objectName() == "trayStatusItem")
                status = item;
        }
        QVERIFY(status);
        QCOMPARE(tray->property("tooltip").toString(), QString("Quovane"));
        QCOMPARE(status->property("visible").toBool(), false);
        QVERIFY(backend->setProperty("statusText", QString("Connection error")));
        QCOMPARE(tray->property("tooltip").toString(), QString("Quovane\nConnection error"));
        QCOMPARE(status->property("visible").toBool(), true);
        QCOMPARE(status->property("enabled").toBool(), false);
        QCOMPARE(status->property("text").toString(), QString("Connection error"));
        openTrayMenu("tray-menu-offline");
        // The pause before a daemon's next start, which takes the dead daemon's progress line along,
        // and a quit that waits for a start.
        const QStringList lines{"The backup service did not start. It is started again in 10 s.",
                                "Quitting: the backup service is still starting."};
        const QStringList names{"tray-menu-restart", "tray-menu-quitting"};
        backend->setProgressItemVisible(false);
        for (int line = 0; line < lines.size(); ++line) {
            QVERIFY(backend->setProperty("statusText", lines.at(line)));
            QCOMPARE(status->property("text").toString(), lines.at(line));
            QCOMPARE(tray->property("tooltip").toString(), "Quovane\n" + lines.at(line));
            openTrayMenu(names.at(line));
        }
        QVERIFY(backend->setProperty("statusText", QString()));
        QCOMPARE(tray->property("tooltip").toString(), QString("Quovane"));
        QCOMPARE(status->property("visible").toBool(), false);
    }

    void generalTab()
    {
        preferences->setProperty("currentTab", 0);
        Q_EMIT Wizard::instance()->hideWindow();
        QMetaObject::invokeMethod(preferences, "showWindow");
        settle(preferences);
        QCOMPARE(MainItem::instance()->getWindowVisibleProperty(), true);
        QQuickItem* bar = itemNamed(preferences, "usageBar");
        QVERIFY(bar);
        QCOMPARE(bar->property("indeterminate").toBool(), true);
        GeneralTab* tab = GeneralTab::instance();
        tab->setUsername("ann@example.test");
        tab->setSubscription("Personal Pro");
        tab->setUsage(11 * 1073741824ULL, 10 * 1073741824ULL);
        QCOMPARE(bar->property("indeterminate").toBool(), false);
        QCOMPARE(bar->property("barColor").value<QColor>(), QColor("#dc3545"));
        tab->setUsage(95, 100);
        QCOMPARE(bar->property("barColor").value<QColor>(), QColor("#ffc107"));
        tab->setUsage(3 * 1073741824ULL + 536870912ULL, 50 * 1073741824ULL);
        QCOMPARE(itemNamed(preferences, "usageLabel")->property("text").toString(), QString("7.00% of 50 Gb used"));
        tab->setProperty("updateStatusKnown", false); // as at start, whatever ran before
        QCOMPARE(itemNamed(preferences, "updateStatusLabel")->isVisible(), true);
        tab->setUpdateAvailable(false);
        QCOMPARE(itemNamed(preferences, "updateStatusLabel")->isVisible(), false);
        QCOMPARE(itemNamed(preferences, "upToDateBadge")->isVisible(), true);
        screenshot(preferences, "preferences-general");
        tab->setNewerVersion("8.5.0");
        tab->setUpdateAvailable(true);
        QCOMPARE(itemNamed(preferences, "updateButton")->property("text").toString(), QString("UPDATE TO 8.5.0"));
        QSignalSpy update(tab, &GeneralTab::getUpdateClicked);
        click(preferences, itemNamed(preferences, "updateButton"));
        QCOMPARE(update.count(), 1);
        screenshot(preferences, "preferences-general-update");

        QSignalSpy logout(tab, &GeneralTab::exitAndLogoutClicked);
        click(preferences, itemNamed(preferences, "logoutLink"));
        // The question says that the sign-in goes too, not only that the program ends.
        QObject* question = preferences->findChild<QObject*>("exitDialog");
        QVERIFY(question);
        QTRY_VERIFY_WITH_TIMEOUT(question->property("opened").toBool(), qvtest::CHILD_LIMIT_MS);
        const QString asked = question->property("message").toString();
        QVERIFY2(asked.startsWith("Are you sure you want to stop all the backups and exit?"), qPrintable(asked));
        QVERIFY2(asked.contains("forget your sign-in") && asked.contains("password"), qPrintable(asked));
        screenshot(preferences, "preferences-exit-question");
        answerNo(preferences);
        QCOMPARE(logout.count(), 0);
    }

    void advancedTab()
    {
        preferences->setProperty("currentTab", 1);
        settle(preferences);
        QCOMPARE(itemNamed(preferences, "finderExtensionBox")->isVisible(), false);
        QCOMPARE(itemNamed(preferences, "shellExtensionBox")->isVisible(), false);
        QCOMPARE(itemNamed(preferences, "notificationsBox")->isVisible(), true);
        QCOMPARE(itemNamed(preferences, "autoStartBox")->isVisible(), true);
        QCOMPARE(itemNamed(preferences, "verboseLoggingBox")->isVisible(), true);
        QCOMPARE(itemNamed(preferences, "resetCacheLink")->isVisible(), true);
        screenshot(preferences, "preferences-advanced");

        // The verbose box keeps its words; pointed at (or reached with the keyboard), it says
        // that a change restarts the backup service.
        QQuickItem* verbose = itemNamed(preferences, "verboseLoggingBox");
        const QString restarts = "Changing this restarts the backup service.";
        QVERIFY(!shownTexts(preferences->contentItem()).contains(restarts));
        verbose->forceActiveFocus(Qt::TabFocusReason);
        QTRY_VERIFY_WITH_TIMEOUT(shownTexts(preferences->contentItem()).contains(restarts),
                                 qvtest::CHILD_LIMIT_MS);
        screenshot(preferences, "preferences-advanced-verbose");
        // The focus on another box: the tooltip goes (it would cover the box above).
        itemNamed(preferences, "notificationsBox")->forceActiveFocus(Qt::TabFocusReason);
        QTRY_VERIFY_WITH_TIMEOUT(!shownTexts(preferences->contentItem()).contains(restarts),
                                 qvtest::CHILD_LIMIT_MS);

        AdvancedTab* tab = AdvancedTab::instance();
        tab->setAutoStartEnabled(true);
        QSignalSpy toggled(tab, &AdvancedTab::toggleAutoStart);
        click(preferences, itemNamed(preferences, "autoStartBox"));
        QCOMPARE(toggled.count(), 1);
        QCOMPARE(toggled.at(0).at(0).toBool(), false);
        QCOMPARE(tab->getAutoStartEnabled(), false);

        QSignalSpy notifications(tab, &AdvancedTab::toggleNotifications);
        click(preferences, itemNamed(preferences, "notificationsBox"));
        QCOMPARE(notifications.count(), 1);
        QCOMPARE(MainItem::instance()->getNotificationsEnabled(), false);
        click(preferences, itemNamed(preferences, "notificationsBox"));
        QCOMPARE(MainItem::instance()->getNotificationsEnabled(), true);
    }

    void serviceTab()
    {
        // The tab shows systemctl's answer every few seconds, "Unknown" until the first one is in.
        // The steps below set the status by hand: they start once the real answer is known, so a
        // refresh meanwhile shows that answer again, never "Unknown".
        QTRY_VERIFY_WITH_TIMEOUT(Service::status() != Service::Unknown, qvtest::CHILD_LIMIT_MS);
        QCOMPARE(ServiceTab::statusText(Service::status()), QString("Stopped")); // no such unit here
        QQuickItem* tabButton = itemNamed(preferences, "serviceTabButton");
        QVERIFY(tabButton);
        QCOMPARE(tabButton->isVisible(), false); // until the account's answer arrives
        ServiceTab::instance()->setAvailable(true);
        QCOMPARE(tabButton->isVisible(), true);
        const int serviceIndex = tabIndex(preferences, "serviceTabButton");
        QVERIFY(serviceIndex > 0);
        preferences->setProperty("currentTab", serviceIndex);
        ServiceTab::instance()->setStatus("Stopped");
        QCOMPARE(itemNamed(preferences, "serviceSwitch")->property("checked").toBool(), false);
        QCOMPARE(itemNamed(preferences, "serviceSwitch")->isEnabled(), true);
        screenshot(preferences, "preferences-service");
        // Moving the switch asks first; No leaves the service alone and the switch follows it again.
        QQuickItem* serviceSwitch = itemNamed(preferences, "serviceSwitch");
        click(preferences, serviceSwitch);
        QCOMPARE(serviceSwitch->property("checked").toBool(), true);
        screenshot(preferences, "preferences-service-question");
        answerNo(preferences);
        QCOMPARE(serviceSwitch->property("checked").toBool(), false);
        ServiceTab::instance()->refreshStatus(); // as the tab's timer may meanwhile
        QCOMPARE(ServiceTab::instance()->getStatus(), QString("Stopped"));
        ServiceTab::instance()->setStatus("Running");
        QCOMPARE(itemNamed(preferences, "serviceSwitch")->property("checked").toBool(), true);
        ServiceTab::instance()->setAvailable(false);
        QCOMPARE(itemNamed(preferences, "serviceSwitch")->isEnabled(), false);
        screenshot(preferences, "preferences-service-unavailable");

        // A tab that goes away while it is showing leaves the General tab; another tab stays.
        ServiceTab::instance()->setAvailableSetting(-1);
        QCOMPARE(tabButton->isVisible(), false);
        QCOMPARE(preferences->property("currentTab").toInt(), 0);
        ServiceTab::instance()->setAvailable(true);
        for (const char* other : {"progressTabButton", "advancedTabButton"}) {
            const int index = tabIndex(preferences, other);
            QVERIFY2(index > 0, other);
            preferences->setProperty("currentTab", index);
            ServiceTab::instance()->setAvailableSetting(-1);
            QCOMPARE(preferences->property("currentTab").toInt(), index);
            ServiceTab::instance()->setAvailable(true);
        }
        ServiceTab::instance()->setAvailable(false);
    }

    // A file manager's share with a password asks in a window of its own, even when no other
    // window is open. Each request gets one answer: the typed password, or none when the user
    // cancels, presses Escape or closes the window. The password never reaches the log.
    void sharePasswordIsAskedFor_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("how");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QString>("password");
        QTest::newRow("Share button") << "S3cret pw!" << "share" << true << "S3cret pw!";
        QTest::newRow("Enter") << "abc" << "enter" << true << "abc";
        QTest::newRow("Cancel button") << "S3cret pw!" << "cancel" << false << "";
        QTest::newRow("Escape") << "S3cret pw!" << "escape" << false << "";
        QTest::newRow("window closed") << "S3cret pw!" << "close" << false << "";
        QTest::newRow("nothing typed, Cancel") << "" << "cancel" << false << "";
    }

    void sharePasswordIsAskedFor()
    {
        QFETCH(QString, typed);
        QFETCH(QString, how);
        QFETCH(bool, accepted);
        QFETCH(QString, password);
        Q_EMIT Wizard::instance()->hideWindow();
        preferences->hide();
        qvtest::PageController* controller = qvtest::PageController::instance();
        controller->answers.clear();
        controller->sharesWaiting = 1; // a second share waits behind this one
        QObject* root = engine->rootObjects().first();
        auto* window = root->findChild<QQuickWindow*>("sharePasswordWindow");
        QVERIFY(window);
        QCOMPARE(window->isVisible(), false);

        Q_EMIT controller->sharePasswordRequested();
        QVERIFY(window->isVisible());
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QQuickItem* field = itemNamed(window, "sharePasswordField");
        QQuickItem* share = itemNamed(window, "sharePasswordShareButton");
        QCOMPARE(field->property("echoMode").toInt(), 2); // TextInput.Password
        QCOMPARE(share->isEnabled(), false);
        QTest::keyClick(window, Qt::Key_Return); // nothing typed: no answer
        QVERIFY(window->isVisible());
        QVERIFY(controller->answers.isEmpty());
        click(window, field);
        for (const QChar c : typed)
            QTest::keyClick(window, c.toLatin1());
        QCOMPARE(share->isEnabled(), !typed.isEmpty());
        if (how == "share")
            screenshot(window, "share-password");

        if (how == "share")
            click(window, share);
        else if (how == "enter")
            QTest::keyClick(window, Qt::Key_Return);
        else if (how == "cancel")
            click(window, itemNamed(window, "sharePasswordCancelButton"));
        else if (how == "escape")
            QTest::keyClick(window, Qt::Key_Escape);
        else
            window->close();
        QCOMPARE(controller->answers.size(), 1);
        QCOMPARE(controller->answers.at(0).accepted, accepted);
        QCOMPARE(controller->answers.at(0).password, password);

        // The next share asks again at once, with an empty field.
        QVERIFY(window->isVisible());
        QCOMPARE(field->property("text").toString(), QString());
        click(window, itemNamed(window, "sharePasswordCancelButton"));
        QCOMPARE(controller->answers.size(), 2);
        QCOMPARE(controller->answers.at(1).accepted, false);
        QCOMPARE(controller->answers.at(1).password, QString());
        QCOMPARE(window->isVisible(), false);
        if (!typed.isEmpty())
            QVERIFY(!messages().join('\n').contains(typed));
    }

    // The preferences' Progress tab shows the backups' progress in words, and a word of waiting
    // before the first report.
    void progressTab()
    {
        const int index = tabIndex(preferences, "progressTabButton");
        QVERIFY(index > 0);
        QMetaObject::invokeMethod(preferences, "showWindow");
        preferences->setProperty("currentTab", index);
        settle(preferences);
        QQuickItem* text = nullptr;
        for (QQuickItem* item : preferences->findChildren<QQuickItem*>("progressText")) {
            if (item->isVisible())
                text = item;
        }
        QVERIFY(text);
        ProgressTab::instance()->setText(QString());
        QCOMPARE(text->property("text").toString(), QString("Waiting for the first report from your backups…"));
        ProgressTab::instance()->setText("1520 Transferred , Remaining 37");
        QCOMPARE(text->property("text").toString(), QString("1520 Transferred , Remaining 37"));
        screenshot(preferences, "preferences-progress");
    }

    void progressPage()
    {
        QQuickView view(engine.get(), nullptr);
        view.setResizeMode(QQuickView::SizeRootObjectToView);
        view.setColor(Qt::white);
        view.resize(440, 320);
        ProgressTab::instance()->setText("1520 Transferred , Remaining 37");
        view.setSource(QUrl("qrc:/qml/windows/Progress.qml"));
        QCOMPARE(view.status(), QQuickView::Ready);
        view.show();
        settle(&view);
        QCOMPARE(view.rootObject()->findChild<QQuickItem*>("progressText")->property("text").toString(),
                 QString("1520 Transferred , Remaining 37"));
        screenshot(&view, "progress");
    }

    // The product's small pictures and the spinner draw at the screen's scale (ctest runs this
    // suite at 100% and at 200%): the square of each holds pixels of its colour.
    void picturesDrawAtTheScreensScale()
    {
        QQmlComponent component(engine.get());
        component.setData("import QtQuick 2.15\n"
                          "import \"qrc:/qml/components\"\n"
                          "Row {\n"
                          "    spacing: 6\n"
                          "    QvGlyph { id: probe; visible: false }\n"
                          "    Repeater {\n"
                          "        model: Object.keys(probe.shapes)\n"
                          "        QvGlyph { objectName: \"glyph\"; name: modelData; size: 26; color: \"#ff0000\" }\n"
                          "    }\n"
                          "    QvRoundLoader { objectName: \"glyph\"; size: 26; running: false; color: \"#ff0000\" }\n"
                          "}\n",
                          QUrl("qrc:/qml/glyphs.qml"));
        std::unique_ptr<QQuickItem> row(qobject_cast<QQuickItem*>(component.create()));
        QVERIFY2(row, qPrintable(component.errorString()));
        QQuickWindow view;
        view.setColor(Qt::white);
        view.resize(400, 60);
        row->setParentItem(view.contentItem());
        view.show();
        settle(&view);
        // Qt's offscreen platform hands out what the window drew through its screen.
        QImage image = view.grabWindow();
        if (image.isNull())
            image = view.screen()->grabWindow(view.winId()).toImage();
        image = image.convertToFormat(QImage::Format_RGB32);
        QVERIFY(!image.isNull());
        const qreal scale = view.effectiveDevicePixelRatio();
        QList<QQuickItem*> glyphs;
        for (QQuickItem* item : row->childItems()) {
            if (item->objectName() == "glyph")
                glyphs << item;
        }
        QVERIFY(glyphs.size() >= 9);
        for (QQuickItem* glyph : glyphs) {
            const QRectF square = glyph->mapRectToScene(QRectF(0, 0, glyph->width(), glyph->height()));
            const QRect pixels(QPointF(square.topLeft() * scale).toPoint(), QPointF(square.bottomRight() * scale).toPoint());
            const QString name = glyph->property("name").isValid() ? glyph->property("name").toString() : "spinner";
            int drawn = 0;
            for (int y = pixels.top(); y < pixels.bottom(); ++y) {
                for (int x = pixels.left(); x < pixels.right(); ++x) {
                    const QColor colour = image.pixelColor(x, y);
                    drawn += colour.green() < 200 ? 1 : 0;
                }
            }
            // Every picture covers at least a tenth of its square.
            QVERIFY2(drawn * 10 >= pixels.width() * pixels.height(),
                     qPrintable(QString("%1 at scale %2: %3 of %4 pixels drawn").arg(name)
                                    .arg(scale).arg(drawn).arg(pixels.width() * pixels.height())));
        }
    }

    // Every page's content fits its window at the window's smallest size, with long texts in the
    // places that grow: nothing is pushed out of the window or drawn over another part.
    void contentFitsAtSmallestSize()
    {
        const QString longText = QString("The server did not answer in time. ").repeated(6);
        Q_EMIT Wizard::instance()->loginFailedState(longText);
        GeneralTab::instance()->setUsername("a.very.long.name.of.somebody@subdomain.example.test");
        ServiceTab::instance()->setAvailable(false); // the service tab shows too
        MainItem::instance()->setDeviceNameProperty(QString("device-").repeated(10));
        ProgressTab::instance()->setText(longText);
        preferences->resize(preferences->minimumSize());
        QMetaObject::invokeMethod(preferences, "showWindow");
        QObject* bar = preferences->property("header").value<QObject*>();
        QVERIFY(bar);
        const int tabs = bar->property("count").toInt();
        QCOMPARE(tabs, 4);
        int checked = 0;
        for (int tab = 0; tab < tabs; ++tab) {
            preferences->setProperty("currentTab", tab);
            settle(preferences);
            // The row of tabs shows every tab whole, whichever is chosen.
            for (int other = 0; other < tabs; ++other) {
                QQuickItem* button = nullptr;
                QMetaObject::invokeMethod(bar, "itemAt", Q_RETURN_ARG(QQuickItem*, button), Q_ARG(int, other));
                QVERIFY(button && button->isVisible());
                const QRectF place = button->mapRectToScene(QRectF(0, 0, button->width(), button->height()));
                QVERIFY2(place.left() >= -0.5 && place.right() <= preferences->width() + 0.5
                             && button->width() >= button->implicitWidth() - 0.5,
                         qPrintable(QString("tab %1 at %2..%3 of %4 with tab %5 chosen").arg(other).arg(place.left())
                                        .arg(place.right()).arg(preferences->width()).arg(tab)));
            }
            screenshot(preferences, QString("preferences-small-%1").arg(tab));
            for (QQuickWindow* window : {wizard, preferences}) {
                for (QQuickItem* content : window->findChildren<QQuickItem*>("pageContent")) {
                    if (!content->isVisible())
                        continue;
                    const QString where = QString("%1 in %2").arg(content->parentItem()->metaObject()->className(),
                                                                 window->objectName());
                    QVERIFY2(content->height() > 0, qPrintable(where));
                    QVERIFY2(content->implicitHeight() <= content->height() + 0.5,
                             qPrintable(QString("%1: needs %2, has %3").arg(where).arg(content->implicitHeight())
                                            .arg(content->height())));
                    ++checked;
                }
            }
        }
        QVERIFY(checked >= 5);
        for (int page = 0; page <= 7; ++page) {
            wizard->setProperty("currentPage", page);
            QTest::qWait(20);
            for (QQuickItem* content : wizard->findChildren<QQuickItem*>("pageContent")) {
                if (content->isVisible())
                    QVERIFY2(content->implicitHeight() <= content->height() + 0.5, qPrintable(QString::number(page)));
            }
        }
        wizard->setProperty("currentPage", 0);
        screenshot(wizard, "wizard-login-long-error");
        Q_EMIT Wizard::instance()->loginFailedState(Controller::loginFailureText("KEYRING_LOCKED"));
        settle(wizard);
        screenshot(wizard, "wizard-login-keyring-locked");
        wizard->setProperty("currentPage", 0);
        Q_EMIT Wizard::instance()->loginFailedState(QString());
        preferences->resize(440, 360);
        MainItem::instance()->setDeviceNameProperty("ann-laptop");
    }

    // Each window file also loads on its own, as the program's resources hold it.
    void eachPageLoads_data()
    {
        QTest::addColumn<QString>("file");
        for (const char* file : {"windows/Wizard.qml", "windows/Preferences.qml", "windows/General.qml",
                                 "windows/Advanced.qml", "windows/ServicePanel.qml", "windows/Progress.qml",
                                 "windows/SharePassword.qml",
                                 "SystemTray.qml", "pages/LoginPage.qml", "pages/FolderPage.qml",
                                 "pages/FinishPage.qml", "pages/TutorialTrayPage.qml"})
            QTest::newRow(file) << QString(file);
    }

    void eachPageLoads()
    {
        QFETCH(QString, file);
        // The same engine: the back ends belong to one engine at a time, as in the program.
        QQmlComponent component(engine.get(), QUrl("qrc:/qml/" + file));
        std::unique_ptr<QObject> object(component.create());
        QVERIFY2(object, qPrintable(component.errorString()));
        if (auto* window = qobject_cast<QQuickWindow*>(object.get()))
            window->hide();
    }

    // With main.qml and every page loaded, no plugin of the QtQuick.Dialogs package (nor the
    // private widgets it brings) is in the process: the setup script installs none of them.
    void pagesNeedNoDialogsPackage()
    {
        QFile maps("/proc/self/maps");
        QVERIFY(maps.open(QIODevice::ReadOnly));
        const QString mapped = QString::fromLocal8Bit(maps.readAll());
        QVERIFY2(mapped.contains("/qml/QtQuick/Controls.2/"), "no QML plugin seen in the process's maps");
        for (const char* module : {"/qml/QtQuick/Dialogs/", "/qml/QtQuick/PrivateWidgets/"})
            QVERIFY2(!mapped.contains(module), module);
    }
};

QV_GUI_TEST(PagesTest)
#include "PagesTest.moc"
