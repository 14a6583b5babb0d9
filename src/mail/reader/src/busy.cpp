/*
 * Holds one static page that waits while mail loads. Its script asks /mail/sync/state every 2.5
 * seconds as long as the reply has running set to true, shows the progress text it gets, and
 * reloads the window 3 seconds after a reply that says otherwise.
 */
#include "mail/reader.h"

#include "gateway/frame.h"

namespace mail {

// The script's fails counter is not set back after a good reply, so the sixtieth failed fetch in
// total, not in a row, ends the polling.
const std::string& store_busy_page() {
  // The frame's colours and navigation, so it reads in either scheme and
  // the rest of the program stays reachable while mail loads.
  static const std::string page =
      gateway::plain_head("loading mail") +
      "<style>main{text-align:center;max-width:26rem;margin:2rem auto;padding:1.4rem}"
      "main h1{font-size:1.05rem;font-weight:600;color:var(--ink)}main p{color:var(--dim)}"
      ".dot{display:inline-block;width:.5rem;height:.5rem;border-radius:50%;background:var(--link);margin-right:.5rem;"
      "animation:p 1s infinite alternate}@keyframes p{from{opacity:.25}to{opacity:1}}</style><main>"
      "<h1><span class=\"dot\"></span>Loading mail\xE2\x80\xA6</h1><p id=\"s\">checking every account with the "
      "server</p><p style=\"font-size:.8rem\">the window fills in as each account finishes</p></main>"
      "<script>(function(){var fails=0,reloads=0,s=document.getElementById('s');function poll(){"
      "fetch('/mail/sync/state',{cache:'no-store'}).then(function(r){return r.json();}).then(function(j){"
      "if(j&&j.progress){s.textContent=j.progress;}if(j&&j.running===true){setTimeout(poll,2500);return;}"
      "if(reloads<2){reloads++;setTimeout(function(){location.reload();},3000);setTimeout(poll,3200);return;}"
      "s.textContent='the list is ready \\u2014 open it when you want';setTimeout(poll,6000);"
      "}).catch(function(){fails++;if(fails<60){setTimeout(poll,2500);}});}poll();})();</script></div></body></html>";
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  return page;
}

}  // namespace mail
