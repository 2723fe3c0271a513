#pragma once

#include <armadillo>
#include <limits>
#include <vector>

// Names for the states a bin-to-partition map passes through under single-bin moves, so that
// a search can cache what it computed for a state and recognise the state when it returns,
// without comparing maps. A name never denotes two different states; one state may get
// several names. Moves are reported as (bin, from, to), with K standing for "out".

// Never handed out: marks a cache entry that holds nothing.
inline constexpr arma::uword kUnusedVersion = std::numeric_limits<arma::uword>::max();

// Names the contents of every partition. Undoing the latest change of a partition (putting
// back the bin just taken out, or taking out the bin just put in) restores the name it had.
class PartitionVersions {
 public:
  void reset(arma::uword K);
  arma::uword operator[](arma::uword partition) const { return versions[partition]; }
  void changed(arma::uword partition, arma::uword bin, bool added);

 private:
  struct Change {
    bool valid = false;
    arma::uword bin = 0;
    bool added = false;
    arma::uword before = 0;  // the name the change replaced
  };
  std::vector<arma::uword> versions;
  std::vector<Change> latest;
  arma::uword next = 1;
};

// Names the whole map. Coordinate descent takes one bin out, tries it in each partition and
// puts it back or moves it: every map of that pattern keeps one name however often it is
// reached (the map with the bin out, and the map with the bin in each partition, its old one
// included). Any other change gets a new name.
class MapVersions {
 public:
  void reset();
  arma::uword version() const { return current; }
  void moved(arma::uword bin, arma::uword from, arma::uword to, arma::uword K);

 private:
  arma::uword current = 0;
  arma::uword next = 1;
  arma::uword hub = kUnusedVersion;  // the map with hubBin out
  arma::uword hubBin = 0;
  std::vector<arma::uword> spokes;   // the map with hubBin in each partition
  bool atSpoke = false;              // current is one of the spokes
};
