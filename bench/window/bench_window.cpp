// SPDX-License-Identifier: MIT
// The window's "Do it" (load, massage, save, both boxes painted) against rq54-copy doing the same to
// the same file, side by side in one run, on five shapes of text: 100 MB of short CR LF lines, a
// 100 MB single line, 10 million empty lines, 100 MB in which every character is multi-byte, and
// 1 GB of short lines (--megabytes sets the 100).
//
// Each window run is a process of its own, started for it, so that its peak resident memory is
// its own: over the first press (from the start of the process, the window's own idle size
// included), and over a second press with both boxes full (the peak reset just before it). Time is
// taken cold, after the page cache is dropped (where this process may: as root; --drop-caches off
// keeps it) and a pause of several seconds in which freed memory goes back to the system, and
// warm, right after the same command ran. Prints medians.
//
// With --huge-pages off the window runs with transparent huge pages switched off for its process
// (PR_SET_THP_DISABLE), so that what they gain or cost shows against a run without the option
// (where the system's setting is "always"; with "madvise" the program, which asks for none, gets
// none either way).
//
//   bench_window [--rounds N] [--pause SECONDS] [--megabytes M]
//                [--shapes short,line,empty,multibyte,short1g] [--huge-pages off] [--drop-caches off]
//   bench_window --window SOURCE DEST [--no-huge-pages]    (one window run; what the bench starts)
#include "application.h"
#include "memorypolicy.h"
#include "paintingthreads.h"
#include "procmemory.h"
#include "rq054u1.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

#include <sys/prctl.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

// Lines of varied length rich in 'a' and 'n': about 47.6 bytes each with their CR LF when
// `lines` is bytes / 47.6. With one line, the whole file is that line, without a break.
// With multiByte, every character is of two to four bytes (and the lines about as long in bytes).
bool writeSource(const QString &path, qint64 bytes, qint64 lines, bool multiByte)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    if (multiByte) {
        // 2 + 3 + 4 + 2 + 3 + 2 bytes, so that a line cut anywhere within a multiple of 16 bytes
        // still ends between characters: the lines are made whole characters at a time.
        static const char chars[] = "\xC3\xB1\xE2\x82\xAC\xF0\x9F\x98\x80\xC3\xA1\xE3\x81\x82\xD0\xB0";
        const QByteArray unit(chars);
        const qint64 average = bytes / lines - 2;
        const qint64 perLine = std::max<qint64>(1, average / unit.size());
        const QByteArray line = unit.repeated(int(perLine)) + "\r\n";
        QByteArray chunk;
        for (qint64 written = 0; written < bytes;) {
            chunk.append(line);
            if (chunk.size() >= (1 << 20) || written + chunk.size() >= bytes) {
                if (file.write(chunk) != chunk.size())
                    return false;
                written += chunk.size();
                chunk.clear();
            }
        }
        return file.flush();
    }
    static const char words[] = "banana cabana nanny anna cannot plan an analysis of any name in manner ";
    QByteArray chunk;
    if (lines == 1) {
        for (qint64 k = 0; k < bytes; ++k) {
            chunk.append(words[k % (sizeof(words) - 1)]);
            if (chunk.size() >= (1 << 20)) {
                if (file.write(chunk) != chunk.size())
                    return false;
                chunk.clear();
            }
        }
        return file.write(chunk) == chunk.size() && file.flush();
    }
    const qint64 average = bytes / lines - 2;
    quint32 seed = 12345;
    qint64 written = 0;
    for (qint64 i = 0; i < lines; ++i) {
        seed = seed * 1664525u + 1013904223u;
        qint64 length = average <= 0 ? 0 : average - 20 + qint64(seed >> 24) % 41;
        if (i == lines - 1 && average > 0)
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
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// A field of /proc/self/status in KiB (VmRSS, VmHWM), 0 where there is none.
double statusKiB(const char *field)
{
    return double(benchmemory::procKiB(u"/proc/self/status"_s, field));
}

// Starts the peak anew, so that what VmHWM shows next is the peak from here on.
bool resetPeak()
{
    QFile clear(u"/proc/self/clear_refs"_s);
    return clear.open(QIODevice::WriteOnly) && clear.write("5") == 1;
}

// One window: choose both files, press "Do it" twice. Prints on stdout, in KiB and ms:
//   idle firstMs firstPeak secondMs secondPeak
int windowRun(const QString &source, const QString &dest)
{
    int qtArgc = 1;
    char qtName[] = "bench_window";
    char *qtArgv[] = {qtName, nullptr};
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // As the program's main: its memory policy and the painting's threads first.
    rq54::returnLargeBlocksToTheSystem();
    if (rq54::keepPaintingThreads() == 0)
        return 1;
    QApplication qtApplication(qtArgc, qtArgv);
    rq54::Application app;
    TRQ054f1 &w = app.CreateForm<TRQ054f1>();
    w.OpenDialog1->setExecutor([&](FileDialog &) { return std::optional(source); });
    w.SaveDialog1->setExecutor([&](FileDialog &) { return std::optional(dest); });
    app.setReportPresenter([](QMessageBox &) {
        std::fprintf(stderr, "the action failed\n");
        std::_Exit(1);
    });
    w.buSpecSource->click();
    w.buDest->click();
    w.show();
    QCoreApplication::processEvents();
    auto press = [&] {
        QElapsedTimer t;
        t.start();
        w.buDoLoadCopySave->click();
        w.meSource->viewport()->repaint();
        w.meDest->viewport()->repaint();
        return double(t.nsecsElapsed()) / 1e6;
    };
    const double idle = statusKiB("VmRSS:");
    const double firstMs = press();
    const double firstPeak = statusKiB("VmHWM:");
    const bool reset = resetPeak();
    const double secondMs = press();
    const double secondPeak = reset ? statusKiB("VmHWM:") : 0;
    std::printf("%.0f %.1f %.0f %.1f %.0f\n", idle, firstMs, firstPeak, secondMs, secondPeak);
    return 0;
}

struct Shape
{
    const char *key;
    const char *name;
    qint64 bytes;
    qint64 lines;
    bool multiByte = false;
};

// Empties the page cache, so that the source comes from the disk and freed memory must be found
// anew; false where this process may not (not root).
bool dropPageCache()
{
    ::sync();
    QFile drop(u"/proc/sys/vm/drop_caches"_s);
    return drop.open(QIODevice::WriteOnly) && drop.write("3") == 1;
}

struct WindowResult
{
    double idle = 0, firstMs = 0, firstPeak = 0, secondMs = 0, secondPeak = 0, outsidePeak = 0;
};

// Runs a program under peak_of; its peak resident size (KiB) goes to *peak, its output to *out.
double timed(const QStringList &command, double *peak, QByteArray *out = nullptr)
{
    QElapsedTimer t;
    t.start();
    QProcess p;
    p.start(QStringLiteral(RQ54_PEAK_OF), command);
    if (!p.waitForFinished(-1) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        std::fprintf(stderr, "%s failed: %s\n", qPrintable(command.join(u' ')), p.readAllStandardError().constData());
        std::_Exit(1);
    }
    const double ms = double(t.nsecsElapsed()) / 1e6;
    const QList<QByteArray> err = p.readAllStandardError().trimmed().split('\n');
    *peak = err.constLast().toDouble();
    if (out)
        *out = p.readAllStandardOutput();
    return ms;
}

WindowResult windowOnce(const QString &self, const QString &source, const QString &dest, bool hugePages)
{
    WindowResult r;
    QByteArray out;
    QStringList command{self, u"--window"_s, source, dest};
    if (!hugePages)
        command << u"--no-huge-pages"_s;
    timed(command, &r.outsidePeak, &out);
    const QList<QByteArray> f = out.trimmed().split(' ');
    if (f.size() != 5) {
        std::fprintf(stderr, "unexpected window output: %s\n", out.constData());
        std::_Exit(1);
    }
    r.idle = f[0].toDouble();
    r.firstMs = f[1].toDouble();
    r.firstPeak = f[2].toDouble();
    r.secondMs = f[3].toDouble();
    r.secondPeak = f[4].toDouble();
    return r;
}

} // namespace

