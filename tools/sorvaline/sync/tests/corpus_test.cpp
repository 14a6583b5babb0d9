// Every record a sync stores is the record the message's own translation,
// findings and verdict make, built one message at a time: a varied corpus
// (plain, HTML, multipart with an attachment, encoded words, legacy
// charsets, bodies larger than one read and larger than the translator's
// cut, a sender filed into Junk) goes through the sync, and each stored
// body is compared whole with the one built directly from a plain FETCH
// of the same message.
#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

#include "../src/prepped.h"
#include "sorvaline/spam/judge.h"
#include "sorvaline/spam/scan.h"
#include "sync_fixture.h"
#include "tovustore/fault.h"

using namespace tovu_test;
using nlohmann::json;
namespace sv = sorvaline::sync;

namespace {

std::string lines_of(std::size_t bytes, const std::string& word) {
  std::string out;
  for (std::size_t i = 0; out.size() < bytes; ++i) out += word + " " + std::to_string(i) + " \xc3\xa9t\xc3\xa9\r\n";
  return out;
}

std::string mime(const std::string& from, const std::string& subject, const std::string& head_and_body) {
  return "From: " + from + "\r\nTo: someone@example.org\r\nCc: other@example.org\r\nSubject: " + subject +
         "\r\nDate: Tue, 15 Dec 2026 10:00:00 +0000\r\nMessage-ID: <" + std::to_string(std::hash<std::string>{}(subject)) +
         "@corpus>\r\nMIME-Version: 1.0\r\n" + head_and_body;
}

struct Mail {
  std::string folder, raw;
};

std::vector<Mail> corpus() {
  std::string att(3000, 'A');
  return {
      {"INBOX", mime("Ann <ann@example.org>", "plain", "Content-Type: text/plain; charset=utf-8\r\n\r\nhello there\r\n")},
      {"INBOX", mime("b@example.org", "html only",
                     "Content-Type: text/html; charset=utf-8\r\n\r\n<p>one &amp; two</p><div>three&nbsp;four</div>"
                     "<style>p{}</style><a href='https://example.org/x'>link</a>\r\n")},
      {"INBOX", mime("c@example.org", "alternative and attachment",
                     "Content-Type: multipart/mixed; boundary=BB\r\n\r\n--BB\r\n"
                     "Content-Type: multipart/alternative; boundary=AA\r\n\r\n--AA\r\n"
                     "Content-Type: text/plain; charset=utf-8\r\n\r\nplain part\r\n--AA\r\n"
                     "Content-Type: text/html; charset=utf-8\r\n\r\n<p>html part</p>\r\n--AA--\r\n--BB\r\n"
                     "Content-Type: application/pdf; name=\"r.pdf\"\r\nContent-Disposition: attachment; filename=\"r.pdf\"\r\n"
                     "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQK" + att + "\r\n--BB--\r\n")},
      {"INBOX", mime("=?utf-8?q?Gr=C3=BC=C3=9Fe?= <d@example.org>", "=?utf-8?b?R3LDvMOfZSBhdXMgQmVybGlu?=",
                     "List-Id: <weekly.lists.example.org>\r\nContent-Type: text/plain; charset=iso-8859-1\r\n"
                     "Content-Transfer-Encoding: quoted-printable\r\n\r\nGr=FC=DFe, caf=E9\r\n")},
      {"INBOX", mime("e@example.org", "large html", "Content-Type: text/html; charset=utf-8\r\n\r\n<p>" +
                                                        lines_of(300000, "<b>bold</b> word") + "</p>\r\n")},
      {"INBOX", mime("f@example.org", "beyond the cut",
                     "Content-Type: text/plain; charset=utf-8\r\n\r\n" + lines_of(700000, "line") + "\r\n")},
      {"INBOX", mime("spam@spammer.example", "blocked sender", "Content-Type: text/plain\r\n\r\nbuy now\r\n")},
      {"Archive", mime("g@example.org", "archived", "Content-Type: text/plain; charset=windows-1252\r\n\r\nquote \x93x\x94\r\n")},
      {"Archive", "not a mime message at all \xff\xfe\r\n"},
  };
}

// The record of one message as the sync builds it, one step after another.
json reference(sorvaline::imap::FetchData&& d, const std::string& folder, const sv::SpamSettings& settings,
               const json& stored) {
  sv::SourceFolder src{stored.value(sv::kSrcHostKey, ""), stored.value(sv::kSrcUserKey, ""), folder,
                       stored.contains(sv::kSrcUidValidityKey)
                           ? std::optional<uint32_t>(stored[sv::kSrcUidValidityKey].get<uint32_t>())
                           : std::nullopt};
  auto p = sv::detail::prep_message(std::move(d), 0, src);
  const auto& t = p.translated;
  p.findings = sorvaline::spam::scan(p.subject, p.from, t.headers, t.text, t.html, t.attachments,
                                     sorvaline::spam::facts_of(t.attachment_info));
  sorvaline::spam::Model empty;
  empty.min = settings.min;
  auto v = sorvaline::spam::judge(empty, sorvaline::spam::Message{p.from, p.subject, t.text, t.headers, p.findings},
                                  sorvaline::spam::SenderLists{settings.allowed, settings.blocked}, false);
  if (v && v->score >= settings.threshold) p.verdict = v;  // filed into Junk with its verdict
  const std::string body = sv::detail::record_body(p, "acct1");
  // Byte for byte the library's compact, key-sorted text of itself: the
  // stored form does not depend on how the body was written.
  const json parsed = json::parse(body);
  EXPECT_EQ(parsed.dump(-1, ' ', false, json::error_handler_t::replace), body);
  return parsed;
}

TEST_F(SyncTest, EveryStoredRecordIsTheOneItsMessageMakes) {
  sv::SpamSettings ss;
  ss.blocked = {"spammer.example"};
  ASSERT_TRUE(imap->create("Archive").ok());
  auto mails = corpus();
  for (const auto& m : mails) ASSERT_TRUE(imap->append(m.folder, "", m.raw).ok());

  // A small budget: a few messages per FETCH, and the preparer full while
  // large ones are read.
  for (std::size_t budget : {std::size_t{64} << 20, std::size_t{100000}}) {
    SCOPED_TRACE("budget " + std::to_string(budget));
    // A fresh store each time: no records, no model, no bans yet.
    for (const auto& at : store->keys()) ASSERT_TRUE(store->delete_record(at).ok());
    ASSERT_TRUE(sv::save_spam_settings(*store, ss).ok());
    sv::SyncRequest r;
    r.account = "acct1";
    r.server = settings();
    r.keep = 50;
    r.fetch_budget = budget;
    auto out = sv::sync_account(*store, r, nullptr);
    ASSERT_TRUE(out.ok()) << out.error();
    ASSERT_EQ(out->stored, mails.size()) << dump_lines(*out);

    std::size_t compared = 0;
    for (const auto& at : store->keys()) {
      if (at.c != 70 || at.z == 0) continue;
      auto rec = store->read_record(at);
      ASSERT_TRUE(rec);
      std::string where = sv::coord_str(at);
      json body = json::parse(atrest::to_string(rec->body), nullptr, false);
      ASSERT_TRUE(body.is_object()) << where;
      EXPECT_EQ(rec->header.title.value_or(""), body["subject"].get<std::string>()) << where;
      EXPECT_EQ(rec->header.size_bytes.value_or(0), rec->body.size()) << where;
      std::string from = body["src_folder"];
      ASSERT_TRUE(imap->select(from).ok());
      std::vector<sorvaline::imap::FetchData> got;
      ASSERT_TRUE(imap->fetch(std::to_string(body["uid"].get<uint32_t>()), "(UID ENVELOPE FLAGS BODY.PEEK[])", true,
                              [&](sorvaline::imap::FetchData&& d) { got.push_back(std::move(d)); })
                      .ok());
      ASSERT_EQ(got.size(), 1u) << where;
      EXPECT_EQ(body, reference(std::move(got[0]), from, ss, body)) << where;
      ++compared;
    }
    EXPECT_EQ(compared, mails.size());
    EXPECT_EQ(mail()["Junk"].size(), 1u);
  }
}

}  // namespace

