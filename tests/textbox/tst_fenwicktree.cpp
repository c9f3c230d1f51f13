// SPDX-License-Identifier: MIT
#include "fenwicktree.h"

#include <QTest>


using rq54::FenwickTree;

Q_DECLARE_METATYPE(std::vector<double>)

class TestFenwickTree : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void agreesWithPlainSums_data();
    void agreesWithPlainSums();
    void resizingKeepsTheSums();
};

void TestFenwickTree::agreesWithPlainSums_data()
{
    // Sizes around powers of two reach every shape of the tree's top step.
    QTest::addColumn<std::vector<double>>("widths");
    QTest::newRow("one") << std::vector<double>{5};
    QTest::newRow("two") << std::vector<double>{1, 2};
    QTest::newRow("three") << std::vector<double>{3, 0, 4};
    for (const size_t n : {7, 8, 9, 16, 17, 100}) {
        std::vector<double> w(n);
        for (size_t i = 0; i < n; ++i)
            w[i] = double((i * 7) % 5) + 0.5;
        QTest::addRow("%zu widths", n) << w;
    }
    QTest::newRow("zeros between") << std::vector<double>{2, 0, 0, 0, 3, 0, 1};
}

void TestFenwickTree::agreesWithPlainSums()
{
    QFETCH(std::vector<double>, widths);
    FenwickTree tree;
    tree.assign(widths);
    QCOMPARE(tree.size(), widths.size());
    // Every change once, then the same questions again: a change must reach every later sum.
    for (size_t round = 0; round <= widths.size(); ++round) {
        if (round > 0) {
            const size_t i = (round * 5) % widths.size();
            const double delta = round % 2 ? 2.25 : -widths[i] / 2;
            widths[i] += delta;
            tree.add(i, delta);
        }
        double sum = 0;
        for (size_t k = 0; k <= widths.size(); ++k) {
            QCOMPARE(tree.prefix(k), sum);
            if (k < widths.size())
                sum += widths[k];
        }
        QCOMPARE(tree.total(), sum);
        // find(x) is the last item whose start is at or before x (items of width 0 start where
        // the next one does): checked at, just before and inside every item.
        const auto naiveFind = [&](double x) {
            size_t found = 0;
            double at = 0;
            for (size_t k = 0; k < widths.size(); at += widths[k], ++k) {
                if (at <= x)
                    found = k;
            }
            return found;
        };
        double start = 0;
        for (size_t k = 0; k < widths.size(); start += widths[k], ++k) {
            for (const double x : {start, start - 0.25, start + widths[k] / 2})
                QCOMPARE(tree.find(x), naiveFind(x));
        }
        QCOMPARE(tree.find(-1), size_t(0));
        QCOMPARE(tree.find(sum * 2 + 1), widths.size() - 1);
    }
}

// Growing from sizes on either side of powers of two reaches nodes that sum items from before
// the old size and nodes that sum only new ones; shrinking must leave the kept sums whole.
void TestFenwickTree::resizingKeepsTheSums()
{
    for (const size_t from : {0, 1, 3, 4, 5, 8, 13}) {
        for (const size_t to : {0, 1, 2, 7, 8, 9, 16, 33}) {
            std::vector<double> widths(from);
            for (size_t i = 0; i < from; ++i)
                widths[i] = double(i % 3) + 0.5;
            FenwickTree tree;
            tree.assign(widths);
            tree.resize(to);
            widths.resize(to, 0.0);
            // A change after the resize must reach every later sum, new items included.
            if (to > 0) {
                widths[to / 2] += 4;
                tree.add(to / 2, 4);
            }
            QCOMPARE(tree.size(), to);
            double sum = 0;
            for (size_t k = 0; k <= to; ++k) {
                QCOMPARE(tree.prefix(k), sum);
                if (k < to)
                    sum += widths[k];
            }
            QCOMPARE(tree.total(), sum);
        }
    }
}

QTEST_APPLESS_MAIN(TestFenwickTree)
#include "tst_fenwicktree.moc"
