// SPDX-License-Identifier: MIT
// The allocation-failure harness itself: every way the code under test allocates must be seen,
// fail as out-of-memory does, and leave the rest of the program allocating normally.
#include "allocfail.h"

#include <QByteArray>
#include <QTest>
#include <QThread>

#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

class TestAllocFail : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void failsEachWayOfAllocating_data();
    void failsEachWayOfAllocating();
    void countsAndStopsOnceThroughWhole();
    void everyAfterKeepsFailing();
    void otherThreadsAreLeftAlone();
    void ourCodeOnly_data();
    void ourCodeOnly();
};

namespace {

// Each way of allocating, run under a failure of its first allocation; returns whether it
// reported running out of memory the way its kind does.
using Attempt = bool (*)();

// Keeps the compiler from leaving out an allocation whose result nothing reads, as it may for new.
template <typename T> void escape(T *p) noexcept
{
    asm volatile("" : : "g"(p) : "memory");
}

bool viaMalloc()
{
    void *p = std::malloc(100);
    escape(p);
    std::free(p);
    return p == nullptr;
}

bool viaCalloc()
{
    void *p = std::calloc(10, 10);
    escape(p);
    std::free(p);
    return p == nullptr;
}

bool viaAlignedAlloc()
{
    void *p = std::aligned_alloc(64, 128);
    escape(p);
    std::free(p);
    return p == nullptr;
}

bool viaNew()
{
    try {
        auto p = std::make_unique<int>(1);
        escape(p.get());
        return false;
    } catch (const std::bad_alloc &) {
        return true;
    }
}

bool viaNothrowNew()
{
    std::unique_ptr<int[]> p(new (std::nothrow) int[10]);
    escape(p.get());
    return p == nullptr;
}

struct alignas(64) Wide
{
    char bytes[64];
};

bool viaAlignedNew()
{
    try {
        auto p = std::make_unique<Wide>();
        escape(p.get());
        return false;
    } catch (const std::bad_alloc &) {
        return true;
    }
}

bool viaVector()
{
    try {
        std::vector<long> v(1000);
        escape(v.data());
        return false;
    } catch (const std::bad_alloc &) {
        return true;
    }
}

bool viaByteArray()
{
    try {
        QByteArray a(1000, 'x');
        return false;
    } catch (const std::bad_alloc &) {
        return true;
    }
}

bool viaByteArrayAppend()
{
    QByteArray a(10, 'x');
    try {
        const allocfail::Failing failing(1);
        a.append(QByteArray(4000, 'y'));
        return false;
    } catch (const std::bad_alloc &) {
        return a == QByteArray(10, 'x');
    }
}

// Qt Test allocates this for itself (new[] in its own library), as Qt's GUI does for its caches.
bool viaAnotherLibrary()
{
    try {
        const std::unique_ptr<char[]> p(QTest::toHexRepresentation("ab", 2));
        escape(p.get());
        return false;
    } catch (const std::bad_alloc &) {
        return true;
    }
}

} // namespace

void TestAllocFail::failsEachWayOfAllocating_data()
{
    QTest::addColumn<Attempt>("attempt");
    QTest::addColumn<bool>("armsItself");
    QTest::newRow("malloc") << Attempt(viaMalloc) << false;
    QTest::newRow("calloc") << Attempt(viaCalloc) << false;
    QTest::newRow("aligned_alloc") << Attempt(viaAlignedAlloc) << false;
    QTest::newRow("operator new") << Attempt(viaNew) << false;
    QTest::newRow("nothrow new[]") << Attempt(viaNothrowNew) << false;
    QTest::newRow("over-aligned new") << Attempt(viaAlignedNew) << false;
    QTest::newRow("std::vector") << Attempt(viaVector) << false;
    QTest::newRow("QByteArray") << Attempt(viaByteArray) << false;
    QTest::newRow("QByteArray growing (realloc)") << Attempt(viaByteArrayAppend) << true;
}

