// The train step: the run's bans saved, training items from stored mail
// added when the model has seen nothing yet, and the model trained once.
#include "sorvaline/records.h"
#include "spam_io.h"
#include "steps.h"

namespace sorvaline::sync::detail {

// The training key of a message: its server folder and uid, so the same
// mail is trained once whatever account label the run had.
std::string train_key(bool junk, const SourceFolder& src, uint32_t uid) {
  std::string folder = src.folder;
  if (src.uidvalidity) folder += ";" + std::to_string(*src.uidvalidity);
  return spam::training_key(junk, src.user + "@" + src.host, folder, uid);
}

void train(atrest::AtRest& store, const RunContext& ctx, const Plan& plan, Filed& filed) {
  auto& items = filed.items;
  const auto& junk_plane = filed.junk;
  const auto& inbox_plane = filed.inbox;
  const auto& written = filed.written;
  // The run's model is the stored one as loaded, plus this run's bans:
  // nothing else writes the model before the saves below, so its seen list
  // is the stored list and the model need not be read again.
  if (filed.model.seen.empty()) {
    for (const auto& at : store.keys()) {
      if (!is_message_at(at) || at.y == 0) continue;
      if (written.count(at.key())) continue;  // counted with the run's own messages already
      bool junk = junk_plane && at.z == *junk_plane;
      bool good = !junk && inbox_plane && at.z == *inbox_plane;
      if (!junk && !good) continue;
      auto j = docs::read_json(store, at);
      if (!j || !j->is_object()) continue;
      namespace key = docs::msg_key;
      auto uid = j->find(key::kUid);
      if (uid == j->end() || !uid->is_number_integer() || uid->get<int64_t>() <= 0) continue;
      if (good) {
        auto sp = j->find(key::kSpam);
        if (sp != j->end() && !sp->is_null()) continue;
        bool strong = false;
        constexpr const char* kWeight = docs::finding_key::kWeight;
        if (auto sc = j->find(key::kScan); sc != j->end() && sc->is_array())
          for (const auto& f : *sc)
            if (f.is_object() && f.contains(kWeight) && f[kWeight].is_number() && f[kWeight].get<double>() >= 0.8)
              strong = true;
        if (strong) continue;
      }
      auto str = [&](const char* k) {
        auto it = j->find(k);
        return it != j->end() && it->is_string() ? it->get<std::string>() : std::string();
      };
      // The key names the server folder, so mail trained once is not
      // trained again under another account label.
      SourceFolder src;
      if (auto known = source_of(*j)) {
        src = *known;
      } else {
        const PlanRow* r = row_by_plane(plan, at.z);
        src = ctx.source_for(r ? *r : PlanRow{}, std::nullopt);
        if (auto f = str(kSrcFolderKey); !f.empty()) src.folder = f;
      }
      items.push_back(spam::TrainItem{train_key(junk, src, uid->get<uint32_t>()),
                                       str(key::kSubject) + "\n" + str(key::kText), junk});
    }
  }
  if (items.empty() && filed.training.keys.empty()) return;
  auto n = train_summed(store, filed.training, items);
  if (!n) {
    ctx.lines.push_back("spam training failed: " + n.error());
  } else if (n.value() > 0) {
    ctx.lines.push_back("trained the local spam model on " + std::to_string(n.value()) + " message(s)");
  }
}

}  // namespace sorvaline::sync::detail
