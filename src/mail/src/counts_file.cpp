// The counts index carried between runs in a side file.
#include "atrest/sidecar.h"
#include "mail/module.h"

namespace mail {

bool restore_counts(shell::App& app, State& st) {
  auto file = atrest::read_side_file(app.sidecar_key, shell::join_path(app.data_dir, kCountsFile));
  if (file.state != atrest::SideFileState::opened) return false;
  auto store = shell::lock_sound(app.store);
  return st.index.take_saved(*store, file.text);
}

core::Status save_counts(shell::App& app, State& st) {
  std::string text;
  {
    auto store = shell::lock_sound(app.store);
    // An index never built would cost a read of every message here, at
    // shutdown: the next start counts instead.
    if (!st.index.known()) return core::ok();
    // Damage is found afresh by the next start's count, never carried.
    if (st.index.holds_unreadable()) return core::ok();
    // The saved number must name writes that are on disk: a crash could
    // otherwise give it to other writes.
    auto flushed = store->flush();
    if (!flushed.ok()) return flushed.take_error();
    text = st.index.saved_text(*store);
  }
  return atrest::write_side_file(app.sidecar_key, shell::join_path(app.data_dir, kCountsFile), text);
}

}  // namespace mail
