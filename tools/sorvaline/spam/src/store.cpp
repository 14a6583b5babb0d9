/*
 * Keeps the spam model as one JSON record in the store. Each training call loads the model, learns
 * in memory and saves the whole of it again. Loading reports no error and falls back to an empty
 * model, which is why save first asks whether the stored record may be rewritten. The two batch
 * calls skip the save when nothing new was learned.
 */
#include "sorvaline/spam/store.h"

#include <string>

#include "sorvaline/mail_plane.h"
#include "sorvaline/records.h"

namespace sorvaline::spam {

// The size is that of the encoded body, so the model has to be turned into JSON before its header
// can be made.
tovucoords::TovuHeader model_header(std::size_t body_bytes) {
  tovucoords::TovuHeader h;
  h.title = sync::kSpamModelDoc.title;
  h.doc_type = sync::kSpamModelDoc.kind;
  h.size_bytes = body_bytes;
  h.flags = 0;
  return h;
}

Model load(const atrest::AtRest& store) {
  const auto record = store.get_record(kModelAt);
  // An absent record and one that cannot be read look alike to the caller: both give an untrained
  // model.
  if (!record) return Model{};
  const auto& body = record->second;
  return model_from_json(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
}

core::Status save(atrest::AtRest& store, const Model& model) {
  // The model in hand may have been loaded from nothing because the stored
  // one could not be read; saving it would replace what was learned.
  if (auto st = docs::check_rewritable(store, kModelAt); !st) return st.context("save model");
  // Encoding comes before the put, so a model that cannot be encoded leaves the stored record as
  // it was.
  const auto body = model_to_json(model);
  if (!body.ok()) return body.take_error();
  const auto put = store.put_record(kModelAt, model_header(body->size()), atrest::view(*body));
  if (!put.ok()) return core::fail("save model: " + put.error().display());
  return core::ok();
}

core::Result<Model> train(atrest::AtRest& store, std::string_view text, std::string_view subject, bool spam) {
  Model model = load(store);
  learn(model, text, subject, spam);
  CORE_TRY(save(store, model));
  return model;
}

core::Status train_text(atrest::AtRest& store, std::string_view text, bool spam) {
  Model model = load(store);
  learn_text(model, text, spam);
  return save(store, model);
}

core::Result<std::size_t> train_many(atrest::AtRest& store, std::span<const TrainItem> items) {
  Model model = load(store);
  const std::size_t n = learn_many(model, items);
  // Zero means that no message was new, for instance because their keys had been seen; the record
  // is then not written.
  if (n == 0) return std::size_t{0};
  CORE_TRY(save(store, model));
  return n;
}

core::Result<std::size_t> train_summed(atrest::AtRest& store, const TrainSums& sums, std::span<const TrainItem> items) {
  Model model = load(store);
  const std::size_t n = learn_summed(model, sums) + learn_many(model, items);
  // The count covers both sources, so a batch that brings only sums or only items is still saved.
  if (n == 0) return std::size_t{0};
  CORE_TRY(save(store, model));
  return n;
}

}  // namespace sorvaline::spam
