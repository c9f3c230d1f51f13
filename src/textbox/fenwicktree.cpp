// SPDX-License-Identifier: MIT
#include "fenwicktree.h"

#include <algorithm>

namespace rq54 {

namespace {
// Isolates the lowest set bit: 12 (binary 1100) gives 4, so node 12 sums the four items 9 to 12,
// counted from 1.
constexpr std::size_t lowBit(std::size_t i) { return i & (~i + 1); }
} // namespace

void FenwickTree::assign(const std::vector<double> &values)
{
    const std::size_t n = values.size();
    m_tree.assign(n + 1, 0.0);
    m_total = 0;
    for (std::size_t i = 1; i <= n; ++i) {
        m_total += values[i - 1];
        m_tree[i] += values[i - 1];
        // Node i is final here, as nodes feeding it have smaller indices; one push upward per node
        // keeps this linear.
        if (const std::size_t parent = i + lowBit(i); parent <= n)
            m_tree[parent] += m_tree[i];
    }
}

void FenwickTree::resize(std::size_t n)
{
    const std::size_t old = size();
    if (n < old) {
        // A node sums no item past its own index, so the nodes kept stay right.
        m_tree.resize(n + 1);
        m_total = prefix(n);
        return;
    }
    m_tree.resize(n + 1, 0.0);
    // Node i holds items (i - lowBit(i), i]; of those only the ones before old are not 0.
    for (std::size_t i = old + 1; i <= n; ++i) {
        const std::size_t first = i - lowBit(i);
        // Reads only nodes up to old, already final. Growing 3 to 4, node 4 gets prefix(3) -
        // prefix(0).
        m_tree[i] = first < old ? prefix(old) - prefix(first) : 0.0;
    }
}

void FenwickTree::add(std::size_t i, double delta)
{
    for (std::size_t j = i + 1; j < m_tree.size(); j += lowBit(j))
        m_tree[j] += delta;
    m_total += delta;
}

double FenwickTree::prefix(std::size_t k) const
{
    double sum = 0;
    // Clearing the lowest bit skips the items just summed: k = 7 reads nodes 7, 6, 4.
    for (std::size_t i = std::min(k, size()); i > 0; i &= i - 1)
        sum += m_tree[i];
    return sum;
}

std::size_t FenwickTree::find(double x) const
{
    const std::size_t n = size();
    std::size_t pos = 0;
    std::size_t step = 1;
    while (step * 2 <= n)
        step *= 2;
    for (; step > 0; step /= 2) {
        // Needs values that are not negative. Widths 2, 3, 4 with x = 5: node 2 (5) fits, node 3
        // (4) exceeds the remaining 0, giving item 2.
        if (pos + step <= n && m_tree[pos + step] <= x) {
            pos += step;
            x -= m_tree[pos];
        }
    }
    return std::min(pos, n - 1);
}

} // namespace rq54
