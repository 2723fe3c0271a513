/*
 * Maps VARNELKIT_MAE_BACKEND to a backend: an unset variable reads as an empty string and so
 * selects Merged.
 */
#include "trees/mae_backend.hpp"

#include <cstdlib>
#include <string_view>

MaeBackend maeBackendFromEnvironment() {
  const char* value = std::getenv("VARNELKIT_MAE_BACKEND");
  const std::string_view backend = value != nullptr ? value : "";
  if (backend == "sort" || backend == "Sort") return MaeBackend::Sort;
  if (backend == "bst" || backend == "Bst") return MaeBackend::Bst;
  return MaeBackend::Merged;
}
