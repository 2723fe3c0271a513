#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <vector>

#include "trees/assignment_versions.hpp"

namespace {

using arma::uword;

// A map under single-bin moves, reporting every move to both namers.
struct NamedMap {
  NamedMap(uword bins, uword K) : map(bins, 0), K(K) {
    maps.reset();
    partitions.reset(K);
  }
  void remove(uword bin) {
    const uword from = map[bin];
    map[bin] = K;
    maps.moved(bin, from, K, K);
    partitions.changed(from, bin, false);
  }
  void assign(uword bin, uword to) {
    map[bin] = to;
    maps.moved(bin, K, to, K);
    partitions.changed(to, bin, true);
  }
  std::set<uword> contents(uword p) const {
    std::set<uword> out;
    for (uword b = 0; b < map.size(); ++b) {
      if (map[b] == p) out.insert(b);
    }
    return out;
  }
  std::vector<uword> map;
  uword K;
  MapVersions maps;
  PartitionVersions partitions;
};

}  // namespace

TEST(AssignmentVersions, DescentVisitsKeepTheirNames) {
  NamedMap m(5, 3);
  const uword start = m.maps.version();
  const std::vector<uword> startParts = {m.partitions[0], m.partitions[1], m.partitions[2]};
  // Visit bin 2: out, tried in 1 and 2, back to 0.
  m.remove(2);
  const uword out = m.maps.version();
  EXPECT_NE(out, start);
  m.assign(2, 1);
  const uword in1 = m.maps.version();
  m.remove(2);
  EXPECT_EQ(m.maps.version(), out);
  m.assign(2, 2);
  const uword in2 = m.maps.version();
  EXPECT_NE(in2, in1);
  m.remove(2);
  m.assign(2, 0);
  EXPECT_EQ(m.maps.version(), start);
  EXPECT_EQ(m.partitions[0], startParts[0]);
  EXPECT_EQ(m.partitions[1], startParts[1]);
  EXPECT_EQ(m.partitions[2], startParts[2]);
  // Visit bin 2 again and move it to 1: the map is the one tried before.
  m.remove(2);
  m.assign(2, 1);
  m.remove(2);
  m.assign(2, 1);
  const uword moved = m.maps.version();
  EXPECT_NE(moved, start);
  // The next visit, of another bin, starts from the moved map and names it anew when out.
  m.remove(4);
  EXPECT_NE(m.maps.version(), moved);
  m.assign(4, 0);
  EXPECT_EQ(m.maps.version(), moved);
}

TEST(AssignmentVersions, OnlyTheLatestChangeOfAPartitionIsUndone) {
  PartitionVersions v;
  v.reset(2);
  const uword start = v[0];
  v.changed(0, 3, false);  // bin 3 leaves
  v.changed(0, 4, true);   // bin 4 arrives: another content, not an undo
  EXPECT_NE(v[0], start);
  v.changed(0, 4, false);  // undoes the arrival only
  const uword without3 = v[0];
  EXPECT_NE(without3, start);
  v.changed(0, 3, true);  // an older change: the content is back, the name is new
  EXPECT_NE(v[0], without3);
  EXPECT_EQ(v[1], 0u);
}

// Random moves, mixed with descent-like visits: whenever a name comes back, the state it
// names must be the one it named before.
TEST(AssignmentVersions, ANameNeverDenotesTwoStates) {
  std::mt19937_64 gen(99);
  for (uword trial = 0; trial < 20; ++trial) {
    const uword bins = 3 + trial % 5;
    const uword K = 2 + trial % 3;
    NamedMap m(bins, K);
    std::map<uword, std::vector<uword>> mapNamed;
    std::vector<std::map<uword, std::set<uword>>> partNamed(K);
    uword reuses = 0;
    const auto check = [&] {
      auto [it, fresh] = mapNamed.emplace(m.maps.version(), m.map);
      if (!fresh) {
        ++reuses;
        ASSERT_EQ(it->second, m.map);
      }
      for (uword p = 0; p < K; ++p) {
        auto [pit, pfresh] = partNamed[p].emplace(m.partitions[p], m.contents(p));
        if (!pfresh) {
          ASSERT_EQ(pit->second, m.contents(p));
        }
      }
    };
    check();
    for (uword step = 0; step < 300; ++step) {
      const uword b = gen() % bins;
      if (m.map[b] == K) {
        m.assign(b, gen() % K);
      } else if (gen() % 3 == 0) {
        m.remove(b);  // left out for a while: later moves of other bins interleave
      } else {
        const uword home = m.map[b];
        m.remove(b);
        check();
        for (uword q = 0; q < K; ++q) {
          if (q == home) continue;
          m.assign(b, q);
          check();
          m.remove(b);
          check();
        }
        m.assign(b, gen() % 2 == 0 ? home : gen() % K);
      }
      check();
    }
    EXPECT_GT(reuses, 50u);
  }
}
