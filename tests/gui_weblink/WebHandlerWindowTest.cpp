// The transfer window (windows/WebHandler.qml from the source tree) on the back end: it loads
// without a warning, stays hidden until a link arrives, tells why a link was refused, shows a row
// per transfer in its state, and closing it hides it at once or asks first while a transfer runs.
// With QV_SCREENSHOT_DIR set and a real display (xvfb-run), the window is also saved as PNG
// pictures in that folder.
#include <QApplication>
#include <QDir>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QPushButton>
#include <QImage>
#include <QLineEdit>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QUrl>
#include <QtTest>

#include "GuiTestMain.h"
#include "Partner.h"
#include "Settings.h"
#include "StubPrograms.h"
#include "WebHandler.h"
#include "WebHandlerItem.h"

namespace {

const QString OWN_SIGN_IN = QStringLiteral("username=u&accesskey=k&expires=20991231000000");

QString windowFile()
{
    const QByteArray source = qgetenv("QV_SOURCE_DIR");
    return QString::fromLocal8Bit(source) + "/gui/qml/windows/WebHandler.qml";
}

// A shown item of the window by its name, searched through the visual tree (a list's rows belong
// to it only there); cleared rows of earlier cases are hidden.
QQuickItem* itemNamed(QQuickItem* root, const QString& name)
{
    if (!root->isVisible())
        return nullptr;
    if (root->objectName() == name)
        return root;
    const QList<QQuickItem*> children = root->childItems();
    for (QQuickItem* child : children) {
        if (QQuickItem* found = itemNamed(child, name))
            return found;
    }
    return nullptr;
}

// Saves the window as <dir>/<name>.png when QV_SCREENSHOT_DIR names a folder; the offscreen
// platform cannot grab its windows.
void screenshot(QQuickWindow* window, const QString& name)
{
    const QString dir = qEnvironmentVariable("QV_SCREENSHOT_DIR");
    if (dir.isEmpty() || QGuiApplication::platformName() == QLatin1String("offscreen"))
        return;
    QDir().mkpath(dir);
    QTest::qWait(300);
    const QImage image = window->grabWindow();
    QVERIFY2(!image.isNull(), qPrintable(name));
    QVERIFY2(image.save(dir + "/" + name + ".png"), qPrintable(dir + "/" + name + ".png"));
}

// All shown items of the window with the name, in the order of the visual tree.
QList<QQuickItem*> itemsNamed(QQuickItem* root, const QString& name)
{
    QList<QQuickItem*> found;
    if (!root->isVisible())
        return found;
    if (root->objectName() == name)
        found << root;
    const QList<QQuickItem*> children = root->childItems();
    for (QQuickItem* child : children)
        found << itemsNamed(child, name);
    return found;
}

// Answers the window's open chooser (folder or file) with the path, as the user would.
void choose(QQuickWindow* window, const char* chooser, const char* current, const QString& path)
{
    QObject* dialog = window->findChild<QObject*>(chooser);
    QVERIFY(dialog);
    QTRY_VERIFY_WITH_TIMEOUT(dialog->property("visible").toBool(), qvtest::CHILD_LIMIT_MS);
    dialog->setProperty(current, QUrl::fromLocalFile(path));
    QMetaObject::invokeMethod(dialog, "accept");
    QTRY_VERIFY_WITH_TIMEOUT(!dialog->property("visible").toBool(), qvtest::CHILD_LIMIT_MS);
    // The chooser is modal: the window takes its close request only once it is gone.
    QTRY_VERIFY_WITH_TIMEOUT(!QGuiApplication::modalWindow(), qvtest::CHILD_LIMIT_MS);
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

// Types the folder into the open folder chooser and takes it with Enter.
void chooseFolder(QQuickWindow*, const QString& folder)
{
    QFileDialog* dialog = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((dialog = openFileDialog()) != nullptr, qvtest::CHILD_LIMIT_MS);
    auto* edit = dialog->findChild<QLineEdit*>("fileNameEdit");
    QVERIFY(edit);
    edit->setFocus();
    // The whole text at once: keys typed faster than anyone types race the completer's popup.
    edit->setText(folder);
    QTest::keyClick(edit, Qt::Key_Return);
    QTRY_VERIFY_WITH_TIMEOUT(!openFileDialog(), qvtest::CHILD_LIMIT_MS);
    QTRY_VERIFY_WITH_TIMEOUT(!QGuiApplication::modalWindow(), qvtest::CHILD_LIMIT_MS);
}

void chooseFile(QQuickWindow* window, const QString& file)
{
    choose(window, "fileDialog", "currentFile", file);
}

} // namespace

class WebHandlerWindowTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        Partner::loadApplicationSettings();
        QVERIFY(m_target.isValid());
        if (qEnvironmentVariableIsEmpty("QV_SOURCE_DIR"))
            QSKIP("QV_SOURCE_DIR names no source tree (ctest sets it)");
        // The offscreen platform has no OpenGL: Qt Quick draws in software.
        QQuickWindow::setSceneGraphBackend(QSGRendererInterface::Software);
        qmlRegisterSingletonType<WebHandler>("QuovaneQml.WebHandler", 1, 0, "WebHandler", &WebHandler::qmlInstance);
        connect(&m_engine, &QQmlEngine::warnings, this, [this](const QList<QQmlError>& list) {
            for (const QQmlError& error : list)
                m_warnings << error.toString();
        });
        m_engine.load(QUrl::fromLocalFile(windowFile()));
        QCOMPARE(m_engine.rootObjects().size(), 1);
        m_window = qobject_cast<QQuickWindow*>(m_engine.rootObjects().first());
        QVERIFY(m_window);
        QVERIFY(!m_window->isVisible());
    }

    void init() { WebHandler::instance()->clearInactiveTransfers(); }

    void refusedLinkShowsItsReason()
    {
        WebHandler::instance()->linkArrived("cloudfs://t?objectname=a");
        QTRY_VERIFY_WITH_TIMEOUT(m_window->isVisible(), qvtest::CHILD_LIMIT_MS);
        auto* notice = m_window->findChild<QObject*>("noticeText");
        QVERIFY(notice);
        QVERIFY2(notice->property("text").toString().contains("neither download nor upload"),
                 qPrintable(notice->property("text").toString()));
        // No row is left in sight: the window says so.
        QVERIFY(itemNamed(m_window->contentItem(), "emptyState"));
        screenshot(m_window, "transfers-refused");
        QVERIFY(m_warnings.isEmpty());
    }

    void rowShowsTheTransferAndCloseHides()
    {
        qvtest::StubPrograms stubs;
        stubs.use("echo '{\"result\":\"success\"}'");
        WebHandler* handler = WebHandler::instance();
        QSignalSpy download(handler, &WebHandler::chooseDownloadFolder);
        handler->linkArrived("cloudfs://t?direction=0&objectname=<b>bold<i>.txt&objectType=200&" + OWN_SIGN_IN);
        QCOMPARE(download.count(), 1);
        chooseFolder(m_window, m_target.path());
        // "Finished" shows while the child is still ending; the row runs until it has ended.
        QTRY_VERIFY_WITH_TIMEOUT(!handler->item(0)->active, 10000);
        QCOMPARE(handler->item(0)->progressText, QStringLiteral("Finished"));
        QTRY_VERIFY_WITH_TIMEOUT(m_window->isVisible(), qvtest::CHILD_LIMIT_MS);
        QObject* name = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((name = itemNamed(m_window->contentItem(), "transferName")) != nullptr,
                                 qvtest::CHILD_LIMIT_MS);
        QCOMPARE(name->property("text").toString(), QStringLiteral("<b>bold<i>.txt"));
        // Names and states are shown as they are, never read as markup.
        QCOMPARE(name->property("textFormat").toInt(), int(Qt::PlainText));
        QObject* state = itemNamed(m_window->contentItem(), "transferState");
        QVERIFY(state);
        QTRY_COMPARE_WITH_TIMEOUT(state->property("text").toString(), QStringLiteral("Finished"),
                                  qvtest::CHILD_LIMIT_MS);
        // And where the file went.
        QObject* place = itemNamed(m_window->contentItem(), "transferPlace");
        QVERIFY(place);
        QCOMPARE(place->property("text").toString(), "To " + m_target.path());
        QObject* empty = itemNamed(m_window->contentItem(), "emptyState");
        QVERIFY(!empty);

        QSignalSpy shutdown(handler, &WebHandler::shutdownRequest);
        m_window->close();
        QTRY_VERIFY_WITH_TIMEOUT(!m_window->isVisible(), qvtest::CHILD_LIMIT_MS);
        QCOMPARE(shutdown.count(), 1);
        QVERIFY2(m_warnings.isEmpty(), qPrintable(m_warnings.join('\n')));
    }

    void closingWhileATransferRunsAsks()
    {
        qvtest::StubPrograms stubs;
        stubs.use("awaitRelease");
        WebHandler* handler = WebHandler::instance();
        QSignalSpy download(handler, &WebHandler::chooseDownloadFolder);
        handler->linkArrived("cloudfs://t?direction=0&objectname=big&" + OWN_SIGN_IN);
        chooseFolder(m_window, m_target.path());
        QVERIFY(handler->item(0)->active);
        QTRY_VERIFY_WITH_TIMEOUT(m_window->isVisible(), qvtest::CHILD_LIMIT_MS);
        QSignalSpy shutdown(handler, &WebHandler::shutdownRequest);
        m_window->close();
        auto* question = m_window->findChild<QObject*>("quitDialog");
        QVERIFY(question);
        QTRY_VERIFY_WITH_TIMEOUT(question->property("opened").toBool(), qvtest::CHILD_LIMIT_MS);
        QVERIFY(m_window->isVisible());
        // Escape: the question goes, the transfer runs on.
        QMetaObject::invokeMethod(question, "close");
        QTRY_VERIFY_WITH_TIMEOUT(!question->property("visible").toBool(), qvtest::CHILD_LIMIT_MS);
        QVERIFY(handler->item(0)->active);
        QCOMPARE(shutdown.count(), 0);
        m_window->close();
        QTRY_VERIFY_WITH_TIMEOUT(question->property("opened").toBool(), qvtest::CHILD_LIMIT_MS);
        QMetaObject::invokeMethod(question, "accepted");
        QTRY_VERIFY_WITH_TIMEOUT(!m_window->isVisible(), qvtest::CHILD_LIMIT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(!question->property("visible").toBool(), qvtest::CHILD_LIMIT_MS);
        QCOMPARE(shutdown.count(), 1);
        QCOMPARE(handler->item(0)->progressText, QStringLiteral("Canceled"));
        QVERIFY2(m_warnings.isEmpty(), qPrintable(m_warnings.join('\n')));
    }

    // A running, a finished and a failed transfer, each in its own words.
    void rowsShowTheirStates()
    {
        WebHandler* handler = WebHandler::instance();
        const QString file = m_target.filePath("Quarterly report.pdf");
        QFile(file).open(QIODevice::WriteOnly);
        qvtest::StubPrograms stubs;
        stubs.use("echo '{\"errorMessage\":\"Upload failed. Parent object not found\",\"result\":\"error\"}'\nexit 1");
        handler->linkArrived("cloudfs://t?direction=1&objectname=Inbox&" + OWN_SIGN_IN);
        chooseFile(m_window, file);
        QTRY_VERIFY_WITH_TIMEOUT(!handler->item(0)->active, 10000);
        QCOMPARE(handler->item(0)->localPath, file);
        stubs.use("echo '{\"result\":\"success\"}'");
        QSignalSpy download(handler, &WebHandler::chooseDownloadFolder);
        handler->linkArrived("cloudfs://t?direction=0&objectname=Holiday%20photos&" + OWN_SIGN_IN);
        chooseFolder(m_window, m_target.path());
        QTRY_VERIFY_WITH_TIMEOUT(!handler->item(0)->active, 10000);
        QCOMPARE(handler->item(0)->localPath, m_target.path() + "/Holiday photos");
        stubs.use(qvtest::progressLine("downloading", 42, "42% 44040192B/104857600B 95s", 104857600, false) + "\nawaitRelease");
        handler->linkArrived("cloudfs://t?direction=0&objectname=Budget%202027.xlsx&objectType=200&" + OWN_SIGN_IN);
        chooseFolder(m_window, m_target.path());
        QTRY_COMPARE_WITH_TIMEOUT(handler->item(0)->progress, 0.42, 10000);

        QStringList states;
        QTRY_COMPARE_WITH_TIMEOUT((states =
                                       [this] {
                                           QStringList texts;
                                           for (QQuickItem* item :
                                                itemsNamed(m_window->contentItem(), "transferState"))
                                               texts << item->property("text").toString();
                                           return texts;
                                       }())
                                      .size(),
                                  3, qvtest::CHILD_LIMIT_MS);
        QVERIFY(states.contains("Finished"));
        QVERIFY(states.contains("Upload failed. Parent object not found"));
        QVERIFY(states.contains("Downloading 42% 42.00 MB/100.00 MB - 1m 35s"));
        // Each row says where its file goes, or where it came from.
        QStringList places;
        for (QQuickItem* item : itemsNamed(m_window->contentItem(), "transferPlace"))
            places << item->property("text").toString();
        places.sort();
        QCOMPARE(places, (QStringList{"From " + file, "To " + m_target.path(), "To " + m_target.path() + "/Holiday photos"}));
        // The failed row offers nothing to open, the others their action.
        QStringList buttons;
        for (QQuickItem* item : itemsNamed(m_window->contentItem(), "transferButton"))
            buttons << item->property("text").toString();
        buttons.sort();
        QCOMPARE(buttons, (QStringList{"Cancel", "Open"}));
        screenshot(m_window, "transfers");
        handler->item(0)->cancelTransfer();
        QVERIFY2(m_warnings.isEmpty(), qPrintable(m_warnings.join('\n')));
    }

    // A folder typed into the chooser and taken with Enter is where the download goes; the next
    // link's chooser starts without the text typed for the last one.
    void typedFolderIsTheDownloadTarget()
    {
        qvtest::StubPrograms stubs;
        stubs.use("echo '{\"result\":\"success\"}'");
        WebHandler* handler = WebHandler::instance();
        for (const QString& name : {QStringLiteral("typed one"), QStringLiteral("typed two")}) {
            const QString typed = m_target.path() + "/" + name;
            QVERIFY(QDir().mkpath(typed));
            handler->linkArrived("cloudfs://t?direction=0&objectname=f.txt&objectType=200&" + OWN_SIGN_IN);
            QFileDialog* dialog = nullptr;
            QTRY_VERIFY_WITH_TIMEOUT((dialog = openFileDialog()) != nullptr, qvtest::CHILD_LIMIT_MS);
            auto* edit = dialog->findChild<QLineEdit*>("fileNameEdit");
            QVERIFY(edit);
            QVERIFY2(!edit->text().contains("typed"), qPrintable(edit->text()));
            // The typed folder, not the one the chooser shows.
            QVERIFY(QDir(dialog->directory()).absolutePath() != typed);
            chooseFolder(m_window, typed);
            QTRY_COMPARE_WITH_TIMEOUT(handler->item(0)->progressText, QStringLiteral("Finished"), 10000);
            QCOMPARE(handler->item(0)->localPath, typed);
        }
        QVERIFY2(m_warnings.isEmpty(), qPrintable(m_warnings.join('\n')));
    }

    // The chooser opens in a folder that exists, with nothing typed in and its button enabled:
    // the last download's folder once removed sends it to the nearest folder above, as a download
    // folder that was never made sends it to the home folder.
    void chooserStartsInAFolderThatExists()
    {
        qvtest::StubPrograms stubs;
        stubs.use("echo '{\"result\":\"success\"}'");
        WebHandler* handler = WebHandler::instance();
        const QString gone = m_target.path() + "/gone soon";
        QVERIFY(QDir().mkpath(gone));
        handler->linkArrived("cloudfs://t?direction=0&objectname=f.txt&objectType=200&" + OWN_SIGN_IN);
        chooseFolder(m_window, gone);
        QTRY_COMPARE_WITH_TIMEOUT(handler->item(0)->progressText, QStringLiteral("Finished"), 10000);
        QVERIFY(QDir(gone).removeRecursively());

        QSignalSpy download(handler, &WebHandler::chooseDownloadFolder);
        handler->linkArrived("cloudfs://t?direction=0&objectname=f.txt&objectType=200&" + OWN_SIGN_IN);
        QCOMPARE(download.count(), 1);
        QCOMPARE(download.first().at(1).toString(), QUrl::fromLocalFile(m_target.path()).toString());
        QFileDialog* dialog = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((dialog = openFileDialog()) != nullptr, qvtest::CHILD_LIMIT_MS);
        QCOMPARE(QDir(dialog->directory()).absolutePath(), m_target.path());
        auto* edit = dialog->findChild<QLineEdit*>("fileNameEdit");
        QVERIFY(edit);
        QVERIFY2(edit->text().isEmpty(), qPrintable(edit->text()));
        auto* buttons = dialog->findChild<QDialogButtonBox*>("buttonBox");
        QVERIFY(buttons);
        QVERIFY(buttons->button(QDialogButtonBox::Open) && buttons->button(QDialogButtonBox::Open)->isEnabled());
        dialog->reject();
        QTRY_VERIFY_WITH_TIMEOUT(!openFileDialog(), qvtest::CHILD_LIMIT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(!QGuiApplication::modalWindow(), qvtest::CHILD_LIMIT_MS);
        QCOMPARE(handler->pendingCount(), 0);
        QVERIFY2(m_warnings.isEmpty(), qPrintable(m_warnings.join('\n')));
    }

    // The login dialog shows the link's user name; what the user types reaches the child, and a
    // dismissed dialog forgets the link.
    void loginDialogHandsTheTypedCredentialsOn()
    {
        QFile::remove(Settings::fileName());
        qvtest::StubPrograms stubs;
        stubs.use("echo '{\"result\":\"success\"}'");
        WebHandler* handler = WebHandler::instance();
        QSignalSpy download(handler, &WebHandler::chooseDownloadFolder);
        handler->linkArrived("cloudfs://t?direction=0&objectname=a&username=someone%40example.com");
        auto* login = m_window->findChild<QObject*>("loginDialog");
        QVERIFY(login);
        QTRY_VERIFY_WITH_TIMEOUT(login->property("opened").toBool(), qvtest::CHILD_LIMIT_MS);
        QVERIFY(m_window->isVisible());
        screenshot(m_window, "transfers-login");
        auto* user = m_window->findChild<QObject*>("userField");
        auto* password = m_window->findChild<QObject*>("passwordField");
        QVERIFY(user && password);
        QCOMPARE(user->property("text").toString(), QStringLiteral("someone@example.com"));
        password->setProperty("text", "typed in the window");
        QMetaObject::invokeMethod(login, "answer", Q_ARG(QVariant, true));
        QTRY_VERIFY_WITH_TIMEOUT(!login->property("visible").toBool(), qvtest::CHILD_LIMIT_MS);
        QCOMPARE(password->property("text").toString(), QString());
        QCOMPARE(download.count(), 1);
        chooseFolder(m_window, m_target.path());
        QTRY_COMPARE_WITH_TIMEOUT(handler->item(0)->progressText, QStringLiteral("Finished"), 10000);
        QCOMPARE(handler->item(0)->localPath, m_target.path() + "/a");
        QVERIFY2(stubs.recorded("stdin").startsWith("\"Username=someone@example.com\" \"Password=typed in the window\""),
                 qPrintable(stubs.recorded("stdin")));

        handler->linkArrived("cloudfs://t?direction=0&objectname=a&username=someone%40example.com");
        QTRY_VERIFY_WITH_TIMEOUT(login->property("opened").toBool(), qvtest::CHILD_LIMIT_MS);
        QCOMPARE(handler->pendingCount(), 1);
        QMetaObject::invokeMethod(login, "close");
        QTRY_VERIFY_WITH_TIMEOUT(!login->property("visible").toBool(), qvtest::CHILD_LIMIT_MS);
        QCOMPARE(handler->pendingCount(), 0);
        QCOMPARE(download.count(), 1);
        QVERIFY2(m_warnings.isEmpty(), qPrintable(m_warnings.join('\n')));
    }

private:
    QQmlApplicationEngine m_engine;
    QQuickWindow* m_window = nullptr;
    QStringList m_warnings;
    QTemporaryDir m_target;
};

QV_GUI_TEST(WebHandlerWindowTest)
#include "WebHandlerWindowTest.moc"
