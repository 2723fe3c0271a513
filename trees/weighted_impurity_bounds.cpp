#include "trees/weighted_impurity_bounds.hpp"

#include <algorithm>
#include <cmath>

namespace {

constexpr double kInverseE = 0.36787944117144233;  // where -p log2 p peaks

// -p log2 p, 0 at p = 0 (the processors skip empty classes).
double entropyTerm(double p) { return p > 0.0 ? -std::log2(p) * p : 0.0; }

// The entries of one list of the partition: center (+ the bin's) and the full radius.
struct Entry {
  double value;
  double radius;
};

Entry entryOf(const UncertainPartition& part, std::size_t o, std::size_t k) {
  const std::vector<double>& c = (*part.center)[o];
  const double center = k < c.size() ? c[k] : 0.0;
  const double r = k < c.size() ? (*part.radius)[o][k] : 0.0;
  double add = 0.0;
  if (part.bin != nullptr && k < (*part.bin)[o].size()) add = (*part.bin)[o][k];
  // Adding the bin's entry rounds by u of the sum: the 4u beyond the room cover it and the
  // rounding of this radius.
  const double room = (part.room + 4.0 * kUnitRoundoff) * (std::abs(center) + r + std::abs(add));
  return {part.withBin ? center + add : center, r + room};
}

std::size_t listLength(const UncertainPartition& part, std::size_t o) {
  std::size_t n = (*part.center)[o].size();
  if (part.withBin && part.bin != nullptr) n = std::max(n, (*part.bin)[o].size());
  return n;
}

ValueBounds weightOf(const UncertainPartition& part) {
  const double w = part.withBin ? part.weight + part.binWeight : part.weight;
  const double r = part.weightRadius + (part.room + 4.0 * kUnitRoundoff) *
                                           (part.weight + part.weightRadius + part.binWeight);
  return {roundedDown(w - r), roundedUp(w + r)};
}

// Entropy or Gini of every output summed, then times the weight. The bound's own arithmetic
// runs in plain rounding: each of its values lies within a few dozen units of roundoff of the
// magnitudes it is made of (shares at most 1, terms at most 1 per class), and the final
// widening covers that together with the processors' own rounding (class total, shares, log2
// within 2 ulps, the running sum).
ValueBounds classImpurity(LearningCriterion criterion, const UncertainPartition& part) {
  double impurityLow = 0.0;
  double impurityHigh = 0.0;
  double slack = 0.0;
  for (std::size_t o = 0; o < part.center->size(); ++o) {
    const std::size_t classes = listLength(part, o);
    if (classes == 0) continue;
    double totalLow = 0.0;
    double totalHigh = 0.0;
    for (std::size_t j = 0; j < classes; ++j) {
      const Entry e = entryOf(part, o, j);
      totalLow += std::max(0.0, e.value - e.radius);
      totalHigh += e.value + e.radius;
    }
    totalLow = roundedDown(totalLow * (1.0 - 2.0 * static_cast<double>(classes) * kUnitRoundoff));
    totalHigh = roundedUp(totalHigh * (1.0 + 2.0 * static_cast<double>(classes) * kUnitRoundoff));
    if (!(totalLow > 0.0) || !std::isfinite(totalHigh)) return {};
    double outLow = 0.0;
    double outHigh = 0.0;
    for (std::size_t j = 0; j < classes; ++j) {
      const Entry e = entryOf(part, o, j);
      const double low = std::max(0.0, e.value - e.radius) / totalHigh;
      const double high = std::min(1.0, (e.value + e.radius) / totalLow);
      if (criterion == Entropy) {
        const double a = entropyTerm(low);
        const double b = entropyTerm(high);
        outLow += std::min(a, b);
        outHigh += low <= kInverseE && kInverseE <= high ? entropyTerm(kInverseE) : std::max(a, b);
      } else {
        outLow += high * high;  // 1 - these below
        outHigh += low * low;
      }
    }
    if (criterion == Gini) {
      const double squaresHigh = outLow;
      outLow = 1.0 - squaresHigh;
      outHigh = 1.0 - outHigh;
    }
    impurityLow += outLow;
    impurityHigh += outHigh;
    slack += (8.0 * static_cast<double>(classes) + 32.0) * (1.0 + std::abs(outHigh));
  }
  slack = roundedUp(slack * kUnitRoundoff);
  impurityLow = roundedDown(impurityLow - slack);
  impurityHigh = roundedUp(impurityHigh + slack);
  // times the partition weight, then the product's own rounding
  const ValueBounds w = weightOf(part);
  const double wLow = std::max(0.0, w.lo);
  if (!std::isfinite(w.hi)) return {};
  const double candidates[] = {wLow * impurityLow, wLow * impurityHigh, w.hi * impurityLow,
                               w.hi * impurityHigh};
  ValueBounds out{candidates[0], candidates[0]};
  for (const double c : candidates) {
    out.lo = std::min(out.lo, c);
    out.hi = std::max(out.hi, c);
  }
  return {roundedDown(roundedDown(out.lo)), roundedUp(roundedUp(out.hi))};
}

// W * I = sum_o (b - a*a / W) in exact arithmetic. The processor's
// ((b - 2m a) + (m W) m) / W with m = a / W, the sum over outputs and the product with W stay
// within about 25 units of roundoff of |b| + a*a / W per output; the bound's own plain
// arithmetic (with its weight ends rounded outward) within a few more of the same magnitude.
ValueBounds squaredErrorImpurity(const UncertainPartition& part) {
  const ValueBounds w = weightOf(part);
  if (!(w.lo > 0.0) || !std::isfinite(w.hi)) return {};
  double low = 0.0;
  double high = 0.0;
  double magnitude = 0.0;
  for (std::size_t o = 0; o < part.center->size(); ++o) {
    if (listLength(part, o) < 2) continue;
    const Entry a = entryOf(part, o, 0);
    const Entry b = entryOf(part, o, 1);
    const double aLargest = std::abs(a.value) + a.radius;
    const double aSmallest = std::max(0.0, std::abs(a.value) - a.radius);
    const double quotientHigh = aLargest * aLargest / w.lo;
    low += (b.value - b.radius) - quotientHigh;
    high += (b.value + b.radius) - aSmallest * aSmallest / w.hi;
    magnitude += std::abs(b.value) + b.radius + quotientHigh;
  }
  const double slack = roundedUp(64.0 * kUnitRoundoff * magnitude);
  const ValueBounds out{roundedDown(low - slack), roundedUp(high + slack)};
  if (!std::isfinite(out.lo) || !std::isfinite(out.hi)) return {};
  return out;
}

}  // namespace

