// SPDX-License-Identifier: MIT
#include "copying.h"

#include "copyerror.h"
#include "destinationwriter.h"
#include "kernels.h"
#include "sourceformat.h"
#include "stages.h"
#include "sourcefile.h"
#include "storefiles.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <condition_variable>
#include <iterator>
#include <limits>
#include <mutex>
#include <vector>

#include <string.h> // memrchr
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

// The pass's working texts once the destination holds the massage of a source of lines: the last
// source line and its massage. On a failure the destination goes with them: never half made.
void setWorkingTexts(const LineStore &meSource, LineStore &meDest, LineText &sTmp, LineText &sTmp2)
{
    const qint64 count = meSource.Count();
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
        meDest.Clear();
        sTmp = LineText();
        sTmp2 = LineText();
        throw;
    }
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
    setWorkingTexts(meSource, meDest, sTmp, sTmp2);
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
        writeProduced(
            *writer,
            [&](const PieceSink &sink) {
                const bool handedOn =
                    massage(meSource, meDest, sTmp, sTmp2, [&](QByteArrayView piece) { sink(piece, false); });
                if (!handedOn)
                    meDest.forEachPieceLeavingPending(sink);
            },
            nullptr, LineStore::passPiece(meSource.byteSize()));
        writer->commit();
    });
}
// Where the overlapped press meets a source it leaves to the plain way.
struct PlainWayInstead
{
};

// The offset just after the last CR LF of text[from, to) whose LF lies at or after `after`, or
// -1: the bytes before `after` were looked at already.
qint64 lastLineEnd(const char *text, qint64 from, qint64 after, qint64 to) noexcept
{
    qint64 at = to;
    while (at > std::max(from, after)) {
        const auto *lf = static_cast<const char *>(::memrchr(text + std::max(from, after), '\n', std::size_t(at - std::max(from, after))));
        if (!lf)
            break;
        const qint64 k = lf - text;
        if (k > from && text[k - 1] == '\r')
            return k + 1;
        at = k;
    }
    return -1;
}

