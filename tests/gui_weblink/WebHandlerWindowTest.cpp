// The transfer window (windows/WebHandler.qml from the source tree) on the back end: it loads
// without a warning, stays hidden until a link arrives, tells why a link was refused, shows a row
// per transfer, and closing it hides it at once or asks first while a transfer runs.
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
        QTRY_VERIFY(m_window->isVisible());
        auto* notice = m_window->findChild<QObject*>("noticeText");
        QVERIFY(notice);
        QVERIFY2(notice->property("text").toString().contains("neither download nor upload"),
                 qPrintable(notice->property("text").toString()));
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
        handler->downloadDialogAccepted(download.at(0).at(0).toInt(), QUrl::fromLocalFile(m_target.path()).toString());
        QTRY_COMPARE_WITH_TIMEOUT(handler->item(0)->progressText, QStringLiteral("Finished"), 10000);
        QTRY_VERIFY(m_window->isVisible());
        QObject* name = nullptr;
        QTRY_VERIFY((name = itemNamed(m_window->contentItem(), "transferName")) != nullptr);
        QCOMPARE(name->property("text").toString(), QStringLiteral("<b>bold<i>.txt"));
        // Names and states are shown as they are, never read as markup.
        QCOMPARE(name->property("textFormat").toInt(), int(Qt::PlainText));
        QObject* state = itemNamed(m_window->contentItem(), "transferState");
        QVERIFY(state);
        QTRY_COMPARE(state->property("text").toString(), QStringLiteral("Finished"));

        QSignalSpy shutdown(handler, &WebHandler::shutdownRequest);
        m_window->close();
        QTRY_VERIFY(!m_window->isVisible());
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
        handler->downloadDialogAccepted(download.at(0).at(0).toInt(), m_target.path());
        QTRY_VERIFY(m_window->isVisible());
        QSignalSpy shutdown(handler, &WebHandler::shutdownRequest);
        m_window->close();
        auto* question = m_window->findChild<QObject*>("quitDialog");
        QVERIFY(question);
        QTRY_VERIFY(question->property("opened").toBool());
        QVERIFY(m_window->isVisible());
        QMetaObject::invokeMethod(question, "reject");
        QTRY_VERIFY(!question->property("visible").toBool());
        QVERIFY(handler->item(0)->active);
        QCOMPARE(shutdown.count(), 0);
        m_window->close();
        QTRY_VERIFY(question->property("opened").toBool());
        QMetaObject::invokeMethod(question, "accept");
        QTRY_VERIFY(!m_window->isVisible());
        QCOMPARE(shutdown.count(), 1);
        QCOMPARE(handler->item(0)->progressText, QStringLiteral("Canceled"));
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
