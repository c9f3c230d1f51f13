// SPDX-License-Identifier: MIT
#include "streamcopy.h"

#include "copyerror.h"
#include "destinationwriter.h"
#include "kernels.h"
#include "posixio.h"
#include "sourcefile.h"
#include "sourceformat.h"
#include "stages.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace rq54 {

namespace {

// The bytes that waited go just before the room for the next piece, which stays on a cache line's
// start: the kernel copies a read into a misaligned buffer at a fraction of its speed (on 1 GB
// read from the page cache, 0.39 s spent in reads against 0.04 s).
constexpr qsizetype kFront = 64;
constexpr QByteArrayView kCrLf("\r\n", 2);

} // namespace

StreamingMassage::StreamingMassage(qsizetype pieceSize, Buffers buffers)
    : m_pieceSize(pieceSize),
      m_in(std::make_unique_for_overwrite<char[]>(std::size_t(2 * kFront + (buffers == Buffers::Own ? pieceSize : 0)))),
      m_out(buffers == Buffers::Own ? std::make_unique_for_overwrite<char[]>(std::size_t(outRoom(pieceSize))) : nullptr)
{
    const auto base = reinterpret_cast<std::uintptr_t>(m_in.get());
    m_room = m_in.get() + (kFront - base % kFront) % kFront + kFront;
}

StreamingMassage::~StreamingMassage() = default;

char *StreamingMassage::room() noexcept
{
    return m_room;
}

QByteArrayView StreamingMassage::take(qsizetype n) noexcept
{
    return take(m_room, n, m_out.get());
}

QByteArrayView StreamingMassage::take(char *piece, qsizetype n, char *out) noexcept
{
    // The text ends at its first NUL: what follows it is neither decoded nor read.
    const auto *nul = static_cast<const char *>(std::memchr(piece, 0, std::size_t(n)));
    return takeText(piece, nul ? nul - piece : n, nul != nullptr, out, -1);
}

QByteArrayView StreamingMassage::takeText(char *piece, qsizetype n, bool endsAtNul, char *out, qsizetype knownValid) noexcept
{
    m_ended = endsAtNul;
    return decodeAndMassage(piece, n, endsAtNul, out, knownValid);
}

QByteArrayView StreamingMassage::finish() noexcept
{
    return finish(m_out.get());
}

QByteArrayView StreamingMassage::finish(char *out) noexcept
{
    // The bytes that waited, with no piece after them: they go in front of the room as ever.
    const qsizetype massaged = m_ended ? 0 : decodeAndMassage(m_room, 0, true, out, -1).size();
    m_ended = true;
    // How the decoded source ends decides, not the massaged text: CR 'a' LF massages to CR LF,
    // yet as a source line it still needs its own.
    if (needsClosingLineBreak(QByteArrayView(m_end + 2 - m_decoded, m_decoded))) {
        std::memcpy(out + massaged, kCrLf.data(), std::size_t(kCrLf.size()));
        return QByteArrayView(out, massaged + kCrLf.size());
    }
    return QByteArrayView(out, massaged);
}

