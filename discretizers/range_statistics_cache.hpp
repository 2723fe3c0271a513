#pragma once

#include <armadillo>
#include <vector>

// Statistics of position ranges [start, end] of one univariate training, `width` doubles per
// range, in flat arrays. Entries are never removed; writing a range again shadows its older
// entry. Lookups follow the entries of one start, newest first: the growth loop only ever asks
// for the newest range of a start (a node's left child shares its start, and a leaf is never
// split), so a lookup costs one step there.
class RangeStatisticsCache {
 public:
  static constexpr arma::uword kNone = static_cast<arma::uword>(-1);

  // starts: positions 0 .. starts-1 (more are accepted and grow the index).
  RangeStatisticsCache(arma::uword starts, arma::uword width)
      : statisticsWidth(width), newestAtStart(starts, kNone) {}

  arma::uword width() const { return statisticsWidth; }
  // Only before the first add.
  void setWidth(arma::uword width) { statisticsWidth = width; }

  // The entry of [start, end], or kNone when none was written.
  arma::uword find(arma::uword start, arma::uword end) const {
    if (start >= newestAtStart.size()) return kNone;
    for (arma::uword e = newestAtStart[start]; e != kNone; e = entries[e].previous) {
      if (entries[e].end == end) return e;
    }
    return kNone;
  }
  // The width values of an entry; valid until the next add.
  const double* valuesOf(arma::uword entry) const { return values.data() + entry * statisticsWidth; }

  // Storage for the width values of [start, end], zero-filled; valid until the next add.
  double* add(arma::uword start, arma::uword end) {
    if (start >= newestAtStart.size()) newestAtStart.resize(start + 1, kNone);
    const arma::uword e = entries.size();
    entries.push_back({end, newestAtStart[start]});
    newestAtStart[start] = e;
    values.resize(values.size() + statisticsWidth, 0.0);
    return values.data() + e * statisticsWidth;
  }

 private:
  struct Entry {
    arma::uword end;
    arma::uword previous;  // older entry of the same start, or kNone
  };

  arma::uword statisticsWidth;
  std::vector<arma::uword> newestAtStart;  // per start: its newest entry, or kNone
  std::vector<Entry> entries;
  std::vector<double> values;  // entries.size() * width
};
