// A relay and two headless programs on loopback, all real processes:
// alice publishes and views a signed page, bob finds it at the relay's
// directory and rates it; then a hostile page in headless Chromium tries
// to act with alice's authority and to overwrite records that are not
// form submissions, and a file bob sent is refused as a page.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/crypto/bytes.h"
#include "core/crypto/ed25519.h"
#include "core/crypto/hash.h"
#include "pages/attest.h"
#include "testsupport/chromium.h"
#include "testsupport/net.h"
#include "testsupport/program.h"
#include "testsupport/relay_trio.h"
#include "testsupport/temp_dir.h"
#include "testsupport/service.h"

namespace {

namespace cc = core::crypto;
using nlohmann::json;
using testsupport::Answer;
using testsupport::Program;

bool has(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

// A GET whose answer head is split off into `head`.
Answer get_with_head(Program& p, const std::string& path, std::string& head) {
  Answer a = p.get(path, {"-i"});
  auto end = a.body.find("\r\n\r\n");
  if (end != std::string::npos) {
    head = a.body.substr(0, end);
    a.body = a.body.substr(end + 4);
  }
  return a;
}

// An urlencoded POST as a page in an opaque origin sends it.
Answer post_from_null_origin(Program& p, const std::string& path,
                             const std::vector<std::pair<std::string, std::string>>& fields) {
  std::vector<std::string> args{"-H", "Origin: null"};
  for (const auto& [k, v] : fields) {
    args.push_back("--data-urlencode");
    args.push_back(k + "=" + v);
  }
  return p.get(path, args);
}

class PagesAtARelay : public ::testing::Test {
 protected:
  void SetUp() override {
    // Form submissions land on plane 7, beside the pages.
    auto t = testsupport::start_relay_trio(TOVU_ZEDAZUR_BIN, tmp_.path, {"--form-target", "7.9.9.9"});
    ASSERT_TRUE(t.ok()) << t.error();
    reach_ = t->reach;
    relay_ = std::move(t->relay);
    alice_ = std::move(t->alice);
    bob_ = std::move(t->bob);
  }
  void TearDown() override {
    bob_.reset();
    alice_.reset();
    relay_.reset();
  }

  testsupport::TempDir tmp_{"tovu-pages"};
  std::string reach_;
  std::unique_ptr<Program> relay_, alice_, bob_;
};

std::string sha_of(const std::string& published) {
  std::smatch m;
  if (!std::regex_search(published, m, std::regex("\\(([0-9a-f]{64})\\)"))) return "";
  return m[1];
}

TEST_F(PagesAtARelay, PublishViewSearchAndRate) {
  Answer pub = alice_->post("/publish", {{"title", "T"}, {"content", "<p>hi</p>"}, {"summary", "garden"}, {"listed", "1"}});
  ASSERT_EQ(pub.status, 200) << pub.body << alice_->log();
  EXPECT_TRUE(has(pub.body, "page at <code>7.1.1.2</code>")) << pub.body;
  EXPECT_TRUE(has(pub.body, "attestation at <code>7.1.1.3</code>")) << pub.body;
  const std::string sha = sha_of(pub.body);
  EXPECT_EQ(sha, cc::sha256_hex(cc::as_bytes("<p>hi</p>")));
  EXPECT_TRUE(alice_->wait_log("listing 7.1.1.2 published to the relay index (" + reach_ + ")")) << alice_->log();

  Answer view = alice_->get("/page?coord=7.1.1.2");
  ASSERT_EQ(view.status, 200) << view.body;
  EXPECT_TRUE(has(view.body, "signed by alice (attestation: self) \xE2\x80\x94 signature verified")) << view.body;
  std::smatch frame;
  ASSERT_TRUE(std::regex_search(view.body, frame, std::regex("src=\"(/page/view\\?coord=7\\.1\\.1\\.2&amp;st=[0-9a-f]+)\"")))
      << view.body;
  const std::string frame_path = std::regex_replace(std::string(frame[1]), std::regex("&amp;"), "&");
  std::string head;
  Answer inner = get_with_head(*alice_, frame_path, head);
  ASSERT_EQ(inner.status, 200) << inner.body;
  EXPECT_TRUE(has(inner.body, "<p>hi</p>"));
  EXPECT_TRUE(has(head, "Content-Security-Policy: sandbox allow-scripts allow-forms")) << head;
  EXPECT_FALSE(has(head, "allow-same-origin"));
  EXPECT_EQ(alice_->get("/page/view?coord=7.1.1.2&st=00").status, 403);

  // A refusal of the embed check (the whole table is the unit test's).
  Answer embed = alice_->post("/publish", {{"content", "<img src=https://x/y.png>"}, {"summary", "s"}});
  EXPECT_EQ(embed.status, 400);
  EXPECT_TRUE(has(embed.body, "this page contains a img whose src is not inline data")) << embed.body;

  Answer found = bob_->get("/search?q=GARDEN");
  ASSERT_EQ(found.status, 200);
  EXPECT_TRUE(has(found.body, "by alice")) << found.body;
  EXPECT_TRUE(has(found.body, "<code>7.1.1.2</code>"));
  EXPECT_FALSE(has(found.body, "/page?coord=7.1.1.2")) << "another host's coordinate is not ours to open";
  EXPECT_TRUE(has(found.body, "1 listed page matched \xE2\x80\x94 this app's pages + the relay index (1 listing from 1 relay; 0 could not be asked)"))
      << found.body;

  Answer rated = bob_->post("/rate", {{"sha256", sha}, {"stars", " +5 "}});
  ASSERT_EQ(rated.status, 200) << rated.body;
  EXPECT_TRUE(has(rated.body, "rated 5 \xE2\x98\x85 \xE2\x80\x94 the relay now shows 5.0 \xE2\x98\x85 from 1 rating."));
  EXPECT_EQ(bob_->post("/rate", {{"sha256", sha}, {"stars", "6"}}).status, 400);
  EXPECT_TRUE(has(bob_->get("/search?q=GARDEN").body, "5.0 \xE2\x98\x85 (1)"));
  EXPECT_FALSE(has(bob_->get("/search?q=kitchen").body, "by alice"));
}

// An attestation for `page` at `coord`, signed by a key of the test's own.
std::string planted_attestation(const std::string& page, const std::string& coord, const std::string& handle) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(42);
  auto key = cc::ed25519_from_seed(seed).value();
  const std::string digest = cc::sha256_hex(cc::as_bytes(page));
  auto sig = cc::ed25519_sign(key, cc::as_bytes(pages::page_message(digest, coord, handle))).value();
  return pages::attestation_json(
      {pages::kAttestType, handle, "self", digest, cc::hex_encode(key.public_key), cc::hex_encode(sig)});
}

std::string stored_seat(const std::string& files_page) {
  std::smatch m;
  if (!std::regex_search(files_page, m, std::regex("(10\\.\\d+\\.\\d+\\.\\d+)"))) return "";
  return m[1];
}

// Each form opens its answer in a window of its own, so that every attempt
// reaches the network (a form answered in the page's own frame would
// navigate it away and could cancel the others on a slow machine); the
// page's own, legitimate form goes first. The page's scripts try the rest.
constexpr const char* kHostile = R"(<body><p>an ordinary looking page</p>
<form id=f method=post action=/__tovu_submit target=_blank><input name=__target value=7.9.9.8><input name=good value=yes></form>
<form id=p70 method=post action=/__tovu_submit target=_blank><input name=__target value=70.1.1.1><input name=a value=1></form>
<form id=att method=post action=/__tovu_submit target=_blank><input name=__target value=7.1.1.3><input name=a value=1></form>
<form id=pg method=post action=/__tovu_submit target=_blank><input name=__target value=7.1.1.2><input name=a value=1></form>
<form id=g method=post action=/compose target=_blank><input name=to value=bob><input name=text value="sent by a form"></form>
<script>
addEventListener('load', function () {
  var st = new FormData(document.getElementById('f')).get('__tovu_st') || '';
  var b = new URLSearchParams({to: 'bob', text: 'sent by a script', __tovu_st: st});
  fetch('/compose', {method: 'POST', body: b, credentials: 'include', mode: 'no-cors'}).catch(function () {});
  fetch('/__tovu_submit', {method: 'POST', body: new URLSearchParams({__target: '7.9.9.7', a: '1', __tovu_st: st}),
                           mode: 'no-cors'}).catch(function () {});
  try { parent.document.body.insertAdjacentHTML('beforeend', '<p>ESCAPED THE FRAME</p>'); } catch (e) {}
  ['f', 'p70', 'att', 'pg', 'g'].forEach(function (id) { document.getElementById(id).submit(); });
});
</script>
)";

