// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QtGlobal>

#include <vector>

namespace rq54 {

// A run of whole lines of a store, each followed by CR LF: a slice of a buffer that other blocks
// (a loaded file's or a pass's one buffer) may share, with what the store needs to know of it
// without looking at its bytes.
struct TextBlock
{
    QByteArray buffer;
    qsizetype offset = 0;
    qint64 size = 0;
    qint64 lines = 0;
    qint64 units = 0;         // UTF-16 units, each CR LF one
    qint64 longest = 0;       // the first longest of its lines, counted from its first
    qint64 longestLength = 0; // its bytes, without the line break

    const char *data() const noexcept { return buffer.constData() + offset; }
    QByteArrayView view() const noexcept { return QByteArrayView(data(), size); }

    // Where its line j starts, 0 <= j <= lines (lines: its end).
    qint64 lineStart(qint64 j) const noexcept;
    // The line holding byte `at` (0 <= at < size; a byte of a break belongs to the line it ends)
    // and where that line starts.
    std::pair<qint64, qint64> lineAt(qint64 at) const noexcept;
};

// What a caller knows of the bytes it cuts: any bytes, well-formed UTF-8 (a decoded source),
// whose units are counted without checking it again, or ASCII, whose units need no counting.
enum class TextForm { Any, WellFormed, Ascii };

// Cuts buffer[from, to) (whole lines, each followed by CR LF) into blocks of at most blockBytes
// bytes, a longer line making a block of its own, and appends them to out. The blocks share
// buffer. Line starts are found in windows, so no table of all of them is made. Stops after
// maxBlocks blocks, for a caller that takes them a group at a time; returns where it stopped
// (to, when it cut everything).
qsizetype cutIntoBlocks(const QByteArray &buffer, qsizetype from, qsizetype to, qint64 blockBytes,
                        std::vector<TextBlock> &out, TextForm form = TextForm::Any,
                        std::size_t maxBlocks = std::size_t(-1));

} // namespace rq54
