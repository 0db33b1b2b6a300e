// The desktop application's entry: prepares Qt, makes the application object (which decides
// whether this is the user's primary instance), runs the start-up and then the event loop.
#include "QuovaneLinuxApp.h"
#include "QuovaneLinuxAppStart.h"

int main(int argc, char* argv[])
{
    prepareQtForQuovane();
    QuovaneLinuxApp app(argc, argv);
    const QuovaneLinuxAppStart start(app, QCoreApplication::arguments());
    if (start.finished())
        return start.exitCode();
    return QCoreApplication::exec();
}