ValueBounds weightedImpurityBounds(LearningCriterion criterion, const UncertainPartition& part) {
  const ValueBounds out = criterion == SquaredError ? squaredErrorImpurity(part)
                                                    : classImpurity(criterion, part);
  if (!std::isfinite(out.lo) || !std::isfinite(out.hi)) return {};
  return out;
}

ValueBounds squaredErrorTermBounds(const UncertainSquaredErrorPartition& part) {
  const double w = part.withBin ? part.weight + part.binWeight : part.weight;
  const double wr = part.weightRadius + (part.room + 4.0 * kUnitRoundoff) *
                                            (part.weight + part.weightRadius + part.binWeight);
  const ValueBounds weight{roundedDown(w - wr), roundedUp(w + wr)};
  if (!(weight.lo > 0.0) || !std::isfinite(weight.hi)) return {};
  const double entryRoom = part.room + 4.0 * kUnitRoundoff;
  const double aValue = part.withBin ? part.a + part.binA : part.a;
  const double aRadius =
      part.aRadius + entryRoom * (std::abs(part.a) + part.aRadius + std::abs(part.binA));
  const double bValue = part.withBin ? part.b + part.binB : part.b;
  const double bRadius =
      part.bRadius + entryRoom * (std::abs(part.b) + part.bRadius + std::abs(part.binB));
  const double aLargest = std::abs(aValue) + aRadius;
  const double aSmallest = std::max(0.0, std::abs(aValue) - aRadius);
  const double quotientHigh = aLargest * aLargest / weight.lo;
  double low = 0.0;
  double high = 0.0;
  double magnitude = 0.0;
  low += (bValue - bRadius) - quotientHigh;
  high += (bValue + bRadius) - aSmallest * aSmallest / weight.hi;
  magnitude += std::abs(bValue) + bRadius + quotientHigh;
  const double slack = roundedUp(64.0 * kUnitRoundoff * magnitude);
  const ValueBounds out{roundedDown(low - slack), roundedUp(high + slack)};
  if (!std::isfinite(out.lo) || !std::isfinite(out.hi)) return {};
  return out;
}
