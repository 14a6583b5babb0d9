// Desktop services of the shell that work without a window: the desktop
// notification and the "already open" notice of a second start. The icon
// badge needs the window and arrives with it.
#pragma once

#include <string>

namespace shell {

// notify-send -a "TOVU Zedazur" -i mail-unread -t 6000 {title} {body},
// not waited for; a failure to start it is ignored.
void notify(const std::string& title, const std::string& body);

// The notice of a second copy on the same data directory: notify-send
// "TOVU Zedazur" "TOVU Zedazur is already open — use the window that is
// running", waited for (bounded), its outcome ignored.
void notify_already_open();

}  // namespace shell
