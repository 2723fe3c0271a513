/*
 * Gives names to partition contents and to whole bin maps as moves arrive; next only grows, so a
 * new name never repeats, and undos reuse stored names.
 */
#include "trees/assignment_versions.hpp"

void PartitionVersions::reset(arma::uword K) {
  versions.assign(K, 0);
  latest.assign(K, {});
  next = 1;
}

void PartitionVersions::changed(arma::uword partition, arma::uword bin, bool added) {
  Change& c = latest[partition];
  // Example: version 4, adding bin 3 gives 5 with before 4; taking bin 3 out right after restores
  // 4.
  if (c.valid && c.bin == bin && c.added != added) {
    versions[partition] = c.before;
    c.valid = false;
    return;
  }
  c = Change{true, bin, added, versions[partition]};
  versions[partition] = next++;
}

void MapVersions::reset() {
  current = 0;
  next = 1;
  hub = kUnusedVersion;
  atSpoke = false;
}

void MapVersions::moved(arma::uword bin, arma::uword from, arma::uword to, arma::uword K) {
  if (to == K) {
    if (atSpoke && bin == hubBin) {  // back to the hub
      current = hub;
      atSpoke = false;
      return;
    }
    const arma::uword before = current;
    current = next++;
    hub = current;
    hubBin = bin;
    spokes.assign(K, kUnusedVersion);
    spokes[from] = before;
    atSpoke = false;
    return;
  }
  // Only the hub bin leaving the hub lands on a spoke; each spoke's name is made once and reused
  // on every later visit.
  if (!atSpoke && current == hub && bin == hubBin) {
    if (spokes[to] == kUnusedVersion) spokes[to] = next++;
    current = spokes[to];
    atSpoke = true;
    return;
  }
  current = next++;
  hub = kUnusedVersion;
  atSpoke = false;
}
