// Minimum-cost assignment by shortest augmenting paths with row and column potentials
// (the Hungarian method in its O(n^2 m) form): rows are added one at a time, each by a
// Dijkstra-like search over reduced costs that stay non-negative thanks to the
// potentials, then the path found is flipped.

#include "platform/sort/sort.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace platform::sort {

namespace {

// rows <= cols. a(i, j) for 1-based i, j. Returns the column of each row (0-based).
template <class Cost>
std::vector<int> assign_rows(std::size_t n, std::size_t m, Cost a) {
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> u(n + 1, 0.0), v(m + 1, 0.0);
  std::vector<std::size_t> p(m + 1, 0), way(m + 1, 0);  // p[j]: row holding column j (0: none)
  for (std::size_t i = 1; i <= n; ++i) {
    p[0] = i;
    std::size_t j0 = 0;
    std::vector<double> minv(m + 1, inf);
    std::vector<bool> used(m + 1, false);
    do {
      used[j0] = true;
      const std::size_t i0 = p[j0];
      double delta = inf;
      std::size_t j1 = 0;
      for (std::size_t j = 1; j <= m; ++j) {
        if (used[j]) continue;
        const double cur = a(i0, j) - u[i0] - v[j];
        if (cur < minv[j]) {
          minv[j] = cur;
          way[j] = j0;
        }
        if (minv[j] < delta) {
          delta = minv[j];
          j1 = j;
        }
      }
      for (std::size_t j = 0; j <= m; ++j) {
        if (used[j]) {
          u[p[j]] += delta;
          v[j] -= delta;
        } else {
          minv[j] -= delta;
        }
      }
      j0 = j1;
    } while (p[j0] != 0);
    do {  // flip the augmenting path
      const std::size_t j1 = way[j0];
      p[j0] = p[j1];
      j0 = j1;
    } while (j0 != 0);
  }
  std::vector<int> out(n, -1);
  for (std::size_t j = 1; j <= m; ++j)
    if (p[j] != 0) out[p[j] - 1] = static_cast<int>(j - 1);
  return out;
}

}  // namespace

std::vector<int> solve_assignment(const std::vector<double>& cost, std::size_t rows, std::size_t cols) {
  if (cost.size() != rows * cols) throw std::invalid_argument("cost matrix size does not match its shape");
  for (double c : cost)
    if (!std::isfinite(c)) throw std::invalid_argument("cost matrix holds a non-finite value");
  if (rows == 0 || cols == 0) return std::vector<int>(rows, -1);
  if (rows <= cols)
    return assign_rows(rows, cols, [&](std::size_t i, std::size_t j) { return cost[(i - 1) * cols + (j - 1)]; });
  // More rows than columns: assign the columns to rows, then invert.
  const auto by_col =
      assign_rows(cols, rows, [&](std::size_t j, std::size_t i) { return cost[(i - 1) * cols + (j - 1)]; });
  std::vector<int> out(rows, -1);
  for (std::size_t j = 0; j < cols; ++j)
    if (by_col[j] >= 0) out[static_cast<std::size_t>(by_col[j])] = static_cast<int>(j);
  return out;
}

}  // namespace platform::sort
