// The summary of the mail plane's match keys over a real sealed store: taken
// only when the store is as the saving run left it, and then exactly what a
// read of every record gives; any other writer, damage or doubt means a
// full read.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>

#include "atrest/sidecar.h"
#include "held_summary.h"
#include "sorvaline/mail_plane.h"
#include "testsupport/temp_dir.h"

namespace sv = sorvaline::sync;
namespace d = sorvaline::sync::detail;
using nlohmann::json;
using tovucoords::Czyx;

namespace {

Czyx seat(std::uint8_t z, std::uint32_t n) { return *sv::message_seat(z, n); }

atrest::Key key_of(std::uint8_t b) {
  atrest::Key k{};
  k.fill(b);
  return k;
}

class Summary : public ::testing::Test {
 public:
  void SetUp() override {
    tmp.emplace("summary");
    dir = tmp->path;
    reopen();
    fill();
  }
  void TearDown() override {
    store.reset();
    tmp.reset();
  }
  // A new open, as the next run of the program has it.
  void reopen(atrest::Key key = key_of(7)) {
    if (store) {
      ASSERT_TRUE(store->flush().ok());
    }
    store.reset();
    auto ds = tovustore::durable::DurableStore::open(dir + "/store.img", tovustore::durable::StoreMode::Engine);
    ASSERT_TRUE(ds.ok()) << ds.error().display();
    store.emplace(std::move(ds.value()), key);
  }
  void put(const Czyx& at, const std::string& body) {
    tovucoords::TovuHeader h;
    h.doc_type = "mail-msg";
    h.size_bytes = body.size();
    h.refresh_flags();
    ASSERT_TRUE(store->put_record(at, h, atrest::view(body)).ok());
  }
  static std::string server_msg(uint32_t uid, const std::string& folder, json flags = json::array()) {
    return json{{"uid", uid},         {"flags", flags},       {"src_host", "imap.example.org"},
                {"src_user", "alice"}, {"src_folder", folder}, {"src_uidvalidity", 77},
                {"src_account", "a1"}, {"text", "body"}}
        .dump();
  }
  // Every kind of record the scan tells apart: server messages, one of an
  // older engine (label and folder only), a local one, one without a uid,
  // one that is not JSON, and one sealed under another key.
  void fill() {
    put(seat(1, 0), server_msg(1, "INBOX", {"\\Seen"}));
    put(seat(1, 1), server_msg(2, "INBOX"));
    put(seat(1, 2), json{{"uid", 3}, {"src_account", "a1"}, {"src_folder", "INBOX"}}.dump());
    put(seat(2, 0), json{{"uid", 14}, {"subject", "imported"}}.dump());
    put(seat(2, 1), json{{"subject", "no uid"}, {"flags", {"\\Flagged"}}}.dump());
    put(seat(3, 0), "not json");
    put(sv::kFolderTableAt, "[]");
    // A body sealed under another key does not read (Corrupt).
    auto sealed = atrest::seal_with(key_of(9), atrest::kRecordLabel, atrest::view(server_msg(5, "INBOX")));
    ASSERT_TRUE(sealed.ok());
    ASSERT_TRUE(store->store().put_record(seat(3, 1), tovucoords::TovuHeader{}, *sealed).ok());
  }
  // What a run saves at its end, with nothing written during it.
  void save() {
    auto all = d::scan_mail_plane(*store);
    ASSERT_TRUE(store->flush().ok());
    d::save_summary(*store, store->store().last_seq(), std::nullopt, all, {}, std::nullopt, {}, [](const std::string&) {});
  }
  std::string summary_file() const { return dir + "/store.mailsync"; }
  std::uint64_t table_stamp() const {
    auto rec = store->store().read_record(sv::kFolderTableAt);
    return rec.ok() && rec.value() ? rec.value()->first.stamp : 0;
  }
  // A summary naming this store's number, as another program might leave.
  void forge(const std::vector<d::StoredMsg>& held, std::uint64_t table) {
    std::string text = d::summary_text(store->store().last_seq(), 0, table, "", held);
    ASSERT_TRUE(atrest::write_side_file(key_of(7), summary_file(), text).ok());
  }

  std::optional<testsupport::TempDir> tmp;
  std::string dir;
  std::optional<atrest::AtRest> store;
};

TEST_F(Summary, TakenWhenTheStoreIsAsTheRunLeftIt) {
  save();
  reopen();
  auto got = d::stored_from_summary(*store);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->reread, 0u);
  auto full = d::scan_mail_plane(*store);
  EXPECT_EQ(got->stored, full);
  // The case table above is all there: six kinds in seven records.
  ASSERT_EQ(full.size(), 7u);
  EXPECT_TRUE(full[0].src && full[2].old_src && !full[3].src && !full[4].uid && !full[5].readable &&
              !full[6].readable);

