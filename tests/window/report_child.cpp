// Runs the window until its error report is answered in one way, and says on stdout how far it got.
// The ways that end the program end this process, so a test watches it from outside.
//   report_child SCENARIO FOLDER    SCENARIO: ok, cancel, escape, close, again, toolarge
// toolarge: the source exists, but a file-size limit stops the destination being written.
#include "application.h"
#include "rq054u1.h"

#include <QApplication>
#include <QFile>
#include <QMessageBox>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <optional>
#include <stdexcept>

#include <sys/resource.h>

using namespace Qt::StringLiterals;

namespace {

void say(const char *what)
{
    std::fputs(what, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3)
        return 2;
    QApplication qtApplication(argc, argv);
    const QString scenario = QString::fromLocal8Bit(argv[1]);
    const QString folder = QString::fromLocal8Bit(argv[2]);

    rq54::Application app;
    TRQ054f1 &w = app.CreateForm<TRQ054f1>();
    QObject::connect(&w, &QObject::destroyed, [] { say("window destroyed"); });
    QString source = folder + u"/missing source"_s;
    if (scenario == u"toolarge") {
        source = folder + u"/source"_s;
        QFile file(source);
        if (!file.open(QIODevice::WriteOnly) || file.write(QByteArray(64 * 1024, 'x')) != 64 * 1024 || !file.flush())
            return 3;
        const rlimit limit{4096, 4096};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
            return 3;
    }
    w.OpenDialog1->setExecutor([&](FileDialog &) { return std::optional(source); });
    w.SaveDialog1->setExecutor([&](FileDialog &) { return std::optional(folder + u"/dest"_s); });
    w.buSpecSource->click();
    w.buDest->click();
    w.show();

    int shown = 0;
    app.setReportPresenter([&](QMessageBox &box) {
        if (++shown > 1)
            say("second report");
        QTimer::singleShot(0, &box, [&] {
            say("report shown");
            if (scenario == u"ok" || scenario == u"toolarge")
                box.defaultButton()->click();
            else if (scenario == u"cancel")
                box.escapeButton()->click();
            else if (scenario == u"escape")
                QTest::keyClick(&box, Qt::Key_Escape);
            else if (scenario == u"close")
                box.close();
            else if (scenario == u"again")
                rq54::guarded([] { throw std::runtime_error("a second failure"); });
        });
        box.exec();
    });

    QTimer::singleShot(0, &w, [&] {
        w.buDoLoadCopySave->click();
        say("went on");
        app.Terminate();
    });
    app.Run();
    return 0;
}
