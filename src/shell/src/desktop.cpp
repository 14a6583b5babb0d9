#include "shell/desktop.h"

#include <chrono>

#include "core/proc/proc.h"

namespace shell {

std::vector<std::string> notify_command(const std::string& title, const std::string& body) {
  return {"notify-send", "-a", "TOVU Zedazur", "-i", "mail-unread", "-t", "6000", "--", title, body};
}

void notify(const std::string& title, const std::string& body) {
  (void)core::proc::spawn_detached(notify_command(title, body));
}

void notify_already_open() {
  // Bounded so a hung notification daemon cannot keep the second copy alive.
  (void)core::proc::run({"notify-send", "TOVU Zedazur", "TOVU Zedazur is already open \xE2\x80\x94 use the window that is running"},
                        "", std::chrono::seconds(10));
}

}  // namespace shell
