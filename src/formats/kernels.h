// SPDX-License-Identifier: MIT
#pragma once

// The byte loops that decide the speed on large files: massaging, UTF-8 validation and finding
// line breaks. Each has a plain version and vector versions; the best one this CPU runs is chosen
// once at run time, and every version gives the same result (the tests compare them).

#include <QtGlobal>

#include <array>
#include <cstddef>
#include <vector>

namespace rq54::kernels {

enum class Isa { Scalar, Sse2, Ssse3, Avx2, Avx512 };

const char *isaName(Isa isa) noexcept;
// The instruction sets this CPU and system can run, Scalar first, best last.
const std::vector<Isa> &availableIsas();
// The best of availableIsas(), found once. RQ54_KERNELS=scalar (or sse2, ssse3, avx2, avx512) in the
// environment caps it and availableIsas() at that set, so that the paths of an older CPU can be run
// on a newer one; a name this CPU cannot run, or none known, leaves the choice as it is.
Isa bestIsa() noexcept;

// The vector versions store whole blocks, so the output of massage() needs this much room past
// the input's length.
inline constexpr std::size_t kMassageSlack = 32;

// Copies in[0, n) to out with every 'a' dropped and every 'n' turned into 'X', every other byte
// as it is; returns the number of bytes written. out has room for n + kMassageSlack bytes and does
// not overlap in.
std::size_t massage(const char *in, std::size_t n, char *out, Isa isa = bestIsa()) noexcept;

// Returns n when in[0, n) is well-formed UTF-8 (NUL counts as well-formed here). Otherwise returns
// an offset at or before the first malformed sequence at which a character starts and before
// which everything is well-formed, so that a decoder may take over there.
std::size_t validUtf8Prefix(const char *in, std::size_t n, Isa isa = bestIsa()) noexcept;

// validUtf8Prefix() and massage() of that prefix in one pass over the bytes: valid is an offset
// as validUtf8Prefix() gives it (n when in[0, n) is well-formed), and out holds massage() of
// in[0, valid), written bytes. out as for massage().
struct MassagedPrefix
{
    std::size_t valid;
    std::size_t written;
};
MassagedPrefix massageValidPrefix(const char *in, std::size_t n, char *out, Isa isa = bestIsa()) noexcept;

// Decodes data[0, n) in place as the source format says: well-formed UTF-8 stays, each malformed
// sequence becomes one '?' (the rule is at malformedLength()). Returns the new length, never more
// than n. NUL is not special here. The caller may pass the result of validUtf8Prefix() as
// knownValid to save looking at those bytes again.
std::size_t decodeUtf8InPlace(char *data, std::size_t n, Isa isa = bestIsa(), std::size_t knownValid = 0) noexcept;

// The same for a text that comes in pieces. Unless this is the last piece, a sequence that starts
// within the last three bytes is left undecided, since the bytes still to come can change how it
// reads (a cut-short character may be completed, a run of continuation bytes go on); every
// sequence decided here reads as it does in the whole text, whose rules look at most four bytes
// ahead. The caller puts data[consumed, n) (at most three bytes) before the next piece.
struct DecodedPiece
{
    std::size_t written;  // decoded bytes now at data[0, written)
    std::size_t consumed; // raw bytes decided
};
DecodedPiece decodeUtf8Piece(char *data, std::size_t n, bool last, Isa isa = bestIsa(),
                             std::size_t knownValid = 0) noexcept;

// Where the first NUL of in[0, n) is (n: none), and whether every byte before it is ASCII: one
// pass that tells a loaded text's end and spares a text of ASCII the UTF-8 check and the count of
// its units (bench_copying fillStore).
struct NulAndAscii
{
    std::size_t nul;
    bool ascii;
};
NulAndAscii findNulAndAscii(const char *in, std::size_t n, Isa isa = bestIsa()) noexcept;

// The UTF-16 units of well-formed UTF-8 in[0, n): one per byte that starts a character, one more
// per four-byte character. Counts any bytes that way, so the caller must know them well-formed.
std::size_t wellFormedUtf16Units(const char *in, std::size_t n, Isa isa = bestIsa()) noexcept;

// Line breaks are CR LF pairs. Both functions look at the LFs at offsets [from, to) of data and
// count one whose preceding byte (data[from - 1] included) is a CR.
std::size_t countLineBreaks(const char *data, std::size_t from, std::size_t to, Isa isa = bestIsa()) noexcept;
// Appends the offset just after each such CR LF. With room reserved for countLineBreaks() more
// entries it never allocates, so it cannot throw.
void appendLineStarts(const char *data, std::size_t from, std::size_t to, std::vector<qint64> &starts,
                      Isa isa = bestIsa());

namespace detail {
// The vector versions, defined where the compiler supports them (kernels_x86.cpp). Each is only
// called when the CPU runs its instruction set.
std::size_t massageSse2(const char *in, std::size_t n, char *out) noexcept;
std::size_t massageSsse3(const char *in, std::size_t n, char *out) noexcept;
std::size_t massageAvx2(const char *in, std::size_t n, char *out) noexcept;
std::size_t massageAvx512(const char *in, std::size_t n, char *out) noexcept;
std::size_t validUtf8PrefixSsse3(const char *in, std::size_t n) noexcept;
std::size_t validUtf8PrefixAvx2(const char *in, std::size_t n) noexcept;
std::size_t validUtf8PrefixAvx512(const char *in, std::size_t n) noexcept;
MassagedPrefix massageValidPrefixAvx2(const char *in, std::size_t n, char *out) noexcept;
MassagedPrefix massageValidPrefixAvx512(const char *in, std::size_t n, char *out) noexcept;
std::size_t wellFormedUtf16UnitsAvx2(const char *in, std::size_t n) noexcept;
NulAndAscii findNulAndAsciiAvx2(const char *in, std::size_t n) noexcept;
std::size_t countLineBreaksSse2(const char *data, std::size_t from, std::size_t to) noexcept;
std::size_t countLineBreaksAvx2(const char *data, std::size_t from, std::size_t to) noexcept;
void appendLineStartsSse2(const char *data, std::size_t from, std::size_t to, std::vector<qint64> &starts);
void appendLineStartsAvx2(const char *data, std::size_t from, std::size_t to, std::vector<qint64> &starts);

// The plain versions, also the reference the tests hold the others to.
std::size_t massageScalar(const char *in, std::size_t n, char *out) noexcept;
std::size_t validUtf8PrefixScalar(const char *in, std::size_t n) noexcept;
// The length of the well-formed sequence at s (1 to 4), or 0 when it is malformed; avail >= 1.
std::size_t wellFormedLength(const unsigned char *s, std::size_t avail) noexcept;
// The length of the malformed sequence at s: its first byte plus the continuation bytes that
// directly follow, at most as many as that byte announces.
std::size_t malformedLength(const unsigned char *s, std::size_t avail) noexcept;
std::size_t wellFormedUtf16UnitsScalar(const char *in, std::size_t n) noexcept;
NulAndAscii findNulAndAsciiScalar(const char *in, std::size_t n) noexcept;
std::size_t countLineBreaksScalar(const char *data, std::size_t from, std::size_t to) noexcept;
void appendLineStartsScalar(const char *data, std::size_t from, std::size_t to, std::vector<qint64> &starts);

// For each mask of the 'a's among 8 bytes, the positions of the bytes that stay, in order. The
// rest of an entry is stored too and overwritten by what follows, so any index will do there.
struct CompactEntry
{
    unsigned char index[8];
};
constexpr std::array<CompactEntry, 256> makeCompactTable() noexcept
{
    std::array<CompactEntry, 256> table{};
    for (unsigned mask = 0; mask < 256; ++mask) {
        unsigned k = 0;
        for (unsigned i = 0; i < 8; ++i)
            if (!(mask & (1u << i)))
                table[mask].index[k++] = static_cast<unsigned char>(i);
        while (k < 8)
            table[mask].index[k++] = 0x80;
    }
    return table;
}
inline constexpr std::array<CompactEntry, 256> kCompactTable = makeCompactTable();
} // namespace detail

} // namespace rq54::kernels
