/*
 * Builds the whole call page as one string: fixed blocks first, then the parts that depend on the
 * call state. render_call copies the ringing call and later the newest frame under the lock, and
 * does the escaping and encoding after releasing it. The scripts then keep the page current by
 * polling, finding elements by id, so the ids in the fixed blocks, in the ringing block and in the
 * scripts must change together.
 */
#include "calls/page.h"

#include "calls/module.h"

#include "core/crypto/bytes.h"
#include "core/util.h"
#include "gateway/frame.h"

namespace calls {
namespace {

using core::html_escape;

constexpr const char* kExplanation =
    "<p class=\"note\">When the person is online the call runs as sealed 20&nbsp;ms audio frames over the same "
    "channel as messages \xE2\x80\x94 nothing is ever written to disk or the store. When they are offline, the app "
    "leaves a text message instead. Audio goes through the device when one is present (pw-cat on PipeWire, falling "
    "back to the synthetic tone); video is two-way \xE2\x80\x94 the caller's frames are chunked down the call and a "
    "small frame of the far side comes back each round.</p>";

// The input names are the query keys that GET /call receives. Only the handle is required; a blank
// peer or pin is submitted as an empty value.
constexpr const char* kForm =
    "<form method=\"get\" action=\"/call\"><p>"
    "<input name=\"to\" aria-label=\"their handle\" placeholder=\"their handle\" required> "
    "<input name=\"peer\" aria-label=\"peer address (host:port) or relay path; blank uses your relay\" "
    "placeholder=\"peer host:port or relay path \xE2\x80\x94 blank uses --reach\" style=\"width:24rem;max-width:100%\"> "
    "<input name=\"pin\" aria-label=\"their key (hex); blank looks it up at the relay\" "
    "placeholder=\"their key (hex), or blank\" style=\"width:16rem;max-width:100%\"></p>"
    "<p><label>kind <select name=\"kind\"><option value=\"voice\">voice</option>"
    "<option value=\"video\">video (audio only)</option></select></label> "
    "<label>seconds <input name=\"secs\" value=\"3\" style=\"width:4rem\"></label> "
    "<button>call</button></p></form>";

constexpr const char* kHint =
    "<p class=\"hint\" style=\"color:var(--faint);font-size:.85rem\">Calls ring on the other side: nothing connects until "
    "the person there answers, and a decline is a decline.</p>";

// The image starts hidden, and the status poll shows it once a call runs or the log has lines. The
// poll empties and refills the list each time, so anything placed in it here would vanish.
constexpr const char* kLive =
    "<div id=\"live\"><p class=\"note\" id=\"callstat\">ready \xE2\x80\x94 press call to start</p>"
    "<ul id=\"calllog\" style=\"font-family:monospace;font-size:.8rem;color:var(--dim);padding-left:1rem\"></ul>"
    "<img id=\"callframe\" alt=\"video frame\" "
    "style=\"width:320px;image-rendering:pixelated;border:1px solid var(--line);border-radius:10px;display:none;max-width:100%\">"
    "</div>";

// The status poll (every 700 ms) and the incoming poll (every 2 s). Log
// lines go in as text nodes, never as HTML.
constexpr const char* kScripts =
    "<script>(function(){"
    "var st=document.getElementById('callstat'),log=document.getElementById('calllog'),"
    "img=document.getElementById('callframe');"
    "function poll(){fetch('/call/status').then(function(r){return r.json();}).then(function(j){"
    "st.textContent=j.running?'calling\xE2\x80\xA6':'call finished';"
    "while(log.firstChild)log.removeChild(log.firstChild);"
    "(j.log||[]).forEach(function(l){var li=document.createElement('li');li.textContent=l;log.appendChild(li);});"
    "if(j.running||(j.log&&j.log.length)){img.src='/call/frame?n='+Date.now();img.style.display='block';}"
    "}).catch(function(){});}"
    "setInterval(poll,700);"
    "setInterval(function(){fetch('/call/incoming').then(function(r){return r.json();}).then(function(j){"
    "var shown=document.getElementById('incoming');"
    "if(j.pending&&!shown)location.reload();"
    // A ring that ended without the user: say why and take its buttons away.
    "if(shown&&(!j.pending||j.call!==shown.getAttribute('data-call'))){"
    "shown.textContent=j.ended||'that call is no longer ringing';"
    "var f=document.getElementById('answerform');if(f)f.remove();}"
    "}).catch(function(){});},2000);"
    "})();</script>";

}  // namespace

// The note and the caller's texts go through html_escape because they are joined straight into the
// markup; the constant blocks are added as they are.
std::string render_call(shell::App& app, State& st, const std::optional<std::string>& note) {
  std::string p = gateway::groups_head(app, "call");
  p += "<div class=\"panel\"><h2>call</h2>";
  if (note) p += "<p class=\"note\">" + html_escape(*note) + "</p>";
  p += kExplanation;
  p += kForm;
  p += kHint;
  p += kLive;
  // Has to follow kLive: the script looks up its status, log and image elements once, as it runs,
  // and would get null if they came later. The ringing block may come after it, since that is
  // looked up anew at each poll.
  p += kScripts;
  std::optional<IncomingCall> in;
  {
    // Ends a stale ring before copying, so the page does not offer an answer form for a caller
    // already gone. A caller last heard 6 s ago is dropped, while one at exactly 5 s still rings.
    auto call = shell::lock_sound(st.call);
    end_silent_ring(*call, std::chrono::steady_clock::now());
    in = call->incoming;
  }
  if (in) {
    // The id "incoming" must be present whenever a call rings, because the script reloads the page
    // when a call is pending and finds no such element; without it the page would reload at every
    // poll. data-call lets the script notice that another call has replaced this one.
    p += "<p id=\"incoming\" class=\"note\" data-call=\"" + html_escape(in->id) + "\"><strong>incoming " +
         html_escape(in->kind) + " call</strong> from " + html_escape(in->from) + " \xE2\x80\x94 call " +
         html_escape(in->id) + " is ringing.</p>";
    // The hidden field ties the answer to the call shown here, and the button pressed supplies
    // accept as 1 or 0. The script removes this form by its id once that ring is over.
    p += "<form id=\"answerform\" method=\"post\" action=\"/call/answer\"><input type=\"hidden\" name=\"call\" value=\"" +
         html_escape(in->id) +
         "\"><button name=\"accept\" value=\"1\">answer</button> "
         "<button name=\"accept\" value=\"0\">decline</button></form>";
  }
  std::optional<std::string> frame;
  {
    // Copies the bytes so that the encoding below runs without the lock. This is a second look at
    // the state, so the frame may be newer than the ringing call copied above.
    auto call = shell::lock_sound(st.call);
    frame = call->frame;
  }
  if (frame) {
    p += "<p class=\"note\">The newest frame on the video plane (160&times;120 test pattern; camera capture is not "
         "wired to this build yet \xE2\x80\x94 the frame proves the wire):</p>";
    // The picture is embedded in the page and stays as it was at rendering, unlike the polled
    // image above. Base64 adds a third: 300 bytes become 400 characters.
    p += "<img alt=\"video frame\" "
         "style=\"width:320px;image-rendering:pixelated;border:1px solid #242b33;border-radius:10px\" "
         "src=\"data:image/png;base64," +
         core::crypto::base64_encode(core::crypto::as_bytes(*frame)) + "\">";
  }
  p += "</div></body></html>";
  return p;
}

}  // namespace calls
