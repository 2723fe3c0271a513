#pragma once

#include <algorithm>
#include <compare>
#include <cstdint>
#include <utility>
#include <vector>

// Containers of open split candidates for the inner-tree growth loop.
namespace frontiers {

template <typename T>
class IFrontier {
 public:
  virtual ~IFrontier() = default;
  virtual T& top() = 0;
  virtual void pop() = 0;
  virtual void push(const T& candidate) = 0;
  virtual void push(T&& candidate) = 0;
  virtual std::uint64_t size() const = 0;
  virtual bool empty() const { return size() == 0; }
};

// Binary max-heap on gain under std::weak_order, so that +NaN > +inf > finite > -inf > -NaN
// and +0 and -0 are equivalent.
template <typename T>
class Heap : public IFrontier<T> {
 public:
  struct GainLess {
    bool operator()(const T& a, const T& b) const { return std::weak_order(a.gain, b.gain) < 0; }
  };

  T& top() override { return items.front(); }
  void pop() override {
    std::pop_heap(items.begin(), items.end(), less);
    items.pop_back();
  }
  void push(const T& candidate) override {
    items.push_back(candidate);
    std::push_heap(items.begin(), items.end(), less);
  }
  void push(T&& candidate) override {
    items.push_back(std::move(candidate));
    std::push_heap(items.begin(), items.end(), less);
  }
  std::uint64_t size() const override { return items.size(); }

 private:
  std::vector<T> items;
  GainLess less;
};

// Last in, first out: depth-first growth. A vector rather than a deque: the stack rises and
// falls by one or two candidates per split, and a vector keeps its storage through that.
template <typename T>
class Stack : public IFrontier<T> {
 public:
  T& top() override { return items.back(); }
  void pop() override { items.pop_back(); }
  void push(const T& candidate) override { items.push_back(candidate); }
  void push(T&& candidate) override { items.push_back(std::move(candidate)); }
  std::uint64_t size() const override { return items.size(); }

 private:
  std::vector<T> items;
};

}  // namespace frontiers