// "Do it" into a source box holding little, its stages side by side as the command runs them: the file
// is read into the box's buffer on one thread, checked, cut into lines and massaged on another a
// piece behind it, and written on this one, so that the press takes about what the slowest stage
// takes rather than all of them in turn (bench_window). The boxes take their texts at the end, so
// every failure leaves them as the plain way would. Returns false, having changed nothing and
// committed nothing, where the source is one the plain way takes better: not a regular file or
// empty, holding a NUL or a malformed sequence (whose decoding moves the text), or growing while
// read; or where the destination cannot be made, which the plain way tells after the pass.
bool overlappedPress(LineStore &meSource, LineStore &meDest, const FilePath &source, const FilePath &destination,
                     LineText &sTmp, LineText &sTmp2)
{
    SourceFile in(source, SourceFile::RegularFilesOnly);
    const qint64 hint = in.sizeHint();
    if (hint <= 0 || hint > std::numeric_limits<qsizetype>::max() / 2)
        return false;
    // Running out of memory before the boxes change leaves the press to the plain way, which needs
    // less at once (the source's buffer, then the destination's): a press that fails there, fails
    // as it did before, with the source loaded.
    bool adopting = false;
    try {
        return withOutOfMemoryReported([&] {
            // Room for the closing CR LF, and for the vector stores past the text.
            const qsizetype room = qsizetype(hint) + 2 + qsizetype(kernels::kMassageSlack);
            QByteArray raw(room, Qt::Uninitialized);
            char *const text = raw.data();
            std::optional<DestinationWriter> writer;
            try {
                writer.emplace(destination);
            } catch (const CopyError &) {
                return false;
            }
            dropCachedOldText(source, destination);
            LineStore::MassageBuilder builder(meDest.layout(), QByteArray(room, Qt::Uninitialized));
            std::vector<std::vector<TextBlock>> parts;
            qint64 textSize = 0;
            const LineStore::Layout layout = meSource.layout();

            // Reading into fresh memory costs the kernel a fault a page, which is most of a
            // read's time (bench_window); a few readers, each a stretch of the file, share that
            // out, where cores are free for them beside the cutting and the writing.
            const int readers = std::clamp(int(std::thread::hardware_concurrency()) - 2, 1, 4);
            std::mutex lock;
            std::condition_variable changed;
            struct Stretch
            {
                qint64 from, to, got;
                bool done;
            };
            std::vector<Stretch> stretches;
            for (int r = 0; r < readers; ++r)
                stretches.push_back({hint * r / readers, hint * (r + 1) / readers, 0, false});
            qint64 readUpTo = 0; // the bytes read from the start on, with none missing
            bool readDone = false, changedWhileRead = false;
            std::atomic<bool> stopReading = false;
            std::exception_ptr readFailed;
            auto settle = [&] { // under lock
                qint64 upTo = 0;
                for (const Stretch &st : stretches) {
                    upTo = st.from + st.got;
                    if (st.from + st.got < st.to)
                        break;
                }
                readUpTo = upTo;
                readDone = readFailed || std::all_of(stretches.begin(), stretches.end(), [](const Stretch &st) { return st.done; });
                changed.notify_all();
            };
            auto readStretch = [&](std::size_t r) noexcept {
                constexpr qint64 kPiece = qint64(1) << 20;
                Stretch &st = stretches[r];
                const bool last = r + 1 == stretches.size();
                std::exception_ptr failure;
                bool differs = false;
                qint64 got = 0;
                try {
                    while (st.from + got < st.to && !stopReading.load(std::memory_order_relaxed)) {
                        const qsizetype n =
                            in.readAt(text + st.from + got, qsizetype(std::min(kPiece, st.to - st.from - got)), st.from + got);
                        if (n == 0)
                            break;
                        got += n;
                        std::lock_guard guard(lock);
                        st.got = got;
                        settle();
                    }
                    // A file that grew, or that ended before a later stretch began, changed
                    // while it was read: the plain way reads it again as it is.
                    char probe;
                    differs = (!last && st.from + got < st.to && !stopReading.load()) ||
                              (last && st.from + got == hint && in.readAt(&probe, 1, hint) > 0);
                } catch (...) {
                    failure = std::current_exception();
                }
                std::lock_guard guard(lock);
                st.got = got;
                st.done = true;
                changedWhileRead = changedWhileRead || differs;
                if (failure && !readFailed)
                    readFailed = failure;
                settle();
            };
            auto cutting = [&](const PieceSink &sink) {
                builder.setSink([&](QByteArrayView piece) { sink(piece, false); });
                std::vector<std::function<void()>> reading;
                reading.reserve(stretches.size());
                for (std::size_t r = 0; r < stretches.size(); ++r)
                    reading.emplace_back([&readStretch, r] { readStretch(r); });
                std::vector<std::unique_ptr<StageThread>> threads;
                threads.reserve(reading.size());
                // Told to stop before they are joined, however the cutting ends.
                struct Stop
                {
                    std::atomic<bool> &stop;
                    ~Stop() { stop = true; }
                } const stop{stopReading};
                for (std::function<void()> &read : reading)
                    threads.push_back(std::make_unique<StageThread>(read));
                // The massage follows the cut on a thread of its own, a part at a time: cutting
                // and massaging each take about as long as a read of the file.
                std::mutex handing;
                std::condition_variable handed;
                std::size_t partsCut = 0;
                bool cutEnded = false, abandoned = false;
                std::exception_ptr massageFailed;
                auto massaging = [&]() noexcept {
                    try {
                        for (std::size_t c = 0;; ++c) {
                            const TextBlock *part = nullptr;
                            std::size_t n = 0;
                            {
                                std::unique_lock guard(handing);
                                handed.wait(guard, [&] { return partsCut > c || cutEnded; });
                                if (abandoned || partsCut <= c)
                                    break;
                                // A part's blocks stay where they are when the list of parts grows.
                                part = parts[c].data();
                                n = parts[c].size();
                            }
                            for (std::size_t b = 0; b < n; ++b)
                                builder.add(part[b]);
                        }
                        builder.flush();
                    } catch (...) {
                        massageFailed = std::current_exception();
                    }
                };
                std::optional<StageThread> massager(std::in_place, massaging);
                auto endCut = [&](bool abandon) noexcept {
                    std::lock_guard guard(handing);
                    cutEnded = true;
                    abandoned = abandoned || abandon;
                    handed.notify_all();
                };
                // However the cut ends, the massage is told before it is joined.
                struct Abandon
                {
                    decltype(endCut) &end;
                    ~Abandon() { end(true); }
                } const abandon{endCut};
                const kernels::Isa isa = kernels::bestIsa();
                qint64 checked = 0, cut = 0, looked = 0, seen = 0;
                bool ascii = true;
                for (;;) {
                    qint64 upTo = 0;
                    bool done = false;
                    {
                        std::unique_lock guard(lock);
                        changed.wait(guard, [&] { return readUpTo > seen || readDone; });
                        if (readFailed)
                            std::rethrow_exception(readFailed);
                        if (changedWhileRead)
                            throw PlainWayInstead{};
                        upTo = seen = readUpTo;
                        done = readDone;
                    }
                    const qint64 total = upTo;
                    const std::size_t n = std::size_t(upTo - checked);
                    const kernels::NulAndAscii found = kernels::findNulAndAscii(text + checked, n, isa);
                    if (found.nul < n)
                        throw PlainWayInstead{};
                    if (!found.ascii) {
                        ascii = false;
                        const std::size_t valid = kernels::validUtf8Prefix(text + checked, n, isa);
                        // A character the read has cut waits for its last bytes.
                        if (valid < n && (done || n - valid >= 4))
                            throw PlainWayInstead{};
                        upTo = checked + qint64(valid);
                    }
                    checked = upTo;
                    qint64 end = lastLineEnd(text, cut, looked, checked);
                    looked = std::max<qint64>(cut, checked - 1);
                    const bool last = done && checked == total;
                    if (last) {
                        if (needsClosingLineBreak(QByteArrayView(text, checked).last(std::min<qint64>(2, checked)))) {
                            text[checked] = '\r';
                            text[checked + 1] = '\n';
                            checked += 2;
                        }
                        end = checked;
                    }
                    if (end > cut) {
                        std::vector<TextBlock> part;
                        cutIntoBlocks(raw, qsizetype(cut), qsizetype(end), layout.blockBytes, part,
                                      ascii ? TextForm::Ascii : TextForm::WellFormed);
                        std::lock_guard guard(handing);
                        parts.push_back(std::move(part));
                        ++partsCut;
                        handed.notify_all();
                        cut = end;
                        looked = std::max(looked, cut);
                    }
                    if (last) {
                        textSize = checked;
                        endCut(false);
                        massager.reset();
                        if (massageFailed)
                            std::rethrow_exception(massageFailed);
                        // The sink goes with this call.
                        builder.setSink({});
                        return;
                    }
                }
            };
            // A write that fails leaves the boxes to be filled all the same, then is told.
            std::exception_ptr writeFailed;
            try {
                writeProduced(*writer, cutting, &writeFailed, LineStore::passPiece(hint));
            } catch (const PlainWayInstead &) {
                return false;
            }
            // The boxes take their texts: first the source, then its massage, as the plain way
            // leaves them on a failure (the source loaded, the destination empty). A source box
            // that held this very text keeps it, and so does a destination box that still holds
            // its massage, as the plain way compares them.
            std::vector<TextBlock> blocks;
            std::size_t count = 0;
            for (const std::vector<TextBlock> &part : parts)
                count += part.size();
            blocks.reserve(count);
            for (std::vector<TextBlock> &part : parts)
                std::move(part.begin(), part.end(), std::back_inserter(blocks));
            parts = {};
            if (blocks.empty())
                return false;
            adopting = true;
            const bool same = meSource.holds(QByteArrayView(text, textSize));
            if (!same) {
                sTmp = LineText();
                sTmp2 = LineText();
                meSource.adoptBlocks(std::move(blocks));
            }
            if (!same || !meDest.isMassageOf(meSource)) {
                sTmp = LineText();
                sTmp2 = LineText();
                try {
                    meDest.Clear();
                    if (builder.unchanged())
                        meDest.shareTextOf(meSource);
                    else
                        builder.finishInto(meDest);
                } catch (...) {
                    meDest.Clear();
                    throw;
                }
                meDest.markMassageOf(meSource);
                setWorkingTexts(meSource, meDest, sTmp, sTmp2);
            }
            if (writeFailed)
                std::rethrow_exception(writeFailed);
            writer->commit();
            return true;
        });
    } catch (const PlainWayInstead &) {
        return false;
    } catch (const CopyError &e) {
        if (adopting || e.systemError() != 0 || e.message() != CopyError::outOfMemory().message())
            throw;
        return false;
    }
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
    // A source box holding little (an empty one, or the few lines a window starts with) is not
    // worth comparing as the file comes in: the file's text is made beside it.
    constexpr qint64 kLittle = qint64(64) << 10;
    if (meSource.byteSize() <= kLittle && &meSource != &meDest &&
        overlappedPress(meSource, meDest, source, destination, sTmp, sTmp2))
        return;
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
