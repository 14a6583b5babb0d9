// Loading and training the Bayes model kept at 70.0.0.5, through
// the spam module's store layer.
#pragma once

#include <span>

#include "atrest/atrest.h"
#include "core/result.h"
#include "sorvaline/spam/model.h"

namespace sorvaline::sync::detail {

spam::Model load_model(const atrest::AtRest& store);
core::Result<std::size_t> train_summed(atrest::AtRest& store, const spam::TrainSums& sums,
                                      std::span<const spam::TrainItem> items);

}  // namespace sorvaline::sync::detail
