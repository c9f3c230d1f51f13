// SPDX-License-Identifier: MIT
#include "application.h"
#include "endingsignalwatch.h"
#include "memorypolicy.h"
#include "paintingthreads.h"
#include "rq054u1.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include <cstdio>
#include <cstdlib>

using namespace Qt::StringLiterals;

int main(int, char **)
{
    // Before anything can start a thread, so that every thread holds them back.
    rq54::holdBackEndingSignals();
    rq54::returnLargeBlocksToTheSystem();
    // Before Qt's own threads take what room there is for threads.
    if (rq54::keepPaintingThreads() == 0) {
        std::fputs("RQ54: no thread can be started (address space or thread limit), so no window can be drawn\n", stderr);
        return 1;
    }

    // The program reads no command line, and neither may Qt: it is only told the program's name,
    // and which platform plugin to use where the environment leaves Qt a wrong choice. That name is
    // also the instance half of the X11 window class (WM_CLASS "rq54", "RQ54").
    const QByteArray platform = rq54::platformFor(qgetenv("QT_QPA_PLATFORM"), qgetenv("DISPLAY"),
                                                  qgetenv("WAYLAND_DISPLAY"));
    char qtName[] = "rq54";
    char qtPlatformOption[] = "-platform";
    QByteArray qtPlatform = platform;
    char *qtArgv[] = {qtName, qtPlatformOption, qtPlatform.data(), nullptr};
    int qtArgc = platform.isEmpty() ? 1 : 3;
    if (platform.isEmpty())
        qtArgv[1] = nullptr;
    rq54::EventBoundary qtApplication(qtArgc, qtArgv);
    // The class half of WM_CLASS, and on Wayland the application id. The display name stays unset:
    // Qt would append it to every caption.
    QCoreApplication::setApplicationName(u"RQ54"_s);
    QGuiApplication::setDesktopFileName(u"org.rq54.RQ54"_s);
    QApplication::setWindowIcon(rq54::mainIcon());
    // Qt's own texts (the file dialogs' labels, buttons and menus) in the desktop's language; the
    // window's own are not marked for translation and stay as they are. A right-to-left language
    // would also mirror the window, whose layout is fixed: the direction stays left to right.
    QTranslator qtTexts;
    if (qtTexts.load(QLocale(), u"qtbase"_s, u"_"_s, QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QCoreApplication::installTranslator(&qtTexts);
    QGuiApplication::setLayoutDirection(Qt::LeftToRight);

    rq54::Application Application;
    Application.CreateForm<TRQ054f1>();
    Application.Run();
    return 0;
}
