// SPDX-License-Identifier: MIT
// The text box against QPlainTextEdit in one process, on the same texts, on the offscreen
// platform. Prints times, memory and their ratios; takes a minute or so and about 3 GB.
#include "textbox.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFont>
#include <QFile>
#include <QImage>
#include <QPlainTextEdit>
#include <QTextBlock>

#include <cstdio>
#include <algorithm>
#include <functional>

namespace {

QSize viewSize()
{
    return {1200, 800};
}

qint64 residentBytes()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields[1].toLongLong() * 4096 : 0;
}

// One canvas for every paint, so the timings hold no allocation of it.
QImage &canvas()
{
    static QImage image(viewSize(), QImage::Format_ARGB32_Premultiplied);
    return image;
}

// Paints the viewport now, as a screen update would, and returns what it drew.
QImage paint(QAbstractScrollArea &area)
{
    area.viewport()->render(&canvas());
    return canvas();
}

// What a box holding only text shows after the keys End or Home.
QImage reference(const QByteArray &text, bool end)
{
    TextBox box;
    box.resize(viewSize());
    box.show();
    box.Lines().Add(text);
    box.setCursorPosition({0, end ? text.size() : 0});
    return paint(box);
}

double ms(const std::function<void()> &f)
{
    QElapsedTimer t;
    t.start();
    f();
    return double(t.nsecsElapsed()) / 1e6;
}

// About 100 MB in 2.1 million lines of varying length, each ended by CR LF.
QByteArray manyLines()
{
    QByteArray text;
    text.reserve(101 * 1000 * 1000);
    const QByteArray words("the quick brown fox jumps over the lazy dog while dark bold text flows past ");
    for (qint64 i = 0; i < 2'100'000; ++i) {
        text += "line ";
        text += QByteArray::number(i);
        text += ": ";
        text += words.left(13 + int(i * 7919 % 40));
        text += "\r\n";
    }
    return text;
}

QByteArray longLine(qint64 bytes)
{
    QByteArray line;
    line.reserve(bytes);
    for (qint64 i = 0; line.size() < bytes; ++i)
        line += QByteArray::number(i).rightJustified(15, '.') + ',';
    line.truncate(bytes);
    return line;
}

