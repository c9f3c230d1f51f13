// SPDX-License-Identifier: MIT
// A long use of one window: many "Do it"s and many openings of each file dialog, with the
// process's resident memory compared between an early point and the end. A leak of a few hundred
// bytes a run shows here; a cache that fills up once does not.
#include "application.h"
#include "rq054u1.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <memory>
#include <optional>

#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

// Under a sanitizer freed memory is held back for a while on purpose, so resident figures say
// nothing about leaks there (the leak checker does).
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitizer = true;
#else
constexpr bool kSanitizer = false;
#endif
#else
constexpr bool kSanitizer = false;
#endif

qint64 residentBytes()
{
    QFile statm(u"/proc/self/statm"_s);
    if (!statm.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields[1].toLongLong() * ::sysconf(_SC_PAGESIZE) : -1;
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<cannot open>");
}

} // namespace

class TestSoak : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void manyDoIts();
    void manyDialogs_data();
    void manyDialogs();

private:
    // Within 1% of the early figure: what is in use after the warm-up is what stays in use.
    static void compareResident(qint64 early, qint64 late)
    {
        if (kSanitizer)
            QSKIP("resident memory under a sanitizer");
        QVERIFY(early > 0);
        qInfo("resident: %lld kB early, %lld kB at the end (%+.2f%%)", early / 1024, late / 1024,
              100.0 * double(late - early) / double(early));
        QVERIFY2(late <= early + early / 100,
                 qPrintable(u"grew from %1 kB to %2 kB"_s.arg(early / 1024).arg(late / 1024)));
    }

    std::unique_ptr<rq54::Application> app;
    TRQ054f1 *w = nullptr;
    std::unique_ptr<QTemporaryDir> dir;
};

void TestSoak::init()
{
    app = std::make_unique<rq54::Application>();
    w = &app->CreateForm<TRQ054f1>();
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
    app->setReportPresenter([](QMessageBox &) { QFAIL("a report during the soak"); });
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w));
}

void TestSoak::cleanup()
{
    app.reset();
    w = nullptr;
    dir.reset();
}

void TestSoak::manyDoIts()
{
    constexpr int Runs = 1000, Early = 100;
    QByteArray source;
    for (int i = 0; source.size() < 1000 * 1000; ++i)
        source += "banana " + QByteArray::number(i) + " Anna \xc3\xb1" "and\xc3\xba\r\n";
    QByteArray expected = source;
    expected.replace('a', "").replace('n', "X");
    const QString in = dir->filePath(u"in.txt"_s), out = dir->filePath(u"out.txt"_s);
    {
        QFile file(in);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(source) == source.size());
    }
    w->OpenDialog1->setExecutor([&](FileDialog &) { return std::optional(in); });
    w->SaveDialog1->setExecutor([&](FileDialog &) { return std::optional(out); });
    w->buSpecSource->click();
    w->buDest->click();

    qint64 early = 0;
    for (int run = 1; run <= Runs; ++run) {
        w->buDoLoadCopySave->click();
        QCoreApplication::processEvents();
        const QByteArray written = readAll(out);
        if (written != expected)
            QFAIL(qPrintable(u"run %1 wrote %2 bytes unlike the first"_s.arg(run).arg(written.size())));
        if (run == Early)
            early = residentBytes();
    }
    compareResident(early, residentBytes());
}

void TestSoak::manyDialogs_data()
{
    QTest::addColumn<bool>("save");
    QTest::newRow("open dialog") << false;
    QTest::newRow("save dialog") << true;
}

void TestSoak::manyDialogs()
{
    // The real dialog, shown modally and cancelled from the event loop, as a user would.
    QFETCH(bool, save);
    constexpr int Openings = 200, Early = 20;
    QPushButton *button = save ? w->buDest : w->buSpecSource;
    // The first opening stays up a while, so that what Qt loads once when it first lists a folder
    // (file types, icons) is in before the early figure; the others are cancelled at once.
    QTimer closer;
    closer.setInterval(1);
    QElapsedTimer shown;
    int opening = 0;
    connect(&closer, &QTimer::timeout, w, [&] {
        auto *dialog = qobject_cast<QDialog *>(QApplication::activeModalWidget());
        if (!dialog) {
            shown.invalidate();
            return;
        }
        if (!shown.isValid())
            shown.start();
        if (opening > 1 || shown.elapsed() >= 500)
            dialog->reject();
    });
    closer.start();
    qint64 early = 0;
    for (opening = 1; opening <= Openings; ++opening) {
        button->click();
        if (opening == Early)
            early = residentBytes();
    }
    closer.stop();
    QCOMPARE(w->laSource->text(), u"(source file not yet specified)"_s);
    compareResident(early, residentBytes());
}

QTEST_MAIN(TestSoak)
#include "tst_soak.moc"