namespace {

// A store write that fails on the filing thread ends the run with the
// coordinate where the records it held begin; the messages filed before
// them stay, none of the failed write's is stored, the folder table is
// not written, and no thread is left waiting. Filing writes its records in
// runs as they come, so where a run ends depends on timing: every write
// after the first fails, and the stored seats must be the first run whole
// (more messages than a run holds, so that one run cannot take them all).
TEST_F(SyncTest, AStoreWriteFailingWhileFilingEndsTheRun) {
  constexpr int kMessages = 40;
  for (int i = 0; i < kMessages; ++i) put("INBOX", "m" + std::to_string(i));
  std::atomic<int> writes = 0;
  tovustore::durable::set_fault_hook([&](tovustore::durable::FileOp op, const std::string&, std::size_t) {
    tovustore::durable::FaultAction a;
    if (op == tovustore::durable::FileOp::Write && ++writes >= 2) a.fail_errno = ENOSPC;
    return a;
  });
  auto r = sync();
  tovustore::durable::set_fault_hook(nullptr);
  ASSERT_FALSE(r.ok());
  std::vector<std::string> seats;
  for (const auto& at : store->keys())
    if (at.c == 70 && at.z != 0) seats.push_back(sv::coord_str(at).substr(5));
  ASSERT_FALSE(seats.empty());
  ASSERT_LT(seats.size(), std::size_t(kMessages));
  for (std::size_t i = 0; i < seats.size(); ++i) EXPECT_EQ(seats[i], "1." + std::to_string(i + 1));
  EXPECT_EQ(r.error().rfind("store write 70.", 0), 0u) << r.error();
  EXPECT_NE(r.error().find(".1." + std::to_string(seats.size() + 1) + " failed: "), std::string::npos) << r.error();
  EXPECT_FALSE(store->get_record(sv::kFolderTableAt).has_value());
}

}  // namespace
