// SPDX-License-Identifier: MIT
#include "copying.h"

#include "copyerror.h"
#include "kernels.h"
#include "storefiles.h"

#include <algorithm>
#include <cstring>

namespace rq54 {

namespace {

bool massagesToItself(const LineStore &store) noexcept
{
    bool itself = true;
    store.forEachPiece([&](QByteArrayView text) {
        itself = itself && !std::memchr(text.data(), 'a', std::size_t(text.size())) &&
                 !std::memchr(text.data(), 'n', std::size_t(text.size()));
    });
    return itself;
}

// Massages the bytes [from, to) of store's text to out; returns the bytes written. Checks their
// UTF-8 on the way, in the massage's own pass (bench_copying: massageValidPrefix against
// validateThenMassage, the two passes it replaces): dropping an ASCII byte between whole
// characters leaves them whole, so well-formed text massages to well-formed text, whose units
// the store then counts without checking it again. wellFormed is cleared at the first malformed
// sequence; from there on the plain massage runs.
std::size_t massageRange(const LineStore &store, qint64 from, qint64 to, char *out, bool &wellFormed) noexcept
{
    const kernels::Isa isa = kernels::bestIsa();
    std::size_t written = 0;
    qint64 at = 0;
    store.forEachPiece([&](QByteArrayView piece) {
        const qint64 begin = std::max(from, at), end = std::min(to, at + piece.size());
        if (begin < end) {
            const char *const in = piece.data() + (begin - at);
            const std::size_t n = std::size_t(end - begin);
            if (wellFormed) {
                const kernels::MassagedPrefix prefix = kernels::massageValidPrefix(in, n, out + written, isa);
                written += prefix.written;
                if (prefix.valid < n) {
                    wellFormed = false;
                    written += kernels::massage(in + prefix.valid, n - prefix.valid, out + written, isa);
                }
            } else {
                written += kernels::massage(in, n, out + written, isa);
            }
        }
        at += piece.size();
    });
    return written;
}

void massage(const LineStore &meSource, LineStore &meDest, LineText &sTmp, LineText &sTmp2)
{
    // Massaging line by line equals one pass over the whole text: the massage leaves CR and LF as
    // they are, so massaging the lines joined by CR LF gives the massaged lines joined by CR LF.
    // The destination is emptied first, as the line-by-line pass does, which also frees its old
    // text before the new one is made; the working texts go first, as sTmp2 may hold a share of
    // it. Its buffer, once no one holds it, takes the new text where it has room.
    if (&meSource != &meDest && meSource.Count() > 0) {
        sTmp = LineText();
        sTmp2 = LineText();
    }
    QByteArray old = meDest.clearKeepingBuffer();
    const qint64 count = meSource.Count();
    if (count == 0)
        return;
    sTmp = LineText();
    sTmp2 = LineText();
    if (massagesToItself(meSource)) {
        LineText last = meSource.lineText(count - 1);
        meDest.shareTextOf(meSource);
        meDest.markMassageOf(meSource);
        sTmp2 = last;
        sTmp = std::move(last);
        return;
    }
    const qint64 lastStart = meSource.byteOffset({count - 1, 0});

    const qint64 size = meSource.byteSize();
    const qsizetype needed = size + qsizetype(kernels::kMassageSlack);
    QByteArray out;
    if (old.capacity() >= needed && old.capacity() <= 2 * needed) {
        // Not much larger either, so that a small text does not keep a large one's memory.
        out = std::move(old);
        out.resize(needed);
    } else {
        old = QByteArray();
        out = QByteArray(needed, Qt::Uninitialized);
    }
    char *const o = out.data();
    // In two parts, so that the massaged last line can be told apart for sTmp2.
    bool wellFormed = true;
    const std::size_t head = massageRange(meSource, 0, lastStart, o, wellFormed);
    const std::size_t tail = massageRange(meSource, lastStart, size, o + head, wellFormed);
    out.resize(qsizetype(head + tail));

    LineText lastLine = meSource.lineText(count - 1);
    LineText lastMassaged = LineText::sliceOf(out, qsizetype(head), qsizetype(tail) - 2);
    meDest.adopt(std::move(out), wellFormed ? TextForm::WellFormed : TextForm::Any);
    meDest.markMassageOf(meSource);
    sTmp = std::move(lastLine);
    sTmp2 = std::move(lastMassaged);
}

} // namespace

void massageLines(const LineStore &meSource, LineStore &meDest, LineText &sTmp, LineText &sTmp2)
{
    withOutOfMemoryReported([&] { massage(meSource, meDest, sTmp, sTmp2); });
}

void loadMassageSave(LineStore &meSource, LineStore &meDest, const FilePath &source, const FilePath &destination,
                     LineText &sTmp, LineText &sTmp2)
{
    // Each step reports running out of memory as "Out of memory"; the destination file is not
    // touched before the save, which allocates nothing of size.
    const bool remakeable = &meSource != &meDest && meDest.isMassageOf(meSource);
    bool letGo = false;
    // What the destination box holds can be made again from the source box, which a failed load
    // leaves as it was; sTmp2 may share its buffer. It is let go only once the source turns out
    // to differ, before the new text takes memory: an unchanged source keeps both boxes as they are.
    auto letDestinationGo = [&]() noexcept {
        if (!remakeable)
            return;
        sTmp2 = LineText();
        meDest.Clear();
        letGo = true;
    };
    try {
        LoadFromFile(meSource, source, letDestinationGo);
    } catch (...) {
        if (letGo) {
            try {
                massageLines(meSource, meDest, sTmp, sTmp2);
            } catch (...) {
                // Out of memory even for the text just let go: the box stays empty, and the
                // load's failure is the one reported.
            }
        }
        throw;
    }
    // The pass's text of the source as it is needs no making again, nor do the working texts it
    // left; the destination file is written all the same.
    if (!remakeable || !meDest.isMassageOf(meSource))
        massageLines(meSource, meDest, sTmp, sTmp2);
    SaveToFile(meDest, destination);
}

} // namespace rq54
