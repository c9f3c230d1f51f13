// SPDX-License-Identifier: MIT
#include "textnavigation.h"

#include "utf8window.h"

#include <QTextBoundaryFinder>

#include <algorithm>

namespace rq54::nav {

qint64 clampToChar(QByteArrayView line, qint64 byte)
{
    byte = std::clamp<qint64>(byte, 0, line.size());
    while (byte > 0 && byte < line.size() && isContinuation(line[byte]))
        --byte;
    return byte;
}

qint64 previousChar(QByteArrayView line, qint64 byte)
{
    do
        --byte;
    while (byte > 0 && isContinuation(line[byte]));
    return std::max<qint64>(0, byte);
}

qint64 nextGrapheme(QByteArrayView line, qint64 byte, bool forward, qint64 window)
{
    if (forward) {
        const qint64 end = toCharStart(line, std::min<qint64>(line.size(), byte + window), line.size());
        const Utf8Window w = Utf8Window::decode(line.sliced(byte, end - byte));
        QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, w.text);
        finder.setPosition(0);
        const qsizetype next = finder.toNextBoundary();
        return byte + (next < 0 ? end - byte : w.byteAt[size_t(next)]);
    }
    const qint64 begin = toCharStart(line, std::max<qint64>(0, byte - window), byte);
    const Utf8Window w = Utf8Window::decode(line.sliced(begin, byte - begin));
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, w.text);
    finder.setPosition(w.text.size());
    const qsizetype prev = finder.toPreviousBoundary();
    return begin + (prev < 0 ? 0 : w.byteAt[size_t(prev)]);
}

qint64 graphemeBoundaryFrom(QByteArrayView line, qint64 byte, qint64 window)
{
    const qint64 b = toCharStart(line, std::clamp<qint64>(byte, 0, line.size()), line.size());
    // Between two ASCII characters there is always a boundary, a line holding no CR LF.
    if (b <= 0 || b >= line.size() || (uchar(line[b - 1]) < 0x80 && uchar(line[b]) < 0x80))
        return b;
    const qint64 begin = toCharStart(line, std::max<qint64>(0, b - window), b);
    const qint64 end = toCharStart(line, std::min<qint64>(line.size(), b + window), line.size());
    const Utf8Window w = Utf8Window::decode(line.sliced(begin, end - begin));
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, w.text);
    finder.setPosition(w.indexOf(b - begin));
    if (finder.isAtBoundary())
        return b;
    const qsizetype next = finder.toNextBoundary();
    return next < 0 ? end : begin + w.byteAt[size_t(next)];
}

qint64 nextWord(QByteArrayView line, qint64 byte, bool forward, qint64 window)
{
    if (forward) {
        const qint64 end = toCharStart(line, std::min<qint64>(line.size(), byte + window), line.size());
        const Utf8Window w = Utf8Window::decode(line.sliced(byte, end - byte));
        QTextBoundaryFinder finder(QTextBoundaryFinder::Word, w.text);
        finder.setPosition(0);
        for (qsizetype p = finder.toNextBoundary(); p > 0; p = finder.toNextBoundary()) {
            if (p < w.text.size() && (finder.boundaryReasons() & QTextBoundaryFinder::StartOfItem))
                return byte + w.byteAt[size_t(p)];
        }
        return end;
    }
    const qint64 begin = toCharStart(line, std::max<qint64>(0, byte - window), byte);
    const Utf8Window w = Utf8Window::decode(line.sliced(begin, byte - begin));
    QTextBoundaryFinder finder(QTextBoundaryFinder::Word, w.text);
    finder.setPosition(w.text.size());
    for (qsizetype p = finder.toPreviousBoundary(); p >= 0; p = finder.toPreviousBoundary()) {
        if ((finder.boundaryReasons() & QTextBoundaryFinder::StartOfItem) || p == 0)
            return begin + w.byteAt[size_t(p)];
    }
    return begin;
}

std::pair<qint64, qint64> wordAt(QByteArrayView line, qint64 byte, qint64 window)
{
    const qint64 begin = toCharStart(line, std::max<qint64>(0, byte - window), byte);
    const qint64 end = toCharStart(line, std::min<qint64>(line.size(), byte + window), line.size());
    const Utf8Window w = Utf8Window::decode(line.sliced(begin, end - begin));
    if (w.text.isEmpty())
        return {byte, byte};
    QTextBoundaryFinder finder(QTextBoundaryFinder::Word, w.text);
    qsizetype at = w.indexOf(byte - begin);
    if (at == w.text.size() && at > 0)
        --at;
    finder.setPosition(at);
    qsizetype start = at;
    if (!finder.isAtBoundary())
        start = std::max<qsizetype>(0, finder.toPreviousBoundary());
    finder.setPosition(start);
    qsizetype stop = finder.toNextBoundary();
    if (stop < 0)
        stop = w.text.size();
    return {begin + w.byteAt[size_t(start)], begin + w.byteAt[size_t(stop)]};
}

} // namespace rq54::nav
