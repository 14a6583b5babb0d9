// The reader page's kept memory.
#include "core/util.h"
#include "mail/reader.h"

namespace mail {

// The head (style, script, folder menu) stays well under its allowance; a
// list line takes about 250 bytes, escaped text and all.
std::size_t page_bytes(std::size_t head, std::size_t lines) { return head + 16384 + lines * 320; }

std::string take_room(PageRoom& room) {
  std::lock_guard<std::mutex> g(room.mu);
  std::string out = std::move(room.kept);
  room.kept = std::string();
  out.clear();
  return out;
}

void give_back_room(PageRoom& room, std::string used) {
  std::lock_guard<std::mutex> g(room.mu);
  if (used.capacity() > room.kept.capacity()) room.kept = std::move(used);
}

void make_room(PageRoom& room, std::size_t bytes) {
  std::lock_guard<std::mutex> g(room.mu);
  if (room.kept.capacity() >= bytes) return;
  // The old room goes first: both at once would need fresh memory for both.
  room.kept = std::string();
  core::reserve_page(room.kept, bytes + bytes / 2);
  room.kept.resize(room.kept.capacity());
  // Written by the system as well: the page's send is the system's first
  // read of this memory, which would cost the first page sent from a new
  // room some times what a reload's send costs.
  (void)core::ready_for_sending(room.kept.data(), room.kept.size());
  room.kept.clear();
}

}  // namespace mail
