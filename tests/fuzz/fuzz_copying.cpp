// SPDX-License-Identifier: MIT
// Fuzzes the byte kernels and the pass built on them: every instruction set this CPU has must
// give what the plain reference gives, on any bytes, at any alignment, without reading or writing
// a byte outside its buffers (the address sanitizer sees each buffer's exact end); and the
// streaming path, in small pieces, must give the pass's bytes.

#include "copying.h"
#include "kernels.h"
#include "linestore.h"
#include "reference.h"
#include "sourceformat.h"
#include "streamcopy.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

using rq54::kernels::Isa;
namespace kernels = rq54::kernels;

namespace {

void check(bool ok, const char *what, Isa isa)
{
    if (!ok) {
        std::fprintf(stderr, "fuzz_copying: %s differs for %s\n", what, kernels::isaName(isa));
        std::abort();
    }
}

// A heap copy of the bytes that ends exactly where they do, starting `shift` bytes into its
// allocation so that the vector loops meet every alignment.
class Buffer
{
public:
    Buffer(const char *bytes, std::size_t n, std::size_t shift, std::size_t room = 0)
        : m_storage(std::make_unique<char[]>(shift + n + room)), m_data(m_storage.get() + shift)
    {
        if (n)
            std::memcpy(m_data, bytes, n);
    }
    char *data() const noexcept { return m_data; }

private:
    std::unique_ptr<char[]> m_storage;
    char *m_data;
};

void checkKernels(const char *in, std::size_t n, std::size_t shift, std::size_t from, std::size_t to)
{
    // The decoder leaves NUL alone (the text is cut at it first), the reference cuts: compare
    // without any.
    const QByteArray noNul = rq54::test::withoutNul(QByteArray(in, qsizetype(n)));
    qsizetype firstBad = 0;
    const QByteArray decoded = rq54::test::referenceDecode(noNul, &firstBad);

    std::vector<char> massaged(n + kernels::kMassageSlack);
    const std::size_t massagedLength = kernels::massage(in, n, massaged.data(), Isa::Scalar);
    std::vector<qint64> scalarStarts;
    kernels::appendLineStarts(in, from, to, scalarStarts, Isa::Scalar);

    for (const Isa isa : kernels::availableIsas()) {
        const Buffer text(noNul.constData(), n, shift);
        const std::size_t valid = kernels::validUtf8Prefix(text.data(), n, isa);
        check(valid <= std::size_t(firstBad) && (std::size_t(firstBad) < n || valid == n), "validUtf8Prefix", isa);
        check(std::memcmp(text.data(), decoded.constData(), valid) == 0, "validUtf8Prefix prefix", isa);
        const std::size_t length = kernels::decodeUtf8InPlace(text.data(), n, isa, valid);
        check(QByteArrayView(text.data(), qsizetype(length)) == decoded, "decodeUtf8InPlace", isa);

        const Buffer raw(in, n, shift);
        const Buffer out(nullptr, 0, shift, n + kernels::kMassageSlack);
        const std::size_t got = kernels::massage(raw.data(), n, out.data(), isa);
        check(got == massagedLength && std::memcmp(out.data(), massaged.data(), got) == 0, "massage", isa);

        // The fused check and massage: the validator's rules for its prefix, the plain massage of
        // exactly that prefix for its output.
        const Buffer fusedIn(noNul.constData(), n, shift);
        const Buffer fusedOut(nullptr, 0, shift, n + kernels::kMassageSlack);
        const kernels::MassagedPrefix prefix = kernels::massageValidPrefix(fusedIn.data(), n, fusedOut.data(), isa);
        check(prefix.valid <= std::size_t(firstBad) && (std::size_t(firstBad) < n || prefix.valid == n) &&
                  std::memcmp(fusedIn.data(), decoded.constData(), prefix.valid) == 0,
              "massageValidPrefix prefix", isa);
        std::vector<char> prefixMassaged(prefix.valid + kernels::kMassageSlack);
        const std::size_t prefixLength = kernels::massage(noNul.constData(), prefix.valid, prefixMassaged.data(), Isa::Scalar);
        check(prefix.written == prefixLength && std::memcmp(fusedOut.data(), prefixMassaged.data(), prefixLength) == 0,
              "massageValidPrefix text", isa);

        std::vector<qint64> starts;
        starts.reserve(kernels::countLineBreaks(raw.data(), from, to, isa));
        check(starts.capacity() >= scalarStarts.size(), "countLineBreaks", isa);
        kernels::appendLineStarts(raw.data(), from, to, starts, isa);
        check(starts == scalarStarts, "appendLineStarts", isa);
    }
}

// The whole pass on the bytes as a file: the source store holds the decoded text, the destination
// every source line massaged, each line ending in CR LF and holding none.
void checkPass(const char *in, std::size_t n)
{
    rq54::LineStore meSource;
    rq54::LineStore meDest;
    rq54::LineText sTmp;
    rq54::LineText sTmp2;
    meSource.setFileBytes(QByteArray(in, qsizetype(n)));
    QByteArray expected = rq54::test::referenceDecode(QByteArray(in, qsizetype(n)));
    if (!expected.isEmpty() && !expected.endsWith("\r\n"))
        expected += "\r\n";
    check(meSource.bytes() == expected, "loaded text", Isa::Scalar);

    rq54::massageLines(meSource, meDest, sTmp, sTmp2);
    const QByteArray massaged = rq54::test::referenceMassage(expected);
    check(meDest.bytes() == massaged, "massaged text", Isa::Scalar);
    qsizetype at = 0;
    for (qint64 i = 0; i < meDest.Count(); ++i) {
        const QByteArrayView line = meDest[i];
        check(line.data() == meDest.bytes().data() + at && !line.contains("\r\n"), "destination lines", Isa::Scalar);
        at += line.size() + 2;
    }
    check(at == massaged.size(), "destination line table", Isa::Scalar);
    if (meSource.Count() > 0) {
        check(sTmp.view() == meSource[meSource.Count() - 1], "sTmp", Isa::Scalar);
        check(sTmp2.view() == rq54::test::referenceMassage(sTmp.toByteArray()), "sTmp2", Isa::Scalar);
    }
}

// The streaming path on the same bytes, read in pieces of a few bytes: the bytes the pass gave.
void checkStream(const char *in, std::size_t n, qsizetype pieceSize)
{
    rq54::LineStore meSource;
    rq54::LineStore meDest;
    rq54::LineText sTmp;
    rq54::LineText sTmp2;
    meSource.setFileBytes(QByteArray(in, qsizetype(n)));
    rq54::massageLines(meSource, meDest, sTmp, sTmp2);

    rq54::StreamingMassage massage(pieceSize);
    QByteArray streamed;
    for (std::size_t at = 0; at < n && !massage.ended();) {
        const std::size_t piece = std::min(std::size_t(pieceSize), n - at);
        std::memcpy(massage.room(), in + at, piece);
        at += piece;
        streamed += massage.take(qsizetype(piece)).toByteArray();
    }
    streamed += massage.finish().toByteArray();
    check(streamed == meDest.bytes(), "streamed text", kernels::bestIsa());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 3)
        return 0;
    // The first bytes choose the alignment and the range of line breaks looked at.
    const std::size_t shift = data[0] % 64;
    const char *in = reinterpret_cast<const char *>(data + 3);
    const std::size_t n = size - 3;
    std::size_t from = n ? data[1] % (n + 1) : 0;
    std::size_t to = n ? n - data[2] % (n + 1) : 0;
    if (from > to)
        std::swap(from, to);
    checkKernels(in, n, shift, from, to);
    checkPass(in, n);
    checkStream(in, n, qsizetype(1 + data[1] % 64));
    return 0;
}
