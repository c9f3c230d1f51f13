// The whole "Do it" in the window (load, massage, save, both boxes painted) against rq54-copy doing the
// same to the same file, interleaved in one run. Prints the ratio of the medians and the peak memory
// of each against the file's size.
//   bench_window [MEGABYTES [RUNS]]     defaults: 100 MB in 2.1 million CR LF lines, 5 runs each
#include "application.h"
#include "rq054u1.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

using namespace Qt::StringLiterals;

namespace {

// Lines of varied length, about 47.6 bytes each with their CR LF, rich in 'a' and 'n'.
bool writeSource(const QString &path, qint64 bytes, qint64 lines)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    static const char words[] = "banana cabana nanny anna cannot plan an analysis of any name in manner ";
    const qint64 average = bytes / lines - 2;
    QByteArray chunk;
    quint32 seed = 12345;
    qint64 written = 0;
    for (qint64 i = 0; i < lines; ++i) {
        seed = seed * 1664525u + 1013904223u;
        qint64 length = average - 20 + qint64(seed >> 24) % 41;
        if (i == lines - 1)
            length = std::max<qint64>(0, bytes - written - qint64(chunk.size()) - 2);
        for (qint64 k = 0; k < length; ++k)
            chunk.append(words[(k + i) % (sizeof(words) - 1)]);
        chunk.append("\r\n");
        if (chunk.size() > (1 << 20)) {
            if (file.write(chunk) != chunk.size())
                return false;
            written += chunk.size();
            chunk.clear();
        }
    }
    return file.write(chunk) == chunk.size() && file.flush();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double peakMiB(int who)
{
    rusage usage{};
    getrusage(who, &usage);
    return double(usage.ru_maxrss) / 1024.0; // kilobytes on Linux
}

// The resident size right now, from /proc; 0 where there is none.
double residentMiB()
{
    QFile statm(u"/proc/self/statm"_s);
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? double(fields[1].toLongLong()) * double(getpagesize()) / (1024.0 * 1024.0) : 0;
}

} // namespace

int main(int argc, char **argv)
{
    const qint64 megabytes = argc > 1 ? QByteArray(argv[1]).toLongLong() : 100;
    const int runs = argc > 2 ? QByteArray(argv[2]).toInt() : 5;
    int qtArgc = 1;
    char qtName[] = "bench_window";
    char *qtArgv[] = {qtName, nullptr};
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication qtApplication(qtArgc, qtArgv);

    QTemporaryDir dir;
    const QString source = dir.filePath(u"source.txt"_s);
    const QString windowDest = dir.filePath(u"window.txt"_s);
    const QString copyDest = dir.filePath(u"copy.txt"_s);
    const qint64 bytes = megabytes * 1000 * 1000;
    const qint64 lines = bytes * 21 / 1000; // 2.1 million lines in 100 MB
    if (!dir.isValid() || !writeSource(source, bytes, lines)) {
        std::fprintf(stderr, "cannot write the source file\n");
        return 1;
    }
    const double fileMiB = double(QFile(source).size()) / (1024.0 * 1024.0);

    rq54::Application app;
    TRQ054f1 &w = app.CreateForm<TRQ054f1>();
    w.OpenDialog1->setExecutor([&](FileDialog &) { return std::optional(source); });
    w.SaveDialog1->setExecutor([&](FileDialog &) { return std::optional(windowDest); });
    app.setReportPresenter([](QMessageBox &) {
        std::fprintf(stderr, "the action failed\n");
        std::_Exit(1);
    });
    w.buSpecSource->click();
    w.buDest->click();
    w.show();
    QCoreApplication::processEvents();

    // Every timed press starts from empty boxes, as the first "Do it" after start does; a press on
    // boxes that already hold this file finds the source unchanged and skips decoding it.
    auto inWindow = [&](bool fromEmpty) {
        if (fromEmpty) {
            w.meSource->Clear();
            w.meDest->Clear();
            QCoreApplication::processEvents();
        }
        QElapsedTimer t;
        t.start();
        w.buDoLoadCopySave->click();
        w.meSource->viewport()->repaint();
        w.meDest->viewport()->repaint();
        return double(t.nsecsElapsed()) / 1e6;
    };
    double copyPeakMiB = 0;
    auto byCommand = [&] {
        QElapsedTimer t;
        t.start();
        QProcess copy;
        copy.start(QStringLiteral(RQ54_PEAK_OF), {QStringLiteral(RQ54_COPY), source, copyDest});
        if (!copy.waitForFinished(-1) || copy.exitCode() != 0) {
            std::fprintf(stderr, "rq54-copy failed\n");
            std::_Exit(1);
        }
        const double ms = double(t.nsecsElapsed()) / 1e6;
        const QList<QByteArray> err = copy.readAllStandardError().trimmed().split('\n');
        copyPeakMiB = std::max(copyPeakMiB, err.constLast().toDouble() / 1024.0);
        return ms;
    };

    std::printf("file: %.1f MiB, %lld lines; %d runs each, interleaved, after one warm-up each\n", fileMiB,
                static_cast<long long>(lines), runs);
    const double idle = residentMiB();
    inWindow(true);
    byCommand();
    std::vector<double> windowMs, copyMs;
    for (int i = 0; i < runs; ++i) {
        windowMs.push_back(inWindow(true));
        copyMs.push_back(byCommand());
        std::printf("run %d: window %.0f ms, rq54-copy %.0f ms\n", i + 1, windowMs.back(), copyMs.back());
    }
    const double fromEmptyPeak = peakMiB(RUSAGE_SELF);
    const double againMs = inWindow(false);
    QFile a(windowDest), b(copyDest);
    if (!a.open(QIODevice::ReadOnly) || !b.open(QIODevice::ReadOnly) || a.readAll() != b.readAll()) {
        std::fprintf(stderr, "the window and rq54-copy wrote different files\n");
        return 1;
    }
    const double ratio = median(windowMs) / median(copyMs);
    std::printf("median: window %.0f ms, rq54-copy %.0f ms, ratio %.2f (target <= 1.25)\n", median(windowMs),
                median(copyMs), ratio);
    const double again = peakMiB(RUSAGE_SELF), child = copyPeakMiB;
    std::printf("peak memory: window process %.0f MiB = %.2fx the file (target <= 3.5), rq54-copy %.0f MiB = %.2fx; "
                "%.0f MiB with the window up before any \"Do it\"\n",
                fromEmptyPeak, fromEmptyPeak / fileMiB, child, child / fileMiB, idle);
    std::printf("pressed again with both boxes full: %.0f ms, peak %.0f MiB = %.2fx the file\n", againMs, again,
                again / fileMiB);
    return 0;
}
