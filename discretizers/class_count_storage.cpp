/*
 * Refuses a class layout before anything is allocated. totalClassCount sums the per-output counts,
 * and checkClassStorage multiplies that sum by the layout's copies and entry bytes, checking each
 * step for wrap. It then compares the bytes with a memory size, by default the physical memory
 * that physicalMemoryBytes reads through sysconf. Each refusal throws a ClassCountStorageError
 * whose message begins with the caller and names the layout's purpose. checkClassWeightStorage
 * applies the fixed layout of three doubles per class.
 */
#include "discretizers/class_count_storage.hpp"

#include <unistd.h>

#include <limits>
#include <utility>

namespace {

constexpr std::uint64_t kMaxBytes = std::numeric_limits<std::uint64_t>::max();

// a * b, or nothing when the product does not fit in 64 bits.
std::optional<std::uint64_t> product(std::uint64_t a, std::uint64_t b) {
  // The division test detects the wrap without computing it: with a = 2^32, kMaxBytes / a is 2^32
  // - 1, so b = 2^32 is refused. A zero a skips the test and yields 0.
  if (a != 0 && b > kMaxBytes / a) return std::nullopt;
  return a * b;
}

// A byte count in the largest binary unit that keeps it at 1 or more; whole units, rounded
// up for what is needed and down for what there is, so the two never print as equal.
std::string byteCount(std::uint64_t bytes, bool roundUp) {
  static const char* const kUnits[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  std::size_t unit = 0;
  std::uint64_t scale = 1;
  // The loop only grows scale while bytes is at least 1024 times it, so scale cannot overflow, and
  // it stops at EiB. For example, 1536 bytes moves once to scale 1024 (KiB) and stops there,
  // because 1536 / 1024 is 1.
  while (unit + 1 < std::size(kUnits) && bytes / scale >= 1024) {
    scale *= 1024;
    ++unit;
  }
  std::uint64_t whole = bytes / scale;
  // Continuing the example, 1536 bytes prints as 2 KiB when rounded up and as 1 KiB when rounded
  // down.
  if (roundUp && bytes % scale != 0) ++whole;
  return std::to_string(whole) + " " + kUnits[unit];
}

// The layout's purpose as the message names it.
std::string purposeOf(const ClassStorageLayout& layout) {
  std::string text = layout.purpose;
  // Without copyNoun the purpose stands alone; with it, the count of copies is spliced in between
  // the purpose and the noun.
  if (layout.copyNoun != nullptr) {
    text += " " + std::to_string(layout.copies) + " " + layout.copyNoun;
  }
  return text;
}

}  // namespace

ClassCountStorageError::ClassCountStorageError(std::string message)
    : message(std::move(message)) {}

const char* ClassCountStorageError::what() const noexcept { return message.c_str(); }

std::optional<arma::uword> totalClassCount(const std::vector<arma::uword>& classesPerOutput) {
  arma::uword total = 0;
  for (const arma::uword count : classesPerOutput) {
    // The sum is checked before each addition, so total never wraps; an empty vector gives 0.
    if (count > std::numeric_limits<arma::uword>::max() - total) return std::nullopt;
    total += count;
  }
  return total;
}

std::uint64_t physicalMemoryBytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGESIZE);
  // A failing sysconf returns -1, which lands here; the largest value then leaves only the
  // representability checks in force.
  if (pages <= 0 || pageSize <= 0) return kMaxBytes;
  return product(static_cast<std::uint64_t>(pages), static_cast<std::uint64_t>(pageSize))
      .value_or(kMaxBytes);
}

void checkClassStorage(const std::vector<arma::uword>& classesPerOutput,
                       const ClassStorageLayout& layout, const std::string& caller,
                       std::uint64_t memoryBytes) {
  const std::optional<arma::uword> total = totalClassCount(classesPerOutput);
  if (!total) {
    throw ClassCountStorageError(caller + ": class counts summing to more than " +
                                 std::to_string(std::numeric_limits<arma::uword>::max()) +
                                 " need more memory for " + purposeOf(layout) +
                                 " than can be addressed");
  }
  // Copies times entry bytes are computed first, then multiplied by the total; a wrap at either
  // step leaves bytes empty. For class weights this is 3 * 8 = 24 bytes per class, so 1000 classes
  // need 24000 bytes.
  const std::optional<std::uint64_t> perClass = product(layout.copies, layout.entryBytes);
  const std::optional<std::uint64_t> bytes =
      perClass ? product(*total, *perClass) : std::nullopt;
  if (!bytes) {
    throw ClassCountStorageError(caller + ": " + std::to_string(*total) +
                                 " classes need more memory for " + purposeOf(layout) +
                                 " than can be addressed");
  }
  // Bytes equal to memoryBytes pass; only strictly more is refused.
  if (*bytes > memoryBytes) {
    throw ClassCountStorageError(caller + ": " + std::to_string(*total) + " classes need " +
                                 byteCount(*bytes, true) + " of " + purposeOf(layout) +
                                 ", more than this machine's " + byteCount(memoryBytes, false) +
                                 " of memory");
  }
}

void checkClassStorage(const std::vector<arma::uword>& classesPerOutput,
                       const ClassStorageLayout& layout, const std::string& caller) {
  checkClassStorage(classesPerOutput, layout, caller, physicalMemoryBytes());
}

void checkClassWeightStorage(const std::vector<arma::uword>& classesPerOutput,
                             const std::string& caller) {
  // Three copies of one double per class, matching the node and its two children that the header
  // describes.
  checkClassStorage(classesPerOutput, {3, sizeof(double), "class weights per split"}, caller);
}