  // The forged ones refused below differ from this one only where named.
  forge(full, table_stamp());
  reopen();
  ASSERT_TRUE(d::stored_from_summary(*store));
  EXPECT_EQ(d::stored_from_summary(*store)->stored, full);
}

// Folder marks go with the summary: taken back as saved, kept by a run
// that wrote nothing, replaced by what a whole-account run read, dropped
// by a one-folder run that wrote; a mark out of shape refuses the summary.
TEST_F(Summary, FolderMarksTravelWithTheSummary) {
  const d::FolderMark inbox{"a1", "imap.example.org", "alice", "INBOX", 1, 50, 77, 4, 3, 12};
  const d::FolderMark sent{"a1", "imap.example.org", "alice", "Sent", 2, 100, 77, 9, 8, 90000000000ull};
  auto all = d::scan_mail_plane(*store);
  ASSERT_TRUE(store->flush().ok());
  auto nothing = [](const std::string&) {};
  d::save_summary(*store, store->store().last_seq(), std::nullopt, all, {}, std::vector{sent, inbox}, {}, nothing);
  reopen();
  auto got = d::stored_from_summary(*store);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->marks, (std::vector{inbox, sent}));

  struct Step {
    const char* what;
    bool write;  // a record written during the run
    std::optional<std::vector<d::FolderMark>> marks;
    std::vector<d::FolderMark> after;
  };
  const Step steps[] = {
      {"one folder, nothing written", false, std::nullopt, {inbox, sent}},
      {"whole account, nothing written, one folder not read", false, std::vector{inbox}, {inbox}},
      {"whole account, written", true, std::vector{sent}, {sent}},
      {"one folder, written", true, std::nullopt, {}},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.what);
    auto taken = d::stored_from_summary(*store);
    ASSERT_TRUE(taken);
    if (st.write) put(seat(4, 0), server_msg(9, "Sent"));
    ASSERT_TRUE(store->flush().ok());
    d::save_summary(*store, taken->seq, taken->seq, taken->stored, {}, st.marks, taken->marks, nothing);
    reopen();
    auto now = d::stored_from_summary(*store);
    ASSERT_TRUE(now);
    EXPECT_EQ(now->marks, st.after);
    if (st.write) {
      ASSERT_TRUE(store->delete_record(seat(4, 0)).ok());
      ASSERT_TRUE(store->flush().ok());
      d::save_summary(*store, now->seq, now->seq, now->stored, {}, std::vector{inbox, sent}, now->marks, nothing);
      reopen();
    }
  }

  for (const char* bad : {R"([["a1","h","u","INBOX",1,50,77,4,3]])", R"([["a1","h","u","INBOX",1,50,77,4,3,-1]])",
                          R"([["a1","h","u",7,1,50,77,4,3,1]])", R"([["a1","h","u","INBOX",1,50,4294967296,4,3,1]])",
                          R"({"INBOX":1})"}) {
    SCOPED_TRACE(bad);
    std::string text = d::summary_text(store->store().last_seq(), 0, table_stamp(), "", all, {inbox});
    auto at = text.find("\"marks\":");
    ASSERT_NE(at, std::string::npos);
    auto end = text.find("]]", at);
    text.replace(at + 8, end + 2 - (at + 8), bad);
    ASSERT_TRUE(atrest::write_side_file(key_of(7), summary_file(), text).ok());
    reopen();
    EXPECT_FALSE(d::stored_from_summary(*store));
  }
}