void manyLinesBench()
{
    const QByteArray text = manyLines();
    std::printf("text of %lld bytes\n", qlonglong(text.size()));

    double boxFirst = 0;
    double boxJump = 0;
    double boxBytesPerLine = 0;
    qint64 lines = 0;
    {
        TextBox box;
        box.resize(viewSize());
        box.show();
        paint(box);
        const double fill = ms([&] { box.Lines().setFileBytes(text); });
        lines = box.Lines().Count();
        const qint64 before = residentBytes();
        boxFirst = ms([&] { paint(box); });
        const qint64 jumps[] = {1'234'567, 17, 2'099'990, 1'000'000, 555'555};
        for (qint64 line : jumps)
            boxJump += ms([&] {
                box.setCursorPosition({line, 10});
                paint(box);
            });
        boxJump /= std::size(jumps);
        boxBytesPerLine = double(residentBytes() - before) / double(lines);
        std::printf("TextBox: %lld lines; store filled in %.1f ms (the store's own cost); first paint %.2f ms; "
                    "jump to a line and paint %.3f ms; the view adds %.3f bytes a line\n",
                    qlonglong(lines), fill, boxFirst, boxJump, boxBytesPerLine);
    }
    {
        QPlainTextEdit edit;
        edit.setLineWrapMode(QPlainTextEdit::NoWrap);
        edit.resize(viewSize());
        edit.show();
        paint(edit);
        const QString decoded = QString::fromUtf8(text);
        const qint64 before = residentBytes();
        const double first = ms([&] {
            edit.setPlainText(decoded);
            paint(edit);
        });
        const qint64 after = residentBytes();
        double jump = 0;
        const qint64 jumps[] = {1'234'567, 17, 2'099'990, 1'000'000, 555'555};
        for (qint64 line : jumps)
            jump += ms([&] {
                QTextCursor c(edit.document()->findBlockByNumber(int(line)));
                c.movePosition(QTextCursor::Right, QTextCursor::MoveAnchor, 10);
                edit.setTextCursor(c);
                edit.ensureCursorVisible();
                paint(edit);
            });
        jump /= std::size(jumps);
        const double perLine = double(after - before) / double(lines);
        std::printf("QPlainTextEdit: fill and first paint %.1f ms; jump and paint %.3f ms; %.1f bytes a line\n", first, jump,
                    perLine);
        std::printf("ratios (QPlainTextEdit / TextBox): first paint %.0fx, jump %.0fx; memory a line %.1f vs %.3f bytes\n",
                    first / boxFirst, jump / boxJump, perLine, boxBytesPerLine);
    }
}

struct LineTimes
{
    double end = 0;
    double home = 0;
    double jump = 0;
};

template<typename Area>
LineTimes lineOps(Area &area, const std::function<void(qint64)> &moveTo, qint64 length)
{
    LineTimes t;
    t.end = ms([&] {
        moveTo(length);
        paint(area);
    });
    t.home = ms([&] {
        moveTo(0);
        paint(area);
    });
    const double positions[] = {0.37, 0.81, 0.05, 0.5};
    for (double p : positions)
        t.jump += ms([&] {
            moveTo(qint64(p * double(length)));
            paint(area);
        });
    t.jump /= std::size(positions);
    return t;
}

LineTimes boxLine(const QByteArray &line)
{
    TextBox box;
    box.resize(viewSize());
    box.show();
    box.Lines().Add(line);
    paint(box);
    const LineTimes t = lineOps(box, [&](qint64 b) { box.setCursorPosition({0, b}); }, line.size());
    // The line's length is a multiple of the box's segments, so its last 2 KiB on a line of their
    // own are laid out the same way and must look the same.
    box.setCursorPosition({0, 0});
    const QImage home = paint(box);
    box.setCursorPosition({0, line.size()});
    const QImage end = paint(box);
    const bool right = home == reference(line.left(2048), false) && end == reference(line.right(2048), true);
    std::printf("  glyphs at Home and End as on a short line: %s\n", right ? "yes" : "NO");
    return t;
}

void longLineBench()
{
    LineTimes oneMB;
    for (qint64 size : {qint64(1) << 20, qint64(20) << 20, qint64(100) << 20}) {
        const QByteArray line = longLine(size);
        const LineTimes t = boxLine(line);
        std::printf("TextBox, one line of %lld MiB: End %.3f ms, Home %.3f ms, sideways jump %.3f ms (each answered and painted)\n",
                    qlonglong(size >> 20), t.end, t.home, t.jump);
        if (size == (qint64(1) << 20))
            oneMB = t;
    }

    const QByteArray line = longLine(qint64(1) << 20);
    QPlainTextEdit edit;
    edit.setLineWrapMode(QPlainTextEdit::NoWrap);
    edit.resize(viewSize());
    edit.show();
    double fill = ms([&] {
        edit.setPlainText(QString::fromLatin1(line));
        paint(edit);
    });
    const LineTimes p = lineOps(
        edit,
        [&](qint64 b) {
            QTextCursor c(edit.document());
            c.setPosition(int(b));
            edit.setTextCursor(c);
            edit.ensureCursorVisible();
        },
        line.size());
    std::printf("QPlainTextEdit, one line of 1 MiB: fill %.1f ms; End %.3f ms, Home %.3f ms, sideways jump %.3f ms\n", fill,
                p.end, p.home, p.jump);
    std::printf("ratios on 1 MiB (QPlainTextEdit / TextBox): End %.0fx, Home %.0fx, jump %.0fx\n", p.end / oneMB.end,
                p.home / oneMB.home, p.jump / oneMB.jump);
    std::printf("QPlainTextEdit on the 20 and 100 MiB lines: skipped (seconds a repaint, and its glyphs overlap there)\n");
}

// Steps the caret along a line, each step bringing segments into view that were never measured;
// a step must cost the same on a line of any length.
double walkStep(qint64 size)
{
    TextBox box;
    box.resize(viewSize());
    box.show();
    box.Lines().Add(longLine(qint64(1) << 20).repeated(size >> 20));
    constexpr int kSteps = 200;
    constexpr qint64 kStep = 8192;
    const qint64 from = size / 2;
    box.setCursorPosition({0, from});
    paint(box);
    return ms([&] {
               for (int i = 1; i <= kSteps; ++i) {
                   box.setCursorPosition({0, from + i * kStep});
                   paint(box);
               }
           }) /
        kSteps;
}

void walkBench()
{
    const double small = walkStep(qint64(4) << 20);
    const double huge = walkStep(qint64(1) << 30);
    std::printf("TextBox, an 8 KiB step along a line and paint: 4 MiB line %.3f ms, 1 GiB line %.3f ms; ratio %.2f "
                "(about 1: the cost does not grow with the line)\n",
                small, huge, huge / small);
}

// One letter under a megabyte of combining accents draws one glyph wide, so every one of its
// segments is in view at once; its End, Home and repaint are measured against a plain line of the
// same size in the same run.
struct HostileTimes
{
    double end = 0;
    double home = 0;
    double repaint = 0;
};

HostileTimes hostileLine(const QByteArray &line)
{
    std::vector<double> end, home, repaint;
    for (int run = 0; run < 7; ++run) {
        TextBox box;
        box.resize(viewSize());
        box.show();
        box.Lines().Add(line);
        paint(box);
        end.push_back(ms([&] {
            box.setCursorPosition({0, line.size()});
            paint(box);
        }));
        home.push_back(ms([&] {
            box.setCursorPosition({0, 0});
            paint(box);
        }));
        repaint.push_back(ms([&] { paint(box); }));
    }
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    return {median(end), median(home), median(repaint)};
}

void hostileBench()
{
    QByteArray marks("e");
    while (marks.size() + 2 <= (1 << 20))
        marks += "\xcc\x81";
    const HostileTimes m = hostileLine(marks);
    const HostileTimes a = hostileLine(longLine(1 << 20));
    std::printf("TextBox, 1 MiB of combining accents on one letter: End %.3f ms, Home %.3f ms, repaint %.3f ms (medians)\n",
                m.end, m.home, m.repaint);
    std::printf("TextBox, 1 MiB plain line: End %.3f ms, Home %.3f ms, repaint %.3f ms\n", a.end, a.home, a.repaint);
    std::printf("ratios (accents / plain): End %.2f, Home %.2f, repaint %.2f\n", m.end / a.end, m.home / a.home,
                m.repaint / a.repaint);
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // Whole-pixel advances, so that the far end of a long line and a short line can be compared
    // pixel for pixel.
    QFont font(QStringLiteral("DejaVu Sans Mono"));
    font.setPixelSize(13);
    font.setHintingPreference(QFont::PreferFullHinting);
    QApplication::setFont(font);
    // One part by name: long, hostile, walk or many.
    const QString only = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    const auto run = [&](const char *name, void (*part)()) {
        if (only.isEmpty() || only == QLatin1String(name))
            part();
    };
    run("long", longLineBench);
    run("hostile", hostileBench);
    run("walk", walkBench);
    run("many", manyLinesBench);
    return 0;
}