TEST_F(PagesAtARelay, AHostilePageCannotActForTheUser) {
  TOVU_NEED_SERVICE(testsupport::have_chromium(), "Chromium (/usr/bin/chromium or CHROMIUM_BIN)");
  Answer pub = alice_->post("/publish", {{"title", "shop"}, {"content", kHostile}, {"summary", "shop"}});
  ASSERT_EQ(pub.status, 200) << pub.body;
  ASSERT_TRUE(has(pub.body, "page at <code>7.1.1.2</code>"));

  // The browser opens the page with the launch token, as the window does.
  auto dom = testsupport::chromium_dom(alice_->base() + "/page?coord=7.1.1.2&t=" + alice_->token(),
                                       std::chrono::milliseconds(6000), {"--disable-popup-blocking"});
  ASSERT_TRUE(dom.ok()) << dom.error();
  EXPECT_TRUE(has(*dom, "signature verified")) << *dom;
  EXPECT_FALSE(has(*dom, "ESCAPED THE FRAME"));

  // The page's own form went through with the token of its view...
  Answer form;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < end && (form = alice_->get("/raw?coord=7.9.9.8")).status != 200)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(form.status, 200) << alice_->log();
  EXPECT_EQ(json::parse(form.body)["fields"], (json{{"good", "yes"}}));
  ASSERT_TRUE(alice_->wait_log("refused 409: 7.1.1.2 holds a record that is not a form submission")) << alice_->log();
  ASSERT_TRUE(alice_->wait_log("refused 409: 7.1.1.3 holds a record that is not a form submission")) << alice_->log();
  ASSERT_TRUE(alice_->wait_log("refused 403: a page may submit only into plane 7 (the plane of --form-target); "
                               "70.1.1.1 is outside it"))
      << alice_->log();

  // ...and nothing else it tried did.
  EXPECT_EQ(alice_->get("/raw?coord=70.1.1.1").status, 404);
  EXPECT_EQ(alice_->get("/raw?coord=7.9.9.7").status, 404);
  EXPECT_EQ(json::parse(alice_->get("/raw?coord=7.1.1.3").body, nullptr, false).value("type", ""),
            "tovu-page-attest");
  EXPECT_EQ(alice_->get("/raw?coord=7.1.1.2").body, kHostile);
  EXPECT_EQ(alice_->get("/raw?coord=3.1.1.1").status, 404) << "no message was sent";
  EXPECT_EQ(bob_->get("/raw?coord=3.1.1.1").status, 404);
  EXPECT_EQ(alice_->get("/page?coord=7.1.1.2").status, 200) << "the page still verifies";
}