void TestAllocFail::failsEachWayOfAllocating()
{
    QFETCH(Attempt, attempt);
    QFETCH(bool, armsItself);
    QVERIFY(allocfail::available());
    if (armsItself) {
        QVERIFY(attempt());
        return;
    }
    bool reported = false;
    bool failed = false;
    {
        const allocfail::Failing failing(1);
        reported = attempt();
        failed = failing.failed();
    }
    QVERIFY(failed);
    QVERIFY(reported);
    // Disarmed again: the same succeeds.
    QVERIFY(!attempt());
}

void TestAllocFail::countsAndStopsOnceThroughWhole()
{
    // Three allocations: the loop fails each in turn, then runs through once more whole.
    const auto three = [] {
        std::vector<int> a(1);
        std::string b(100, 'b');
        QByteArray c(100, 'c');
        return a.size() + b.size() + std::size_t(c.size());
    };
    {
        const allocfail::Counting counting;
        QCOMPARE(three(), std::size_t(201));
        QCOMPARE(counting.count(), std::uint64_t(3));
    }
    std::vector<std::uint64_t> failedRuns;
    allocfail::EachAllocation each;
    while (each.next()) {
        bool threw = false;
        try {
            const allocfail::Failing failing = each.failing();
            three();
        } catch (const std::bad_alloc &) {
            threw = true;
        }
        QCOMPARE(threw, each.failed());
        if (threw)
            failedRuns.push_back(each.index());
    }
    QCOMPARE(failedRuns, (std::vector<std::uint64_t>{1, 2, 3}));
    QCOMPARE(each.runs(), std::uint64_t(4));
    QVERIFY(!each.exhausted());
}

void TestAllocFail::everyAfterKeepsFailing()
{
    void *first = nullptr;
    void *second = nullptr;
    void *third = nullptr;
    {
        const allocfail::Failing failing(2, true);
        first = std::malloc(8);
        escape(first);
        second = std::malloc(8);
        escape(second);
        third = std::malloc(8);
        escape(third);
    }
    std::free(first);
    QVERIFY(first);
    QCOMPARE(second, nullptr);
    QCOMPARE(third, nullptr);
}

void TestAllocFail::otherThreadsAreLeftAlone()
{
    bool otherGotMemory = false;
    std::unique_ptr<QThread> thread(QThread::create([&otherGotMemory] {
        void *p = std::malloc(64);
        otherGotMemory = p != nullptr;
        std::free(p);
    }));
    const allocfail::Counting counting;
    {
        const allocfail::Failing failing(1000000, true);
        thread->start();
        QVERIFY(thread->wait(10000));
    }
    QVERIFY(otherGotMemory);
}

void TestAllocFail::ourCodeOnly_data()
{
    QTest::addColumn<Attempt>("attempt");
    QTest::addColumn<bool>("ours");
    QTest::newRow("malloc in our code") << Attempt(viaMalloc) << true;
    QTest::newRow("operator new in our code") << Attempt(viaNew) << true;
    // QtCore allocates inside QByteArray's constructor: the stack above it tells whose it is.
    QTest::newRow("QByteArray made by our code (through QtCore)") << Attempt(viaByteArray) << true;
    QTest::newRow("Qt Test's own allocation") << Attempt(viaAnotherLibrary) << false;
}

void TestAllocFail::ourCodeOnly()
{
    QFETCH(Attempt, attempt);
    QFETCH(bool, ours);
    allocfail::Options options;
    options.ourCodeOnly = true;
    const allocfail::Failing failing(1, options);
    QCOMPARE(attempt(), ours);
    QCOMPARE(failing.failed(), ours);
    if (!ours) {
        // Another library's allocation used up nothing: the next of ours is the first.
        QCOMPARE(viaMalloc(), true);
        QCOMPARE(failing.failed(), true);
    }
}

QTEST_GUILESS_MAIN(TestAllocFail)
#include "tst_allocfail.moc"