QByteArrayView StreamingMassage::decodeAndMassage(char *piece, qsizetype n, bool last, char *out,
                                                  qsizetype knownValid) noexcept
{
    // The bytes that waited, then the piece; what the caller checked is known only of the piece.
    if (m_waitingCount)
        knownValid = -1;
    char *const in = piece - m_waitingCount;
    std::memcpy(in, m_waiting, std::size_t(m_waitingCount));
    n += m_waitingCount;
    // Well-formed text, nearly every piece, is checked and massaged in one pass (or only massaged,
    // where the caller checked it); from the first malformed sequence on the decoder takes over,
    // and its text is massaged after it.
    const kernels::MassagedPrefix prefix =
        knownValid >= 0 ? kernels::MassagedPrefix{std::size_t(knownValid), kernels::massage(in, std::size_t(knownValid), out, m_isa)}
                        : kernels::massageValidPrefix(in, std::size_t(n), out, m_isa);
    kernels::DecodedPiece decoded{prefix.valid, prefix.valid};
    std::size_t massaged = prefix.written;
    if (prefix.valid < std::size_t(n)) {
        decoded = kernels::decodeUtf8Piece(in, std::size_t(n), last, m_isa, prefix.valid);
        // A short piece that is not the last may leave even part of its well-formed prefix
        // undecided, to be read again with what follows it.
        if (decoded.written < prefix.valid)
            massaged = kernels::massage(in, decoded.written, out, m_isa);
        else
            massaged += kernels::massage(in + prefix.valid, decoded.written - prefix.valid, out + massaged, m_isa);
    }
    const qsizetype written = qsizetype(decoded.written);
    if (written >= 2) {
        std::memcpy(m_end, in + written - 2, 2);
        m_decoded = 2;
    } else if (written == 1) {
        m_end[0] = m_end[1];
        m_end[1] = in[0];
        m_decoded = std::min<qsizetype>(m_decoded + 1, 2);
    }
    // What was not decided waits for the bytes that follow it.
    m_waitingCount = n - qsizetype(decoded.consumed);
    std::memcpy(m_waiting, in + decoded.consumed, std::size_t(m_waitingCount));
    return QByteArrayView(out, qsizetype(massaged));
}

namespace {

// How many pieces each side holds: the read ones waiting to be massaged, the massaged ones waiting
// to be written. Two would keep all three busy; the rest lets one of them be slow for a moment
// (a read the disk is late with, a write that waits for writeback) without stopping the others.
constexpr int kSlots = 4;
constexpr int kSpins = 2000;

// A piece on its way: the read bytes, or the massaged text.
struct Piece
{
    qsizetype size = 0;
    bool last = false;            // nothing comes after it
    bool endsAtNul = false;       // a read piece cut at the NUL that ends the text
    qsizetype valid = -1;         // a read piece's well-formed prefix, where the reader checked it
    std::exception_ptr failure;   // instead of bytes: what the stage before it threw
};

// The three stages and what passes between them: pieces in rings of kSlots, each stage taking
// them in order. One lock for all, taken twice for each piece by each stage.
class Pipeline
{
public:
    Pipeline(SourceFile &in, StreamingMassage &massage) : m_in(in), m_massage(massage)
    {
        const qsizetype piece = massage.pieceSize();
        m_rawStride = (2 * kFront + piece + kFront - 1) / kFront * kFront;
        m_outStride = (StreamingMassage::outRoom(piece) + kFront - 1) / kFront * kFront;
        m_raw = std::make_unique_for_overwrite<char[]>(std::size_t(kFront + kSlots * m_rawStride));
        m_out = std::make_unique_for_overwrite<char[]>(std::size_t(kFront + kSlots * m_outStride));
    }

    // Runs the reading and the massaging on threads of their own while write(text, last) takes the
    // massaged text in order on this one; what a stage throws is thrown here in its place.
    //
    // A source that is not a regular file (a pipe, a terminal) is read, massaged and written in
    // turn on this thread alone, as it comes: its reads hand over what the pipe holds, often a
    // small part of a piece, and waking two threads for each of them cost more than the stages
    // saved (1 GB through `cat |` to /dev/null: 1.4 s on threads, 0.6 s in turn). A read that
    // waits for its writer then also holds up nothing but itself.
    template <typename Write> void run(Write &&write)
    {
        if (m_in.sizeHint() < 0) {
            for (qint64 k = 0;; ++k) {
                const Piece piece = massagePiece(k, readPiece(k));
                if (piece.failure)
                    std::rethrow_exception(piece.failure);
                write(QByteArrayView(outSlot(k), piece.size), piece.last);
                if (piece.last)
                    return;
            }
        }
        auto reading = [this] { readStage(); };
        auto massaging = [this] { massageStage(); };
        // Gone before the threads, however this ends: the stages are told to stop, then joined.
        struct Stop
        {
            Pipeline &p;
            ~Stop() { p.stop(); }
        };
        auto checking = [this] { checkStage(); };
        StageThread reader(reading);
        const Stop stopReader{*this}; // should a thread after it not start
        std::optional<StageThread> checker;
        if (m_checkApart)
            checker.emplace(checking);
        const Stop stopChecker{*this};
        StageThread massager(massaging);
        const Stop stopAll{*this};
        for (qint64 k = 0;; ++k) {
            Piece piece;
            waitFor([&] { return m_outFilled > k; });
            {
                std::lock_guard lock(m_lock);
                piece = std::move(m_outPieces[k % kSlots]);
            }
            if (piece.failure)
                std::rethrow_exception(piece.failure);
            write(QByteArrayView(outSlot(k), piece.size), piece.last);
            if (piece.last)
                return;
            std::lock_guard lock(m_lock);
            ++m_outFreed;
            m_changed.notify_all();
        }
    }

private:
    char *rawSlot(qint64 k) noexcept { return alignedStart(m_raw.get()) + (k % kSlots) * m_rawStride + kFront; }
    char *outSlot(qint64 k) noexcept { return alignedStart(m_out.get()) + (k % kSlots) * m_outStride; }
    static char *alignedStart(char *p) noexcept
    {
        return p + (kFront - reinterpret_cast<std::uintptr_t>(p) % kFront) % kFront;
    }

