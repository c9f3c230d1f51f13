// SPDX-License-Identifier: MIT
// The edit table: what each edit of the destination box costs at the start, the middle and the
// end of a text, offscreen, each edit followed by the event loop and a synchronous repaint, as a
// key is on screen. Only the box's public face is used, so the same source builds against an
// earlier build of the box too (see CMakeLists.txt), and edits.py runs both side by side.
//
//     bench_edits_now lines|line <megabytes>
//
// prints one row per edit and place: its name, the place and the median in milliseconds.
#include "textbox.h"

#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QImage>
#include <QKeyEvent>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

constexpr int kReps = 9;

QImage &canvas()
{
    static QImage image(QSize(1200, 800), QImage::Format_ARGB32_Premultiplied);
    return image;
}

// The event loop, then the viewport painted now: what a key costs until it is on screen.
void settle(TextBox &box)
{
    QCoreApplication::processEvents();
    box.viewport()->render(&canvas());
}

void key(TextBox &box, int k, const QString &text = {})
{
    QKeyEvent press(QEvent::KeyPress, k, Qt::NoModifier, text);
    QApplication::sendEvent(&box, &press);
    QKeyEvent release(QEvent::KeyRelease, k, Qt::NoModifier, text);
    QApplication::sendEvent(&box, &release);
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Times `edit` kReps times, `prepare` and `restore` around each untimed.
double timed(TextBox &box, const std::function<void()> &prepare, const std::function<void()> &edit,
             const std::function<void()> &restore)
{
    std::vector<double> times;
    for (int r = 0; r < kReps + 1; ++r) {
        prepare();
        settle(box);
        QElapsedTimer t;
        t.start();
        edit();
        settle(box);
        const double ms = double(t.nsecsElapsed()) / 1e6;
        if (r > 0) // the first warms the caches
            times.push_back(ms);
        restore();
        settle(box);
    }
    return median(times);
}

QByteArray text(bool lines, qint64 bytes)
{
    if (!lines) {
        QByteArray line(bytes, 'x');
        for (qint64 i = 7; i < bytes; i += 8)
            line[i] = ' ';
        return line + "\r\n";
    }
    const QByteArray one("the quick brown fox jumps over the dog\r\n"); // 41 bytes
    return one.repeated(std::max<qint64>(1, bytes / one.size()));
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_edits_now lines|line <megabytes>\n");
        return 2;
    }
    const bool lines = QByteArray(argv[1]) == "lines";
    const qint64 bytes = QByteArray(argv[2]).toLongLong() * 1000 * 1000;
    TextBox box;
    box.resize(1200, 800);
    box.show();
    box.Lines().adopt(text(lines, bytes));
    settle(box);
    box.setFocus();

    const qint64 count = box.Lines().Count();
    struct Place
    {
        const char *name;
        rq54::TextPos pos;
    };
    std::vector<Place> places;
    if (lines) {
        places = {{"start", {1, 0}}, {"middle", {count / 2, 0}}, {"end", {count - 1, 0}}};
    } else {
        const qint64 length = box.Lines().lineLength(0);
        places = {{"start", {0, 1}}, {"middle", {0, length / 2}}, {"end", {0, length - 1}}};
    }
    const QString kilobyte = QString(1000, u'k');
    QString megabyte;
    for (int i = 0; i < 25000; ++i)
        megabyte += u"a pasted line of forty bytes, and more\r\n"_qs.left(40);
    auto row = [](const char *edit, const char *place, double ms) {
        std::printf("%s\t%s\t%.3f\n", edit, place, ms);
        std::fflush(stdout);
    };
    auto at = [&](rq54::TextPos p) { return [&box, p] { box.setCursorPosition(p); }; };
    auto undo = [&box] { box.undo(); };
    auto none = [] {};
    for (const Place &place : places) {
        const rq54::TextPos p = place.pos;
        const rq54::TextPos lineEnd{p.line > 0 ? p.line - 1 : 0, box.Lines().lineLength(p.line > 0 ? p.line - 1 : 0)};
        row("type a letter", place.name, timed(box, at(p), [&] { key(box, Qt::Key_Q, u"q"_qs); }, undo));
        row(lines ? "Backspace joining lines" : "Backspace", place.name,
            timed(box, at(p), [&] { key(box, Qt::Key_Backspace); }, undo));
        row(lines ? "Delete joining lines" : "Delete", place.name,
            timed(box, at(lines ? lineEnd : p), [&] { key(box, Qt::Key_Delete); }, undo));
        const std::pair<const char *, const QString *> pastes[] = {{"1 KB", &kilobyte}, {"1 MB of lines", &megabyte}};
        for (const auto &[name, pasted] : pastes) {
            const QString what = QString::fromLatin1(name);
            auto setClip = [&, pasted = pasted] {
                QGuiApplication::clipboard()->setText(*pasted);
                box.setCursorPosition(p);
            };
            row(qPrintable(u"paste "_qs + what), place.name, timed(box, setClip, [&] { box.paste(); }, undo));
            auto pasteFirst = [&, pasted = pasted] {
                QGuiApplication::clipboard()->setText(*pasted);
                box.setCursorPosition(p);
                box.paste();
            };
            row(qPrintable(u"undo paste "_qs + what), place.name, timed(box, pasteFirst, undo, none));
            row(qPrintable(u"redo paste "_qs + what), place.name,
                timed(box, [&, pasteFirst] { pasteFirst(); box.undo(); }, [&] { box.redo(); }, undo));
        }
        const rq54::TextPos cutFrom = lines ? rq54::TextPos{std::max<qint64>(0, p.line - 25), 0} : rq54::TextPos{0, std::max<qint64>(0, p.byte - 1000)};
        row("cut 1 KB", place.name,
            timed(box, [&] { box.setSelection(cutFrom, lines ? rq54::TextPos{cutFrom.line + 25, 0} : rq54::TextPos{0, cutFrom.byte + 1000}); },
                  [&] { box.cut(); }, undo));
        row("undo cut 1 KB", place.name,
            timed(box, [&] { box.setSelection(cutFrom, lines ? rq54::TextPos{cutFrom.line + 25, 0} : rq54::TextPos{0, cutFrom.byte + 1000}); box.cut(); },
                  undo, none));
    }
    return 0;
}
