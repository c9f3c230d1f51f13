#include "application.h"
#include "rq054u1.h"

#include <QApplication>

using namespace Qt::StringLiterals;

int main(int, char **)
{
    // The program reads no command line, and neither may Qt: it is only told the program's name.
    // That name is also the instance half of the X11 window class (WM_CLASS "rq54", "RQ54").
    int qtArgc = 1;
    char qtName[] = "rq54";
    char *qtArgv[] = {qtName, nullptr};
    QApplication qtApplication(qtArgc, qtArgv);
    // The class half of WM_CLASS. The display name stays unset: Qt would append it to every caption.
    QCoreApplication::setApplicationName(u"RQ54"_s);
    QGuiApplication::setDesktopFileName(u"org.rq54.RQ54"_s);
    QApplication::setWindowIcon(rq54::mainIcon());

    rq54::Application Application;
    Application.CreateForm<TRQ054f1>();
    Application.Run();
    return 0;
}
