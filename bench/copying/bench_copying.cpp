// SPDX-License-Identifier: MIT
// The massaging pass alone, in bytes per second: each kernel (plain and vector) on the
// benchmark's text, the validation and line-break scans a load runs, the check and massage in one
// pass against the two passes it replaces (the streaming pass's), the whole pass of one line
// store into another as the action runs it, loading, and filling a store from a text in memory.

#include "benchtext.h"
#include "copying.h"
#include "kernels.h"

#include <benchmark/benchmark.h>

#include <QByteArray>

#include <vector>

namespace {

using rq54::kernels::Isa;

const std::string &text()
{
    static const std::string t = benchtext::make(32u << 20, 672000); // the large file's line lengths, a third of its size
    return t;
}

void massageKernel(benchmark::State &state, Isa isa)
{
    const std::string &in = text();
    std::vector<char> out(in.size() + rq54::kernels::kMassageSlack);
    for (auto _ : state)
        benchmark::DoNotOptimize(rq54::kernels::massage(in.data(), in.size(), out.data(), isa));
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(in.size()));
}

void validateKernel(benchmark::State &state, Isa isa)
{
    const std::string &in = text();
    for (auto _ : state)
        benchmark::DoNotOptimize(rq54::kernels::validUtf8Prefix(in.data(), in.size(), isa));
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(in.size()));
}

// The check and the massage in one pass, as the streaming pass runs them on each piece; on a piece
// of the streaming pass's size, so that the bytes stay in the caches as they do there.
void massageValidPrefixKernel(benchmark::State &state, Isa isa)
{
    const std::string in = text().substr(0, std::size_t(1) << 20);
    std::vector<char> out(in.size() + rq54::kernels::kMassageSlack);
    for (auto _ : state)
        benchmark::DoNotOptimize(rq54::kernels::massageValidPrefix(in.data(), in.size(), out.data(), isa));
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(in.size()));
}

// The two passes the fused one replaces, on the same piece.
void validateThenMassageKernel(benchmark::State &state, Isa isa)
{
    const std::string in = text().substr(0, std::size_t(1) << 20);
    std::vector<char> out(in.size() + rq54::kernels::kMassageSlack);
    for (auto _ : state) {
        const std::size_t valid = rq54::kernels::validUtf8Prefix(in.data(), in.size(), isa);
        benchmark::DoNotOptimize(rq54::kernels::massage(in.data(), valid, out.data(), isa));
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(in.size()));
}

void lineStartsKernel(benchmark::State &state, Isa isa)
{
    const std::string &in = text();
    std::vector<qint64> starts;
    for (auto _ : state) {
        starts.clear();
        starts.reserve(rq54::kernels::countLineBreaks(in.data(), 0, in.size(), isa) + 1);
        rq54::kernels::appendLineStarts(in.data(), 0, in.size(), starts, isa);
        benchmark::DoNotOptimize(starts.data());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(in.size()));
}

// The pass as the window and rq54-copy run it: a new destination buffer and line table each time.
// With readThrough, every byte of the result is then read once, as a box that shows all of it
// would: what the pass leaves to be written when read is paid there, so that this against an
// older build's pass alone is the whole cost of a text that is read through.
void massageLines(benchmark::State &state, bool readThrough)
{
    rq54::LineStore meSource;
    meSource.setFileBytes(QByteArray::fromStdString(text()));
    rq54::LineStore meDest;
    rq54::LineText sTmp, sTmp2;
    for (auto _ : state) {
        rq54::massageLines(meSource, meDest, sTmp, sTmp2);
        qint64 bytes = meDest.Count();
        if (readThrough)
            meDest.forEachPiece([&](QByteArrayView piece) { bytes += piece.size(); });
        benchmark::DoNotOptimize(bytes);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(meSource.bytes().size()));
}

// Loading: decoding a file's bytes and splitting them into lines.
void loadText(benchmark::State &state)
{
    const QByteArray raw = QByteArray::fromStdString(text());
    for (auto _ : state) {
        state.PauseTiming();
        QByteArray copy(raw.size() + 2, Qt::Uninitialized);
        copy.resize(raw.size());
        std::memcpy(copy.data(), raw.constData(), size_t(raw.size()));
        rq54::LineStore store;
        state.ResumeTiming();
        store.setFileBytes(std::move(copy));
        benchmark::DoNotOptimize(store.Count());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(raw.size()));
}

// Filling a store with a text that others hold too (so it is read where it lies, never written),
// as a box is filled from a text in memory: 2.1 million short ASCII lines, about 100 MB, the
// shape bench_textbox fills its box with.
void fillStore(benchmark::State &state)
{
    static const QByteArray text = [] {
        QByteArray t;
        t.reserve(101 * 1000 * 1000);
        const QByteArray words("the quick brown fox jumps over the lazy dog while dark bold text flows past ");
        for (qint64 i = 0; i < 2'100'000; ++i) {
            t += "line ";
            t += QByteArray::number(i);
            t += ": ";
            t += words.left(13 + int(i * 7919 % 40));
            t += "\r\n";
        }
        return t;
    }();
    for (auto _ : state) {
        rq54::LineStore store;
        store.setFileBytes(text);
        benchmark::DoNotOptimize(store.Count());
        state.PauseTiming();
        store.Clear();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
}

} // namespace

int main(int argc, char **argv)
{
    for (Isa isa : rq54::kernels::availableIsas()) {
        const std::string name = rq54::kernels::isaName(isa);
        benchmark::RegisterBenchmark(("massage/" + name).c_str(), massageKernel, isa)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("validateUtf8/" + name).c_str(), validateKernel, isa)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("lineStarts/" + name).c_str(), lineStartsKernel, isa)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("massageValidPrefix/" + name).c_str(), massageValidPrefixKernel, isa)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("validateThenMassage/" + name).c_str(), validateThenMassageKernel, isa)
            ->Unit(benchmark::kMicrosecond);
    }
    benchmark::RegisterBenchmark("massageLines", massageLines, false)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("massageLinesThenRead", massageLines, true)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("loadText", loadText)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("fillStore", fillStore)->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