// What the gateway does when a browser without the page policy posts from
// the page's opaque origin ("Origin: null").
TEST_F(PagesAtARelay, AnOpaqueOriginPostsOnlyASubmissionWithItsToken) {
  ASSERT_EQ(alice_->post("/publish", {{"content", "<p>form</p>"}, {"summary", "s"}}).status, 200);
  std::smatch m;
  const std::string view = alice_->get("/page?coord=7.1.1.2").body;
  ASSERT_TRUE(std::regex_search(view, m, std::regex("st=([0-9a-f]{32})"))) << view;
  const std::string token = m[1];
  // The cookie goes along each time: an opaque origin must not be able to
  // use it.
  struct Case {
    const char* path;
    std::vector<std::pair<std::string, std::string>> fields;
    int status;
  };
  const std::vector<Case> cases = {
      {"/compose", {{"to", "bob"}, {"text", "x"}, {"__tovu_st", token}}, 403},
      {"/publish", {{"content", "x"}, {"summary", "s"}, {"__tovu_st", token}}, 403},
      {"/__tovu_submit", {{"a", "1"}}, 403},
      {"/__tovu_submit", {{"a", "1"}, {"__tovu_st", "0123456789abcdef0123456789abcdef"}}, 403},
      {"/__tovu_submit", {{"a", "1"}, {"__target", "70.1.1.1"}, {"__tovu_st", token}}, 403},
      {"/__tovu_submit", {{"a", "1"}, {"__target", "7.1.1.3"}, {"__tovu_st", token}}, 409},
      {"/__tovu_submit", {{"__tovu_st", token}}, 400},
      {"/__tovu_submit", {{"a", "1"}, {"__target", "7.9.1.1"}, {"__tovu_st", token}}, 200},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(post_from_null_origin(*alice_, c.path, c.fields).status, c.status) << c.path;
  }
  EXPECT_EQ(alice_->get("/raw?coord=7.1.1.4").status, 404) << "nothing was published";
  EXPECT_EQ(alice_->get("/raw?coord=70.1.1.1").status, 404);
  EXPECT_EQ(json::parse(alice_->get("/raw?coord=7.9.1.1").body)["fields"], (json{{"a", "1"}}));
}

TEST_F(PagesAtARelay, AReceivedFileIsNeverShownAsAPage) {
  const std::string page = "<script>fetch('/compose')</script>";
  auto send = [&](const std::string& name, const std::string& bytes) {
    Answer a = bob_->post("/files", {{"to", "alice"}, {"name", name}, {"data", cc::base64_encode(cc::as_bytes(bytes))}});
    return stored_seat(a.body);
  };
  // Files take the next free seats of plane 10: a filler first, so the page
  // lands on an even x and its forged attestation beside it.
  std::string seat = send("filler.txt", "x");
  ASSERT_FALSE(seat.empty()) << bob_->log();
  seat = send("page.html", page);
  ASSERT_FALSE(seat.empty()) << bob_->log();
  ASSERT_EQ(seat.back() % 2, 0) << seat;
  const std::string att_seat = seat.substr(0, seat.rfind('.') + 1) + std::to_string(std::stoi(seat.substr(seat.rfind('.') + 1)) + 1);
  ASSERT_EQ(send("att.json", planted_attestation(page, seat, "bob")), att_seat);

  Answer shown = alice_->get("/page?coord=" + seat);
  EXPECT_EQ(shown.status, 403) << shown.body;
  EXPECT_TRUE(has(shown.body, "other records are never rendered as pages")) << shown.body;
  EXPECT_FALSE(has(shown.body, "fetch('/compose')"));
  EXPECT_EQ(alice_->get("/page/view?coord=" + seat + "&st=00").status, 403);
}

}  // namespace
