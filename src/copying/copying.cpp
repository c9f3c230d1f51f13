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
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>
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

// Makes the pages under [at, at + n) present, where the system can: the ones wholly inside.
void populate(char *at, qint64 n) noexcept
{
    static const auto page = quintptr(::sysconf(_SC_PAGESIZE));
    const quintptr from = (quintptr(at) + page - 1) & ~(page - 1);
    const quintptr to = (quintptr(at) + quintptr(n)) & ~(page - 1);
    if (to > from)
        ::madvise(reinterpret_cast<void *>(from), to - from, MADV_POPULATE_WRITE);
}

// While the press's threads fault in the pages they read into, the heaps grow 16 MiB at a time
// rather than 128 KiB: each growth changes the process's memory map, which holds up every
// thread's page faults meanwhile (bench_window: 100 MB of short lines, 95 ms against 68). What
// the heaps kept goes back to the system at the end, so that a later press finds the process
// no larger. Memory that is not touched costs nothing.
struct HeapsGrowInLargeSteps
{
    static constexpr int kStep = 16 << 20, kUsual = 128 << 10;
    HeapsGrowInLargeSteps() noexcept { ::mallopt(M_TOP_PAD, kStep); }
    ~HeapsGrowInLargeSteps()
    {
        ::mallopt(M_TOP_PAD, kUsual);
        ::malloc_trim(0);
    }
    HeapsGrowInLargeSteps(const HeapsGrowInLargeSteps &) = delete;
    HeapsGrowInLargeSteps &operator=(const HeapsGrowInLargeSteps &) = delete;
};

// Where the overlapped press meets a source it leaves to the plain way.
struct PlainWayInstead
{
};

// The offsets just after the first and the last CR LF that lie wholly in text[from, to), or -1.
qint64 firstLineEnd(const char *text, qint64 from, qint64 to) noexcept
{
    for (qint64 at = from + 1; at < to;) {
        const auto *lf = static_cast<const char *>(std::memchr(text + at, '\n', std::size_t(to - at)));
        if (!lf)
            break;
        const qint64 k = lf - text;
        if (text[k - 1] == '\r')
            return k + 1;
        at = k + 1;
    }
    return -1;
}

qint64 lastLineEnd(const char *text, qint64 from, qint64 to) noexcept
{
    for (qint64 at = to; at > from + 1;) {
        const auto *lf = static_cast<const char *>(::memrchr(text + from + 1, '\n', std::size_t(at - from - 1)));
        if (!lf)
            break;
        const qint64 k = lf - text;
        if (text[k - 1] == '\r')
            return k + 1;
        at = k;
    }
    return -1;
}

