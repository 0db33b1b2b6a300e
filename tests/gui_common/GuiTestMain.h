// The QtTest suites' shared main: every test class of a program registers itself with
// QV_GUI_TEST(Class), and the program runs them all, one after another, inside one QApplication
// (the program's own kind, on which the tray icon can fall back to widgets). Before the
// application exists, HOME and the XDG folders point into a temporary folder, so that nothing a
// test writes reaches the real home.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

namespace qvtest {

// Registers a test class; its name filters the run ("program ClassName" runs only that class).
bool registerTest(const char* name, std::function<QObject*()> factory);

// The temporary home of this run.
QString home();

// A file's whole text; empty when it cannot be read.
QString fileText(const QString& path);

// The permission bits of a file (0600 and the like); -1 when it does not exist.
int modeOf(const QString& path);

// A child process's bound: it only ends a hung child, since on a loaded machine a program that
// usually ends at once may take many seconds just to start.
constexpr int CHILD_LIMIT_MS = 300000;

// The standard output of a short program run to its end; empty, with a warning naming the
// program, when it did not start, did not end within CHILD_LIMIT_MS or ended with an error.
QByteArray outputOf(const QString& program, const QStringList& arguments);

} // namespace qvtest

#define QV_GUI_TEST(Class) \
    static const bool qvRegistered##Class = qvtest::registerTest(#Class, [] { return new Class; });
