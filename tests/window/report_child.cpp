// SPDX-License-Identifier: MIT
// Runs the window as the program does and ends it in one way, saying on stdout how far it got.
// The ways that end the program end this process, so a test watches it from outside.
//   report_child SCENARIO FOLDER
// Scenarios that answer the error report after a failed "Do it": ok, cancel, escape, close, again;
// toolarge: the source exists, but a file-size limit stops the destination being written, then OK;
// nothread: the address space limited so that no thread can start any more, just before "Do it",
// then OK;
// deleteall: no "Do it", but Ctrl+A and Delete in a destination box of 256 MiB with the address space
// limited to a little more than is in use, then OK.
// Scenarios that wait for an ending signal from outside: idle (says "idle" once the window is up);
// save ("Do it" of a good source, during which the signal comes; see the preloaded sync hook);
// fifo ("Do it" into the FIFO FOLDER/dest, which the test holds open and never reads).
#include "application.h"
#include "endingsignalwatch.h"
#include "paintingthreads.h"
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

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.flush();
}

// The address space limited to what is in use now plus headroom.
bool limitAddressSpace(rlim_t headroom)
{
    QFile status(u"/proc/self/status"_s);
    qint64 vmSizeKiB = 0;
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : status.readAll().split('\n'))
            if (line.startsWith("VmSize:"))
                vmSizeKiB = line.mid(7).trimmed().split(' ').first().toLongLong();
    }
    const rlim_t limit = rlim_t(vmSizeKiB) * 1024 + headroom;
    const rlimit r{limit, limit};
    return vmSizeKiB > 0 && ::setrlimit(RLIMIT_AS, &r) == 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3)
        return 2;
    rq54::holdBackEndingSignals();
    if (rq54::keepPaintingThreads() == 0)
        return 4;
    rq54::EventBoundary qtApplication(argc, argv);
    const QString scenario = QString::fromLocal8Bit(argv[1]);
    const QString folder = QString::fromLocal8Bit(argv[2]);

    rq54::Application app;
    TRQ054f1 &w = app.CreateForm<TRQ054f1>();
    QObject::connect(&w, &QObject::destroyed, [] { say("window destroyed"); });
    QString source = folder + u"/missing source"_s;
    if (scenario == u"toolarge" || scenario == u"save" || scenario == u"nothread" || scenario == u"fifo") {
        source = folder + u"/source"_s;
        // More than a pipe holds, so that a write into a FIFO nobody reads cannot finish.
        const qsizetype size = scenario == u"fifo" ? 4 << 20 : 64 * 1024;
        if (!writeFile(source, QByteArray(size, 'x')))
            return 3;
    }
    if (scenario == u"toolarge") {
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
        // Qt paints with helper threads, which cannot start in an address space used up; so the
        // limit ends once the failure is in, before anything is drawn.
        const rlimit none{RLIM_INFINITY, RLIM_INFINITY};
        ::setrlimit(RLIMIT_AS, &none);
        if (++shown > 1)
            say("second report");
        QTimer::singleShot(0, &box, [&] {
            say(box.text().startsWith(u"Out of memory.\n"_s) ? "report shown: out of memory" : "report shown");
            if (scenario == u"ok" || scenario == u"toolarge" || scenario == u"deleteall" || scenario == u"nothread")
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
        if (scenario == u"idle") {
            say("idle");
            return;
        }
        if (scenario == u"deleteall") {
            // Drawn once before the limit, for the reason the presenter gives.
            if (!QTest::qWaitForWindowExposed(&w))
                return app.Terminate();
            QCoreApplication::processEvents();
            w.meDest->Lines().setFileBytes(QByteArray(256 << 20, 'x'));
            w.meDest->setFocus();
            QTest::keyClick(w.meDest, Qt::Key_End);
            if (!limitAddressSpace(64 << 20)) {
                say("no limit");
                return app.Terminate();
            }
            QTest::keyClick(w.meDest, Qt::Key_A, Qt::ControlModifier);
            QTest::keyClick(w.meDest, Qt::Key_Delete);
            // The window still takes edits.
            const rlimit none{RLIM_INFINITY, RLIM_INFINITY};
            ::setrlimit(RLIMIT_AS, &none);
            w.meDest->setPlainText(u"x"_s);
            QTest::keyClick(w.meDest, Qt::Key_End);
            QTest::keyClick(w.meDest, Qt::Key_Y);
            say(w.meDest->plainText() == u"xy" ? "went on" : "box broken");
            return app.Terminate();
        }
        if (scenario == u"nothread") {
            // Drawn once before the limit, so that only the action's own thread is new.
            if (!QTest::qWaitForWindowExposed(&w))
                return app.Terminate();
            QCoreApplication::processEvents();
            if (!limitAddressSpace(2 << 20)) {
                say("no limit");
                return app.Terminate();
            }
        }
        if (scenario == u"fifo")
            say("doing it");
        w.buDoLoadCopySave->click();
        say("went on");
        if (scenario != u"save" && scenario != u"fifo")
            return app.Terminate();
        // The signal that came during the save ends the program from here; should it not, this does.
        QTimer::singleShot(20000, &w, [&] {
            say("not ended by the signal");
            app.Terminate();
        });
    });
    app.Run();
    return 0;
}