int main(int argc, char **argv)
{
    if ((argc == 4 || argc == 5) && QByteArray(argv[1]) == "--window") {
        if (argc == 5 && QByteArray(argv[4]) == "--no-huge-pages" && ::prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0) != 0)
            return 1;
        return windowRun(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));
    }

    int rounds = 3;
    int pauseSeconds = 6;
    qint64 megabytes = 100;
    QByteArray shapes = "short,line,empty,multibyte,short1g";
    bool hugePages = true;
    bool dropCaches = true;
    for (int i = 1; i + 1 < argc; i += 2) {
        const QByteArray option = argv[i], value = argv[i + 1];
        if (option == "--rounds")
            rounds = value.toInt();
        else if (option == "--pause")
            pauseSeconds = value.toInt();
        else if (option == "--megabytes")
            megabytes = value.toLongLong();
        else if (option == "--shapes")
            shapes = value;
        else if (option == "--huge-pages")
            hugePages = value != "off";
        else if (option == "--drop-caches")
            dropCaches = value != "off";
    }
    const QString self = QString::fromLocal8Bit(argv[0]);
    const qint64 bytes = megabytes * 1000 * 1000;
    const Shape all[] = {
        {"short", "short CR LF lines", bytes, bytes * 21 / 1000},
        {"line", "one line", bytes, 1},
        {"empty", "10 million empty lines", 20 * 1000 * 1000, 10 * 1000 * 1000},
        {"multibyte", "multi-byte characters", bytes, bytes * 21 / 1000, true},
        {"short1g", "10x the short lines", bytes * 10, bytes * 10 * 21 / 1000},
    };

    QTemporaryDir dir;
    if (!dir.isValid())
        return 1;
    // The programs' own files are read again once the cache is dropped, so that a cold run times
    // the text's reading and memory rather than the loading of libraries: the command runs on a
    // small file first (the window's start is not timed).
    const QString tiny = dir.filePath(u"tiny.txt"_s);
    if (!writeSource(tiny, 4096, 80, false))
        return 1;
    const bool dropping = dropCaches && dropPageCache();
    auto coldStart = [&] {
        if (dropping) {
            dropPageCache();
            double unused = 0;
            timed({QStringLiteral(RQ54_COPY), tiny, dir.filePath(u"tiny.out"_s)}, &unused);
        }
        QThread::sleep(pauseSeconds);
    };
    std::printf("%d rounds; cold: %s a pause of %d s; warm: right after the same command; huge pages %s\n", rounds,
                dropping ? "the page cache dropped, then" : "(the page cache kept) after", pauseSeconds,
                hugePages ? "as the program asks" : "off for the window");
    std::printf("peaks: the window process's resident peak over its first press (its idle size included; "
                "in brackets the rise over that idle size) and over a second press with both boxes full; "
                "times: medians\n\n");
    std::printf("%-24s %9s | %12s %12s | %16s %16s | %9s %9s | %9s %9s | %9s | %s\n", "shape", "file MiB", "idle MiB",
                "copy peak", "1st press peak", "2nd press peak", "cold ms", "warm ms", "copy cold", "copy warm",
                "2nd ms", "window / copy: cold, warm, 2nd");
    for (const Shape &shape : all) {
        if (!shapes.split(',').contains(shape.key))
            continue;
        const QString source = dir.filePath(QString::fromLatin1(shape.key) + u".txt"_s);
        const QString windowDest = dir.filePath(u"window.txt"_s);
        const QString copyDest = dir.filePath(u"copy.txt"_s);
        if (!writeSource(source, shape.bytes, shape.lines, shape.multiByte)) {
            std::fprintf(stderr, "cannot write the source file\n");
            return 1;
        }
        const double fileMiB = double(QFile(source).size()) / (1024.0 * 1024.0);
        std::vector<double> windowCold, windowWarm, copyCold, copyWarm, second, idle, firstPeak, secondPeak, copyPeak;
        for (int round = 0; round < rounds; ++round) {
            coldStart();
            WindowResult cold = windowOnce(self, source, windowDest, hugePages);
            WindowResult warm = windowOnce(self, source, windowDest, hugePages);
            windowCold.push_back(cold.firstMs);
            windowWarm.push_back(warm.firstMs);
            for (const WindowResult &r : {cold, warm}) {
                second.push_back(r.secondMs);
                idle.push_back(r.idle / 1024);
                firstPeak.push_back(r.firstPeak / 1024);
                secondPeak.push_back(r.secondPeak / 1024);
            }
            double peak = 0;
            coldStart();
            copyCold.push_back(timed({QStringLiteral(RQ54_COPY), source, copyDest}, &peak));
            copyPeak.push_back(peak / 1024);
            copyWarm.push_back(timed({QStringLiteral(RQ54_COPY), source, copyDest}, &peak));
            copyPeak.push_back(peak / 1024);
        }
        QFile a(windowDest), b(copyDest);
        if (!a.open(QIODevice::ReadOnly) || !b.open(QIODevice::ReadOnly) || a.readAll() != b.readAll()) {
            std::fprintf(stderr, "the window and rq54-copy wrote different files\n");
            return 1;
        }
        const double idleMiB = median(idle);
        const double p1 = *std::max_element(firstPeak.begin(), firstPeak.end());
        const double p2 = *std::max_element(secondPeak.begin(), secondPeak.end());
        const double pc = *std::max_element(copyPeak.begin(), copyPeak.end());
        char first[64], again[64];
        std::snprintf(first, sizeof first, "%.2fx [%.2fx]", p1 / fileMiB, (p1 - idleMiB) / fileMiB);
        std::snprintf(again, sizeof again, "%.2fx [%.2fx]", p2 / fileMiB, (p2 - idleMiB) / fileMiB);
        std::printf("%-24s %9.1f | %12.0f %11.2fx | %16s %16s | %9.0f %9.0f | %9.0f %9.0f | %9.0f | %.2fx %.2fx %.2fx\n",
                    shape.name, fileMiB, idleMiB, pc / fileMiB, first, again, median(windowCold), median(windowWarm),
                    median(copyCold), median(copyWarm), median(second), median(windowCold) / median(copyCold),
                    median(windowWarm) / median(copyWarm), median(second) / median(copyWarm));
        std::fflush(stdout);
        QFile::remove(source);
        QFile::remove(windowDest);
        QFile::remove(copyDest);
    }
    std::printf("\ntargets: the rise over idle at most 1.25x the file for the first press and no higher for the second; "
                "the press at most 1.5x rq54-copy cold and 1.2x warm, the second press at most 1.2x\n");
    return 0;
}