// "Do it" into a source box holding little, its stages side by side as the command runs them: the file
// is read into the box's buffer, checked and cut into lines by a few workers a piece at a time,
// massaged on another thread behind them, and written on a third, so that the press takes about
// what the slowest stage takes rather than all of them in turn (bench_window). The boxes take their texts at the end, so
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
    const HeapsGrowInLargeSteps heaps;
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
            // The old destination's pages are let go (why: at dropCachedOldText) while the file is
            // read, not before.
            auto dropOld = [&]() noexcept { dropCachedOldText(source, destination); };
            std::optional<StageThread> dropping(std::in_place, dropOld);
            LineStore::MassageBuilder builder(meDest.layout(), QByteArray(room, Qt::Uninitialized));
            std::vector<std::vector<TextBlock>> parts;
            qint64 textSize = 0;
            const LineStore::Layout layout = meSource.layout();

            // Reading into fresh memory costs the kernel a fault a page, which is most of a
            // read's time, and cutting short lines costs about as much again (bench_window): a
            // few workers share both out, each taking the file's next piece, reading it,
            // checking it and cutting the lines that lie wholly inside it. The pieces come done
            // in about the file's order, so that the stages behind them never wait on a stretch
            // far ahead; what stands across the pieces' ends is cut here, in order.
            constexpr qint64 kPiece = qint64(1) << 20;
            struct Piece
            {
                qint64 from = 0, to = 0;
                bool done = false, nul = false, ascii = true, malformed = false;
                // Whether a CR LF ends in it, and its inner lines [first, last): from just after
                // its first CR LF (its start, for the first piece) to just after its last.
                bool ends = false;
                qint64 first = 0, last = 0;
                std::vector<TextBlock> blocks;
            };
            std::vector<Piece> pieces(std::size_t((hint + kPiece - 1) / kPiece));
            for (std::size_t k = 0; k < pieces.size(); ++k) {
                pieces[k].from = qint64(k) * kPiece;
                pieces[k].to = std::min(hint, qint64(k + 1) * kPiece);
            }
            const kernels::Isa isa = kernels::bestIsa();
            // Returns whether the file turned out to differ from what its size said: the plain
            // way reads it again as it is.
            auto workOn = [&](Piece &p, bool lastPiece) {
                // The piece's pages made in one call rather than a fault each: each fault takes
                // the process's memory map lock, which the other workers' reads want too. A
                // system without the call faults them in as before.
                populate(text + p.from, p.to - p.from);
                for (qint64 at = p.from; at < p.to;) {
                    const qsizetype n = in.readAt(text + at, qsizetype(p.to - at), at);
                    if (n == 0)
                        return true;
                    at += n;
                }
                char probe;
                if (lastPiece && in.readAt(&probe, 1, hint) > 0)
                    return true;
                const std::size_t size = std::size_t(p.to - p.from);
                const kernels::NulAndAscii found = kernels::findNulAndAscii(text + p.from, size, isa);
                p.nul = found.nul < size;
                p.ascii = found.ascii;
                if (p.nul)
                    return false;
                const qint64 first = p.from == 0 ? 0 : firstLineEnd(text, p.from, p.to);
                const qint64 last = first < 0 ? -1 : lastLineEnd(text, p.from, p.to);
                p.ends = last >= 0;
                if (!p.ends)
                    return false;
                p.first = first;
                p.last = last;
                const std::size_t inner = std::size_t(last - first);
                if (!p.ascii && kernels::validUtf8Prefix(text + first, inner, isa) < inner) {
                    p.malformed = true;
                    return false;
                }
                // The blocks are at most blockBytes, and a line that would cross that mark ends
                // one early: room for a few more than the bytes make, so that the list seldom grows.
                p.blocks.reserve(std::size_t(qint64(inner) / layout.blockBytes * 5 / 4 + 4));
                if (inner > 0)
                    cutIntoBlocks(raw, qsizetype(first), qsizetype(last), layout.blockBytes, p.blocks,
                                  p.ascii ? TextForm::Ascii : TextForm::WellFormed);
                return false;
            };
            std::mutex lock;
            std::condition_variable changed;
            std::atomic<std::size_t> nextPiece = 0;
            std::atomic<bool> stopReading = false;
            bool changedWhileRead = false;
            std::exception_ptr readFailed;
            auto working = [&]() noexcept {
                for (;;) {
                    const std::size_t k = nextPiece.fetch_add(1);
                    if (k >= pieces.size() || stopReading.load(std::memory_order_relaxed))
                        return;
                    std::exception_ptr failure;
                    bool differs = false;
                    try {
                        differs = workOn(pieces[k], k + 1 == pieces.size());
                    } catch (...) {
                        failure = std::current_exception();
                    }
                    std::lock_guard guard(lock);
                    pieces[k].done = true;
                    changedWhileRead = changedWhileRead || differs;
                    if (failure && !readFailed)
                        readFailed = failure;
                    changed.notify_all();
                    if (failure || differs)
                        return;
                }
            };
            auto cutting = [&](const PieceSink &sink) {
                builder.setSink([&](QByteArrayView piece) { sink(piece, false); });
                std::vector<std::unique_ptr<StageThread>> threads;
                const int workers = std::clamp(int(std::thread::hardware_concurrency()) - 3, 1, 6);
                threads.reserve(std::size_t(workers));
                // Told to stop before they are joined, however the cutting ends.
                struct Stop
                {
                    std::atomic<bool> &stop;
                    ~Stop() { stop = true; }
                } const stop{stopReading};
                for (int t = 0; t < workers; ++t)
                    threads.push_back(std::make_unique<StageThread>(working));
                // The massage follows the cut on a thread of its own, a part at a time: cutting
                // and massaging each take about as long as a read of the file. A line over
                // several pieces is massaged as its pieces come (MassageBuilder's long line),
                // before its end is known: lineAt is where it starts (-1: no such line), lineKnown
                // how many of its bytes are known to hold no line break.
                std::mutex handing;
                std::condition_variable handed;
                std::size_t partsCut = 0;
                qint64 lineAt = -1, lineKnown = 0;
                bool cutEnded = false, abandoned = false;
                std::exception_ptr massageFailed;
                auto massaging = [&]() noexcept {
                    try {
                        qint64 growing = -1, massagedTo = 0;
                        for (std::size_t c = 0;;) {
                            const TextBlock *part = nullptr;
                            std::size_t n = 0;
                            qint64 known = 0;
                            bool begin = false;
                            {
                                std::unique_lock guard(handing);
                                handed.wait(guard, [&] {
                                    return partsCut > c || cutEnded || (lineAt >= 0 && (lineAt != growing || lineKnown > massagedTo));
                                });
                                if (abandoned)
                                    break;
                                if (partsCut > c) {
                                    // A part's blocks stay where they are when the list of parts grows.
                                    part = parts[c].data();
                                    n = parts[c].size();
                                    ++c;
                                } else if (lineAt >= 0) {
                                    begin = lineAt != growing;
                                    growing = lineAt;
                                    known = lineKnown;
                                } else {
                                    break;
                                }
                            }
                            if (part) {
                                // The growing line's block comes first in the part after it.
                                for (std::size_t b = 0; b < n; ++b)
                                    builder.add(part[b]);
                                if (growing >= 0 && n > 0 && part[0].offset == growing)
                                    growing = -1;
                            } else {
                                if (begin)
                                    builder.beginLongLine(text + growing);
                                builder.growLongLine(known);
                                massagedTo = known;
                            }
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
                auto hand = [&](std::vector<TextBlock> &&part) {
                    std::lock_guard guard(handing);
                    lineAt = -1;
                    if (part.empty())
                        return;
                    parts.push_back(std::move(part));
                    ++partsCut;
                    handed.notify_all();
                };
                // Lines across pieces' ends, which no worker checked whole; where they are one
                // line of ASCII (a long one, most often), its block is made without looking at it.
                auto cutAcross = [&](qint64 from, qint64 to, bool ascii, bool oneLine) {
                    const std::size_t n = std::size_t(to - from);
                    if (!ascii && kernels::validUtf8Prefix(text + from, n, isa) < n)
                        throw PlainWayInstead{};
                    std::vector<TextBlock> part;
                    if (oneLine && ascii) {
                        TextBlock &line = part.emplace_back();
                        line.buffer = raw;
                        line.offset = qsizetype(from);
                        line.size = to - from;
                        line.lines = 1;
                        line.units = line.size - 1;
                        line.longestLength = line.size - 2;
                    } else {
                        cutIntoBlocks(raw, qsizetype(from), qsizetype(to), layout.blockBytes, part,
                                      ascii ? TextForm::Ascii : TextForm::WellFormed);
                    }
                    hand(std::move(part));
                };
                qint64 cut = 0;
                bool ascii = true;    // the pieces from the one holding `cut` on
                bool oneLine = true;  // no CR LF stands across their ends
                for (Piece &p : pieces) {
                    {
                        std::unique_lock guard(lock);
                        changed.wait(guard, [&] { return p.done || readFailed || changedWhileRead; });
                        if (readFailed)
                            std::rethrow_exception(readFailed);
                        if (changedWhileRead)
                            throw PlainWayInstead{};
                    }
                    if (p.nul || p.malformed)
                        throw PlainWayInstead{};
                    ascii = ascii && p.ascii;
                    oneLine = oneLine && !(p.from > 0 && text[p.from - 1] == '\r' && text[p.from] == '\n');
                    if (!p.ends) {
                        // A line over two pieces or more, its last byte perhaps a CR: its massage
                        // may start.
                        const qint64 known = p.to - 1 - cut;
                        if (oneLine && known > 2 * kPiece) {
                            std::lock_guard guard(handing);
                            lineAt = cut;
                            lineKnown = known;
                            handed.notify_all();
                        }
                        continue;
                    }
                    if (p.first > cut)
                        cutAcross(cut, p.first, ascii, oneLine);
                    hand(std::move(p.blocks));
                    cut = p.last;
                    ascii = p.ascii;
                    oneLine = true;
                }
                qint64 end = hint;
                if (needsClosingLineBreak(QByteArrayView(text, end).last(std::min<qint64>(2, end)))) {
                    text[end] = '\r';
                    text[end + 1] = '\n';
                    end += 2;
                }
                if (end > cut)
                    cutAcross(cut, end, ascii, oneLine);
                textSize = end;
                endCut(false);
                massager.reset();
                if (massageFailed)
                    std::rethrow_exception(massageFailed);
                // The sink goes with this call.
                builder.setSink({});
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
            dropping.reset();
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

// A press again over a source box whose massage the destination box holds: most often the file
// has not changed, and the box's text is what the destination must get. So it is written while
// the file is compared with the source box, as the command does one pass where the press would
// do two in turn (bench_window), and committed only once the file turned out to be the box's
// text. Where it differs, the write stops before the destination box is let go, and is undone.
// Declined, having changed nothing, where the destination gets what it is given at once (a stream
// or a device) or cannot be made; Loaded where the file differs or the write failed, for the
// press to go on from its load. Throws what the load throws, the write undone.
enum class Beside { Declined, Loaded, Done };
Beside pressAgainBeside(const LineStore &meDest, LineStore &meSource, const FilePath &source, const FilePath &destination,
                        const std::function<void()> &letDestinationGo)
{
    std::optional<DestinationWriter> writer;
    try {
        writer.emplace(destination);
    } catch (const CopyError &) {
        return Beside::Declined;
    }
    if (!writer->undoable())
        return Beside::Declined;
    struct Stopped
    {
    };
    std::mutex lock;
    std::condition_variable changed;
    bool stop = false, writing = true;
    auto stopWriting = [&] {
        std::unique_lock guard(lock);
        stop = true;
        changed.wait(guard, [&] { return !writing; });
    };
    std::exception_ptr loadFailed;
    auto loading = [&]() noexcept {
        try {
            LoadFromFile(meSource, source, [&] {
                stopWriting();
                letDestinationGo();
            });
        } catch (...) {
            loadFailed = std::current_exception();
        }
    };
    bool written = false;
    {
        const StageThread loader(loading);
        try {
            dropCachedOldText(source, destination);
            writeUncommitted(meDest, *writer, [&] {
                std::lock_guard guard(lock);
                if (stop)
                    throw Stopped{};
            });
            written = true;
        } catch (...) {
            // Stopped, or a failure the press meets again without this write, and tells.
        }
        std::lock_guard guard(lock);
        writing = false;
        changed.notify_all();
    }
    if (loadFailed) {
        writer.reset();
        std::rethrow_exception(loadFailed);
    }
    // A file that differed let the destination box go: it is no massage of the source box then.
    if (!written || !meDest.isMassageOf(meSource))
        return Beside::Loaded;
    writer->commit();
    return Beside::Done;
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
        const Beside beside =
            remakeable ? pressAgainBeside(meDest, meSource, source, destination, letDestinationGo) : Beside::Declined;
        if (beside == Beside::Done)
            return;
        if (beside == Beside::Declined)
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
