// Desktop services of the shell that work without a window: the desktop
// notification and the "already open" notice of a second start. The icon
// badge needs the window and arrives with it.
#pragma once

#include <string>
#include <vector>

namespace shell {

// notify-send -a "TOVU Zedazur" -i mail-unread -t 6000 -- {title} {body},
// not waited for; a failure to start it is ignored. The title and body come
// from a page, so "--" keeps one that starts with "-" from being an option.
void notify(const std::string& title, const std::string& body);
std::vector<std::string> notify_command(const std::string& title, const std::string& body);

// The notice of a second copy on the same data directory: notify-send
// "TOVU Zedazur" "TOVU Zedazur is already open — use the window that is
// running", waited for (bounded), its outcome ignored.
void notify_already_open();

}  // namespace shell