    void stop() noexcept
    {
        std::lock_guard lock(m_lock);
        m_stopping = true;
        m_changed.notify_all();
    }

    // Waits until the stage may go on; false once the pipeline stops. The stages take about as
    // long for a piece, so the wait is mostly short: it spins a while before it sleeps, as being
    // woken costs more than a piece's handover (with pieces of 1 MiB, 1 GB from the page cache to
    // /dev/null took 0.15 s sleeping at once, 0.12 s spinning first, medians of five). The spin
    // lasts about 70 µs on the machine that measured it, near a piece's time: a source slower than
    // that (a pipe) finds the stage asleep.
    template <typename Ready> bool waitFor(Ready ready)
    {
        for (int spin = 0; spin < kSpins; ++spin) {
            if (m_stopping.load(std::memory_order_acquire))
                return false;
            if (ready())
                return true;
            pause();
        }
        std::unique_lock lock(m_lock);
        m_changed.wait(lock, [&] { return m_stopping || ready(); });
        return !m_stopping;
    }
    static void pause() noexcept
    {
#if defined(__x86_64__)
        __builtin_ia32_pause();
#endif
    }

    Piece readPiece(qint64 k) noexcept
    {
        Piece piece;
        try {
            char *const room = rawSlot(k);
            piece.size = m_in.read(room, m_massage.pieceSize());
            // Once the text has ended at a NUL nothing more of the source is read: a pipe may
            // never end. The piece is cut there, so the massage need not look again.
            const auto *nul = static_cast<const char *>(std::memchr(room, 0, std::size_t(piece.size)));
            piece.endsAtNul = nul != nullptr;
            if (nul)
                piece.size = nul - room;
            piece.last = piece.size == 0 || piece.endsAtNul;
        } catch (...) {
            piece.failure = std::current_exception();
            piece.last = true;
        }
        return piece;
    }

    Piece massagePiece(qint64 k, Piece raw) noexcept
    {
        Piece out;
        out.last = raw.last;
        out.failure = std::move(raw.failure);
        if (!out.failure) {
            char *const text = outSlot(k);
            const qsizetype massaged =
                raw.size || raw.endsAtNul ? m_massage.takeText(rawSlot(k), raw.size, raw.endsAtNul, text, raw.valid).size() : 0;
            // The last piece also takes the rest: the bytes that waited and the closing CR LF.
            out.size = raw.last ? massaged + m_massage.finish(text + massaged).size() : massaged;
        }
        return out;
    }

    void readStage() noexcept
    {
        for (qint64 k = 0;; ++k) {
            if (!waitFor([&] { return m_rawFilled - m_rawFreed < kSlots; }))
                return;
            Piece piece = readPiece(k);
            const bool last = piece.last;
            std::lock_guard lock(m_lock);
            m_rawPieces[k % kSlots] = std::move(piece);
            ++m_rawFilled;
            m_changed.notify_all();
            if (last)
                return;
        }
    }

