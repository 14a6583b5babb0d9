/*
 * Both functions pass their arguments straight to the spam module, and training hands its count or
 * error back as it came.
 */
#include "spam_io.h"

#include "sorvaline/spam/store.h"

namespace sorvaline::sync::detail {

spam::Model load_model(const atrest::AtRest& store) { return spam::load(store); }
core::Result<std::size_t> train_summed(atrest::AtRest& store, const spam::TrainSums& sums,
                                      std::span<const spam::TrainItem> items) {
  return spam::train_summed(store, sums, items);
}

}  // namespace sorvaline::sync::detail
