// SPDX-License-Identifier: MIT
#include "copying.h"

#include "copyerror.h"
#include "destinationwriter.h"
#include "kernels.h"
#include "stages.h"
#include "storefiles.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <functional>
#include <optional>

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

// Returns whether sink was given the text (a text that massages to itself is shared instead).
bool massage(const LineStore &meSource, LineStore &meDest, LineText &sTmp, LineText &sTmp2,
             const std::function<void(QByteArrayView)> &sink)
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
        return false;
    sTmp = LineText();
    sTmp2 = LineText();
    if (massagesToItself(meSource)) {
        LineText last = meSource.lineText(count - 1);
        meDest.shareTextOf(meSource);
        meDest.markMassageOf(meSource);
        sTmp2 = last;
        sTmp = std::move(last);
        return false;
    }
    const qint64 size = meSource.byteSize();
    const qsizetype needed = size + qsizetype(kernels::kMassageSlack);
    QByteArray out;
    if (old.capacity() >= needed && old.capacity() <= 2 * needed) {
        // Not much larger either, so that a small text does not keep a large one's memory.
        out = std::move(old);
        out.resize(needed);
    } else {
        // Reserved, not touched: the destination's blocks write their bytes when first read.
        old = QByteArray();
        out = QByteArray(needed, Qt::Uninitialized);
    }
    meDest.adoptMassageOf(meSource, std::move(out), sink);
    meDest.markMassageOf(meSource);
    try {
        sTmp = meSource.lineText(count - 1);
        if (meDest.Count() == count) {
            sTmp2 = meDest.lineText(count - 1);
        } else {
            // The massage made a CR LF in some line: the last source line's massage is the
            // text's end, as long as that line less its 'a's.
            const QByteArrayView last = sTmp.view();
            const qint64 length = last.size() - qint64(std::count(last.begin(), last.end(), 'a'));
            sTmp2 = LineText(meDest.slice(meDest.byteSize() - 2 - length, meDest.byteSize() - 2));
        }
    } catch (...) {
        // Never half made: the destination goes with the working texts.
        meDest.Clear();
        sTmp = LineText();
        sTmp2 = LineText();
        throw;
    }
    return true;
}

} // namespace

void massageLines(const LineStore &meSource, LineStore &meDest, LineText &sTmp, LineText &sTmp2)
{
    withOutOfMemoryReported([&] { massage(meSource, meDest, sTmp, sTmp2, {}); });
}

namespace {

// The pass, then the save, in one go: the pass hands its text to the destination as it makes it,
// on a thread of its own while this one writes, so that the text is never read back and the
// writes take no time of the pass's (bench_window). The errors come as the two steps apart give
// them: the pass's first, then the destination's, whose failure leaves the boxes filled.
void massageAndSave(const LineStore &meSource, LineStore &meDest, const FilePath &destination,
                    LineText &sTmp, LineText &sTmp2)
{
    withOutOfMemoryReported([&] {
        std::optional<DestinationWriter> writer;
        try {
            writer.emplace(destination);
        } catch (const CopyError &) {
            // The boxes are filled all the same, then the destination's failure is told.
            massageLines(meSource, meDest, sTmp, sTmp2);
            throw;
        }
        dropCachedOldText(destination);
        // The pass runs beside the writes; the box's stores are the pass's alone until it ends.
        writeProduced(*writer, [&](const PieceSink &sink) {
            const bool handedOn =
                massage(meSource, meDest, sTmp, sTmp2, [&](QByteArrayView piece) { sink(piece, false); });
            if (!handedOn)
                meDest.forEachPieceLeavingPending(sink);
        });
        writer->commit();
    });
}
} // namespace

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
        massageAndSave(meSource, meDest, destination, sTmp, sTmp2);
    else {
        dropCachedOldText(destination);
        SaveToFile(meDest, destination);
    }
}

} // namespace rq54
