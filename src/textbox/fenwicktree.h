// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <vector>

namespace rq54 {

// Prefix sums over a sequence of widths that change one at a time: where the k-th item starts,
// and which item holds a given distance, each cost the logarithm of the count, and changing one
// width does not add the whole sequence up again.
class FenwickTree
{
public:
    FenwickTree() = default;

    // Builds the tree over values in linear time.
    void assign(const std::vector<double> &values);
    std::size_t size() const noexcept { return m_tree.empty() ? 0 : m_tree.size() - 1; }
    double total() const noexcept { return m_total; }

    // Items past the old size are 0; the sums of the items kept stay. Costs the logarithm of
    // the size for each item added, so a sequence that grows by a few does not build anew.
    void resize(std::size_t n);
    // Adds delta to item i (0-based).
    void add(std::size_t i, double delta);
    // The sum of the first k items; k may be size().
    double prefix(std::size_t k) const;
    // The item holding distance x: the last whose start is at or before x (0 for x below the
    // first item's end, the last item for x past the end). size() must not be 0.
    std::size_t find(double x) const;

private:
    std::vector<double> m_tree; // 1-based
    double m_total = 0;
};

} // namespace rq54
