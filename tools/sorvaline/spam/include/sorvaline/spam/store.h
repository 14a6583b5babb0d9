// The model's record in the store: coordinate 70.0.0.5, header title
// "spam model", kind "mail-spam", size = body length, no write time, flags 0.
// A thin layer over the pure model (model.h): each call is one read, change
// and write of the whole record.
//
// No locking here: callers hold exclusive use of the store for the whole
// call (the desktop program's store lock, or the engine's own store), or one
// of two overlapping trainings would be lost. Writes are not flushed; the
// caller flushes as its own step requires.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "atrest/atrest.h"
#include "core/result.h"
#include "sorvaline/mail_plane.h"
#include "sorvaline/spam/model.h"

namespace sorvaline::spam {

inline constexpr tovucoords::Czyx kModelAt = sync::kSpamModelAt;

tovucoords::TovuHeader model_header(std::size_t body_bytes);

// The stored model; an absent or unreadable record gives the empty model.
Model load(const atrest::AtRest& store);

// Replaces the record, unless the stored one is there but cannot be read,
// opened or parsed (then it is left untouched: "save model: the document at
// ..."). Errors: "save model: <store error>", "encode model: ...".
core::Status save(atrest::AtRest& store, const Model& model);

// Load, learn (text once, subject twice), save; the updated model or the
// save's error.
core::Result<Model> train(atrest::AtRest& store, std::string_view text, std::string_view subject, bool spam);

// Load, learn the text once, save.
core::Status train_text(atrest::AtRest& store, std::string_view text, bool spam);

// Load, learn every item whose key was not trained before, save once; the
// number trained. Nothing is written when that number is 0.
core::Result<std::size_t> train_many(atrest::AtRest& store, std::span<const TrainItem> items);

// Load, learn the sums (their keys were checked against the stored model's
// seen list by whoever gathered them), then every item whose key is still
// unseen, save once; the number trained. Nothing is written when that
// number is 0.
core::Result<std::size_t> train_summed(atrest::AtRest& store, const TrainSums& sums, std::span<const TrainItem> items);

}  // namespace sorvaline::spam
