#pragma once

#include <armadillo>
#include <limits>
#include <vector>

class VarnelTree;

// The largest float at or below t (-inf when there is none). For every float x,
// x <= floatAtOrBelow(t) exactly when double(x) <= t, so a float compare can stand in for
// the router's compare of a widened value with a double threshold.
float floatAtOrBelow(double t);

// The threshold routers of a tree flattened for one prediction call over an X of a given row
// count: per node the X row it reads, the thresholds (as floats, see floatAtOrBelow) between
// runs of bins that lead to the same child, and the child of every run and of non-finite
// values. Samples walk it in groups, several walks interleaved, without allocation, virtual
// call or bounds check.
//
// It covers only the nodes whose routing step cannot fail on such an X and whose every child
// has a greater position, so a walk always ends: trained univariate and fallback routers
// reading existing rows, with sorted thresholds ending at +inf, every bin leading to an
// existing child. A walk stops at the first node it does not cover (a leaf, another router
// kind, a malformed node), where node routing takes over with its own errors. Built from the
// model as it stands, so a refit or a refinement never finds it stale; nothing in it changes
// after construction.
class RoutingTable {
 public:
  RoutingTable(const VarnelTree& model, arma::uword numRows);

  // Where a sample's walk stopped: a node position, and the steps taken from the root.
  struct Stop {
    arma::uword position;
    arma::uword steps;
  };

  // Walks the samples first .. first + count - 1 (columns of X, which must have the table's
  // row count) from the root; stops[i] receives the stop of sample first + i.
  void walk(const arma::Mat<float>& X, arma::uword first, arma::uword count,
            Stop* stops) const;

  // Whether a walk passes through the node at this position rather than stopping there.
  bool covers(arma::uword position) const;

 private:
  // Every node's cut list is padded to `width` cuts with +inf, so a step compares a fixed
  // number of cuts whatever the node; a node with more cuts than kMaxWidth searches them.
  static constexpr arma::uword kMaxWidth = 8;

  struct Node {
    arma::uword row = 0;            // X row the router reads
    arma::uword firstCut = 0;       // into cuts and next
    arma::uword numCuts = 0;        // its own cuts, before the padding
    arma::uword nonFiniteNext = 0;  // child position of NaN and +-inf
    bool routes = false;            // false: walks stop here (its cuts all lead back to it)
  };

  // The node's cuts and the child up to each cut (the last cut +inf), appended to cuts and
  // next; false, appending nothing, when the table cannot take the node's step.
  bool appendRoutedNode(const VarnelTree& model, arma::uword position, Node& node);
  // Lays the nodes out again with every cut list padded to `width`.
  void padCutLists();

  arma::uword numRows;
  arma::uword root;
  arma::uword width = 0;           // cuts compared per step
  std::vector<Node> nodes;         // by node position
  std::vector<float> cuts;         // per node its cuts in ascending order, then +inf
  std::vector<arma::uword> next;   // parallel to cuts: the child of the values up to each cut
};