    void checkStage() noexcept
    {
        for (qint64 k = 0;; ++k) {
            if (!waitFor([&] { return m_rawFilled > k; }))
                return;
            Piece &piece = m_rawPieces[k % kSlots]; // the reader is done with it, the massage waits
            const bool last = piece.last;
            if (!piece.failure)
                piece.valid = qsizetype(kernels::validUtf8Prefix(rawSlot(k), std::size_t(piece.size), m_isa));
            std::lock_guard lock(m_lock);
            ++m_rawChecked;
            m_changed.notify_all();
            if (last)
                return;
        }
    }

    void massageStage() noexcept
    {
        for (qint64 k = 0;; ++k) {
            Piece raw;
            if (!waitFor([&] { return (m_checkApart ? m_rawChecked : m_rawFilled) > k && m_outFilled - m_outFreed < kSlots; }))
                return;
            {
                std::lock_guard lock(m_lock);
                raw = std::move(m_rawPieces[k % kSlots]);
            }
            Piece out = massagePiece(k, std::move(raw));
            const bool last = out.last;
            std::lock_guard lock(m_lock);
            ++m_rawFreed;
            m_outPieces[k % kSlots] = std::move(out);
            ++m_outFilled;
            m_changed.notify_all();
            if (last)
                return;
        }
    }

    SourceFile &m_in;
    StreamingMassage &m_massage;
    const kernels::Isa m_isa = kernels::bestIsa();
    // The massaging thread checks and massages in one pass where that keeps up with the reads
    // (AVX-512: 1 GB from the page cache to /dev/null in 0.11 s, and 0.14 s checked apart). Below
    // that the check is a stage and a thread of its own between the two, as the massage alone
    // takes about as long as a read (AVX2: 0.25 s checked with the massage or with the read,
    // 0.21 s checked apart; medians of five or seven, on a machine shared with other work).
    const bool m_checkApart = m_isa != kernels::Isa::Avx512;
    qsizetype m_rawStride = 0;
    qsizetype m_outStride = 0;
    std::unique_ptr<char[]> m_raw;
    std::unique_ptr<char[]> m_out;

    std::mutex m_lock;
    std::condition_variable m_changed;
    // Changed under m_lock, read without it while a stage spins.
    std::atomic<bool> m_stopping = false;
    std::atomic<qint64> m_rawFilled = 0; // pieces read
    std::atomic<qint64> m_rawChecked = 0; // read pieces checked, where that is a stage of its own
    std::atomic<qint64> m_rawFreed = 0;  // read pieces massaged, their slots free again
    std::atomic<qint64> m_outFilled = 0; // pieces massaged
    std::atomic<qint64> m_outFreed = 0;  // massaged pieces written
    Piece m_rawPieces[kSlots];
    Piece m_outPieces[kSlots];
};

} // namespace

void streamCopy(const FilePath &source, const FilePath &destination, qint64 &handedOn, qsizetype pieceSize)
{
    // Opened in the whole-text path's order, so that the same failure is told first: a source that
    // cannot be opened leaves the destination untouched, not even checked.
    SourceFile in(source);
    StreamingMassage massage =
        withOutOfMemoryReported([&] { return StreamingMassage(pieceSize, StreamingMassage::Buffers::Caller); });
    Pipeline pipeline = withOutOfMemoryReported([&] { return Pipeline(in, massage); });
    DestinationWriter out(destination);
    dropCachedOldText(source, destination);
    // A pipe that holds a piece hands it over in one read, and its writer waits less on us
    // (1 GB through `cat |` to /dev/null: 1.3 s with the usual 64 KiB, 0.55 s with 1 MiB). Where
    // the system refuses (a pipe beyond the user's share, or no pipe at all) the pipe stays as it is.
    if (source.isStandardStream() && in.sizeHint() < 0)
        ::fcntl(STDIN_FILENO, F_SETPIPE_SZ, int(std::min<qsizetype>(pieceSize, std::numeric_limits<int>::max())));
    pipeline.run([&](QByteArrayView text, bool last) {
        // Counted before it goes: a write that fails may still have sent part of it.
        handedOn += text.size();
        if (last)
            out.commitWith(text);
        else
            out.write(text);
    });
}

} // namespace rq54
