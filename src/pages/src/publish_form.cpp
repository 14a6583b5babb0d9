// GET /publish: the upload panel (a script posts each chosen file to
// POST /publish in turn) and the how-to panels.
#include "gateway/frame.h"
#include "pages/module.h"

namespace pages {
namespace {

// The publish page's rules over the shared frame.
constexpr const char* kExtraCss =
    "<style>.panel pre{white-space:pre-wrap;background:var(--panel2);border:1px solid var(--line);border-radius:8px;"
    "padding:.6rem;font-size:.8rem}"
    "input[type=file]{width:auto;max-width:100%;border:0;padding:0;background:transparent}"
    "input[type=file]::file-selector-button{background:var(--acc-lo);color:var(--acc-ink);border:1px solid "
    "var(--acc-line);border-radius:10px;padding:6px 12px;margin-right:10px;cursor:pointer}"
    ".hint{color:var(--faint);font-size:.85rem}ul{padding-left:1.2rem}</style>";

// Runs as soon as it is parsed and attaches its listener to the `files` input, so it must stand
// after that input in the page. Names are set through textContent, so a file name holding markup
// is shown as text. Clearing the selection brings back the same words the page starts with.
constexpr const char* kNamesScript =
    "<script>document.getElementById('files').addEventListener('change',function(){var f=this.files;var n=[];"
    "for(var i=0;i<f.length;i++){n.push(f[i].name);}document.getElementById('fnames').textContent=n.length?"
    "n.join(', '):'no files selected';});</script>";

// Defines upload(), which the button calls. Files are posted one at a time because each fetch is
// awaited, so seats are asked for in the order of the list. All files share one summary and one
// `listed` value, and the file name becomes the title. `listed` is sent as '1' or empty, to match
// what publish_post accepts. A refused file shows its status and the loop goes on to the next. The
// dash and ellipsis are escaped UTF-8 bytes; a character that is not a hex digit must follow each
// escape, or C++ would read it as part of the number.
constexpr const char* kUploadScript =
    "<script>async function upload(){var out=document.getElementById('out');out.innerHTML='';"
    "var summary=document.getElementById('summary').value;"
    "if(summary.trim()===''){var li=document.createElement('li');li.textContent='write a summary first "
    "\xE2\x80\x94 it is the search id for the page';out.appendChild(li);return;}"
    "var files=document.getElementById('files').files;var listed=document.getElementById('listed').checked?'1':'';"
    "for(var i=0;i<files.length;i++){var f=files[i];var li=document.createElement('li');"
    "li.textContent=f.name+' \xE2\x80\x94 uploading\xE2\x80\xA6';out.appendChild(li);var text=await f.text();"
    "var b=new URLSearchParams();b.set('title',f.name);b.set('content',text);b.set('summary',summary);"
    "b.set('listed',listed);var r=await fetch('/publish',{method:'POST',body:b});"
    "li.textContent=f.name+(r.ok?' \xE2\x80\x94 published':' \xE2\x80\x94 failed ('+r.status+')');}"
    "if(files.length>0){document.getElementById('back').style.display='inline';}}</script>";

// Fixed text with no values inserted, so nothing here is escaped at run time; the sample img tag
// is written with entities so that it is displayed and not rendered. The promises made to the
// author mirror code elsewhere: what is refused at publish time is decided by external_embed, and
// what is blocked at render time by frame_csp. A change to either rule needs a matching change in
// these panels. Inline scripts are accepted by both, which is why the text speaks only of things
// that load.
constexpr const char* kPanels =
    "<div class=\"panel\"><h2>What this is for</h2><p>A published page is a small website kept in your store that "
    "travels on the sealed channel. The exact bytes are signed with your key and an attestation is stored beside "
    "the page. A reader sees a banner naming the signer and saying the signature was verified; a page changed by "
    "one byte is refused instead of shown. Pages hold anything HTML renders and scroll normally.</p></div>"
    "<div class=\"panel\"><h2>How to publish</h2><p>Write the page anywhere and upload it finished: the app signs "
    "exactly what it is given and never edits it. Several files publish several pages, in order.</p></div>"
    "<div class=\"panel\"><h2>Images must be inside the page \xE2\x80\x94 inline, never linked</h2><p>Put every "
    "image in the page as a data URI. An image pointing anywhere else (another host, a protocol-relative address, "
    "a srcset, a CSS url()) is refused at publish time and blocked again when the page renders.</p>"
    "<pre>&lt;img alt=\"dot\" src=\"data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4"
    "2mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==\"&gt;</pre><p>Make one in a terminal with <code>base64 -w0 "
    "picture.png</code>. Images of a few hundred KB are comfortable; several MB make the page slow, because the "
    "whole page crosses the sealed channel first. Video works the same way but is heavy: WebM/VP9 plays reliably, "
    "H.264 MP4 may not.</p></div>"
    "<div class=\"panel\"><h2>Links are fine \xE2\x80\x94 embeds are not</h2><p>An ordinary link is allowed; a click "
    "on it is handed to the reader's own browser, with no referrer (\"Referrer-Policy: no-referrer\" on page "
    "answers). Anything that loads by itself (remote images, video, audio, frames, scripts, external style links, "
    "style-sheet imports, CSS url() pointing at the web) is refused at publish time and blocked by the page policy "
    "at render time. Images are the strict case. The signature covers the page, not what it links to; shared media "
    "go inline as data URIs (store-backed assets are announced for later).</p></div>"
    "<div class=\"panel\"><h2>Selling from a page \xE2\x80\x94 links, not embeds</h2><p>A payment provider's payment "
    "link goes in as an ordinary link, so card data never enters a page or the sealed channel; a page that loads a "
    "provider's script or frames a checkout is refused. Orders come back as sealed messages; run the app with "
    "<code>--agent-cmd</code> and a path to your own agent to turn each incoming order into a prompt for that "
    "program, which can answer, ask for a call and reply with a signed receipt.</p></div>"
    "<div class=\"panel\"><p class=\"hint\">The whole how-to: author, upload, sign. The banner on the recipient's "
    "view is the proof the page is what you published.</p></div>";

}  // namespace

// Joins the page in the order the browser needs it: shared head, extra rules, form, scripts, help
// panels. `app` is used for the head only; the rest is constant text.
std::string render_publish(shell::App& app) {
  std::string p = gateway::groups_head(app, "publish");
  // Follows the shared head, so where a selector here is as specific as an earlier one in the
  // frame's styles, this later rule wins.
  p += kExtraCss;
  p += "<p class=\"hint\">Upload one or more HTML pages. Each file becomes a signed page in this store.</p>";
  // The ids `files`, `fnames`, `summary`, `listed`, `out` and `back` are looked up by the two
  // scripts, so renaming one means changing the scripts too. A button of type "button" does not
  // submit a form, so `required` is not enforced by a click; upload() checks the summary itself,
  // and publish_post checks it again. `out` receives one line per file, and `back` stays hidden
  // until a run with at least one file has finished, whether or not the files were accepted.
  p += "<div class=\"panel\"><p><input type=\"file\" aria-label=\"pages to publish\" "
       "id=\"files\" name=\"files\" multiple accept=\"text/html,text/plain,.html,.htm,.txt\"> <span id=\"fnames\" "
       "class=\"hint\">no files selected</span></p><p><label for=\"summary\">summary</label><br><input "
       "type=\"text\" id=\"summary\" name=\"summary\" required placeholder=\"summary \xE2\x80\x94 required: this is "
       "the search id for the page\"></p><p class=\"hint\">The summary is the page's search id \xE2\x80\x94 listed "
       "pages are found by host, title, or this summary.</p><p><label class=\"check\"><input type=\"checkbox\" "
       "id=\"listed\" name=\"listed\"> list this page in search</label></p><ul id=\"out\"></ul><p><button "
       "type=\"button\" onclick=\"upload()\">sign + publish</button> <span id=\"back\" style=\"display:none\">"
       "\xC2\xB7 <a href=\"/\">back to chat</a></span></p></div>";
  // Has to come after the form, since getElementById would return null for an input not yet
  // parsed. The upload script only defines a function and looks its elements up on the click.
  p += kNamesScript;
  p += kUploadScript;
  p += kPanels;
  // Closes the wrapper and the body that the shared head leaves open, as result_page does.
  p += "</div></body>";
  return p;
}

}  // namespace pages
