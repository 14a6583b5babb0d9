// What the reader page reads from the store, gathered under one short hold
// of the store lock before any HTML is written.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mail/messages.h"
#include "mail/reader.h"
#include "mail/records.h"

namespace mail {

struct PageData {
  std::vector<Account> accounts;
  std::vector<FolderRow> folders;
  // Why the folder table could not be read ("this folder table is damaged
  // (70.0.0.1): ..."); the page says it instead of showing no folders.
  std::optional<std::string> table_damage;
  FolderCounts counts;
  std::optional<std::uint8_t> current;  // the folder shown
  std::uint8_t archive = 0;             // plane of the local Archive, 0 when it could not be made
  // The current folder's list lines, newest first, shared with the
  // listing cache (read only).
  std::shared_ptr<const std::vector<ListedRow>> listed;
  std::optional<std::size_t> open;      // index into rows()
  MsgRow open_row;                      // the open message, read whole
  std::string open_ident;               // message_ident of the open message
  std::vector<std::string> accounts_without_folders;  // labels
  std::size_t drafts = 0;
  std::size_t contacts = 0;

  const std::vector<ListedRow>& rows() const;
};

PageData read_page_data(shell::App& app, const ReaderArgs& args);

// The reader pane of the open message (what stands between the reader
// section's tags); `images` as the user asked.
std::string render_pane(shell::App& app, const PageData& d, const MsgRow& m, const ReaderArgs& args,
                        bool& html_shown, bool& images_shown);

const FolderRow* row_of(const std::vector<FolderRow>& rows, std::uint8_t z);
bool has_seen_flag(const std::vector<std::string>& flags);

}  // namespace mail
