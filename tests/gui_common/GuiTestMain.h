// The QtTest suites' shared main: every test class of a program registers itself with
// QV_GUI_TEST(Class), and the program runs them all, one after another, inside one QApplication
// (the program's own kind, on which the tray icon can fall back to widgets). Before the
// application exists, HOME and the XDG folders point into a temporary folder, so that nothing a
// test writes reaches the real home.
#pragma once

#include <QObject>
#include <QString>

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

} // namespace qvtest

#define QV_GUI_TEST(Class) \
    static const bool qvRegistered##Class = qvtest::registerTest(#Class, [] { return new Class; });