// Each change by another writer after the saving run, or damage to the
// file: the next open does not take the summary, and the full read then
// gives what the store holds.
TEST_F(Summary, RefusedAfterAnotherWriterOrDamage) {
  struct Case {
    const char* what;
    std::function<void(Summary&)> change;
  };
  const Case cases[] = {
      {"flags changed by another program", [](Summary& t) {
         t.reopen();
         t.put(seat(1, 1), server_msg(2, "INBOX", {"\\Seen"}));
       }},
      {"record deleted by another program", [](Summary& t) {
         t.reopen();
         ASSERT_TRUE(t.store->delete_record(seat(1, 0)).ok());
       }},
      {"a write elsewhere in the store", [](Summary& t) {
         t.reopen();
         t.put(sv::kFolderTableAt, "[{}]");
       }},
      {"file cut short", [](Summary& t) {
         std::string body;
         {
           std::ifstream in(t.summary_file(), std::ios::binary);
           body.assign(std::istreambuf_iterator<char>(in), {});
         }
         std::ofstream(t.summary_file(), std::ios::binary | std::ios::trunc) << body.substr(0, body.size() / 2);
       }},
      {"a byte flipped", [](Summary& t) {
         std::fstream f(t.summary_file(), std::ios::binary | std::ios::in | std::ios::out);
         f.seekp(40);
         f.put('\x5a');
       }},
      {"sealed under another key", [](Summary& t) {
         auto f = atrest::read_side_file(key_of(7), t.summary_file());
         ASSERT_EQ(f.state, atrest::SideFileState::opened);
         ASSERT_TRUE(atrest::write_side_file(key_of(8), t.summary_file(), f.text).ok());
       }},
      {"names the right number but a record the store lacks", [](Summary& t) {
         auto held = d::scan_mail_plane(*t.store);
         held.push_back(d::StoredMsg{seat(9, 0), true, 4, {}, nullptr, nullptr});
         t.forge(held, t.table_stamp());
       }},
      {"names the right number but misses a record", [](Summary& t) {
         auto held = d::scan_mail_plane(*t.store);
         held.pop_back();
         t.forge(held, t.table_stamp());
       }},
      {"right number and records, another folder table write", [](Summary& t) {
         t.forge(d::scan_mail_plane(*t.store), t.table_stamp() + 1);
       }},
      {"not the summary's form", [](Summary& t) {
         ASSERT_TRUE(atrest::write_side_file(key_of(7), t.summary_file(), R"({"v":1,"seq":"x"})").ok());
       }},
      {"no file", [](Summary& t) { std::remove(t.summary_file().c_str()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    save();
    c.change(*this);
    reopen();
    EXPECT_FALSE(d::stored_from_summary(*store));
  }
}

// Within one open (the desktop program syncs again and again): writes
// after the summary are read again, deleted records dropped, and the
// result is the full read's.
TEST_F(Summary, CatchesUpWithinOneOpen) {
  save();
  put(seat(1, 1), server_msg(2, "INBOX", {"\\Answered"}));
  put(seat(4, 0), server_msg(9, "Work"));
  ASSERT_TRUE(store->delete_record(seat(1, 0)).ok());
  auto got = d::stored_from_summary(*store);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->reread, 2u);
  EXPECT_EQ(got->stored, d::scan_mail_plane(*store));

  // A later open takes it only once the run that saved it was the last
  // writer.
  reopen();
  EXPECT_FALSE(d::stored_from_summary(*store));
}

// What a run wrote is summarised without opening it again: the form it
// gives equals what reading the record back gives, texts the JSON writer
// repairs included; the saved summary equals the full read.
TEST_F(Summary, WrittenRecordsAreSummarisedAsTheyReadBack) {
  struct Case {
    const char* what;
    uint32_t uid;
    std::vector<std::string> flags;
    sv::SourceFolder src;
  };
  const Case cases[] = {
      {"plain", 12, {"\\Seen", "$Label1"}, {"imap.example.org", "alice", "INBOX", 77}},
      {"uid 0, no UIDVALIDITY", 0, {}, {"imap.example.org", "alice", "Archive/2024", std::nullopt}},
      {"invalid UTF-8 in folder, user and flag", 3, {"\\Seen", "bad\xff"}, {"imap.example.org", "b\xc3ob", "F\xe9te", 1}},
  };
  const std::uint64_t since = store->store().last_seq();
  auto before = d::scan_mail_plane(*store);
  d::KnownForms known;
  uint8_t x = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    d::Prepped p;
    p.uid = c.uid;
    p.flags = c.flags;
    p.src = c.src;
    p.translated = sorvaline::translator::translate("Subject: hi\r\n\r\nhello\r\n");
    Czyx at = seat(5, x++);
    put(at, d::record_body(p, "a1"));
    auto form = d::stored_form(p, at, "a1");
    EXPECT_EQ(form, d::read_stored(*store, at));
    known.emplace(at.key(), form);
  }
  ASSERT_TRUE(store->flush().ok());
  d::save_summary(*store, since, std::nullopt, before, known, std::nullopt, {}, [](const std::string&) {});
  reopen();
  auto got = d::stored_from_summary(*store);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->stored, d::scan_mail_plane(*store));
}

}  // namespace
