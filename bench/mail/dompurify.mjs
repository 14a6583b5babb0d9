// DOMPurify under jsdom on the same documents, configured like our cleaner
// (the same elements and attributes, links and pictures rewritten in a
// hook), whole documents in, HTML text out. Prints one line per file:
// name, bytes, microseconds per document.
//
//   node dompurify.mjs FILE...
import { readFileSync } from "node:fs";
import { basename } from "node:path";
import { JSDOM } from "jsdom";
import createDOMPurify from "dompurify";

const window = new JSDOM("").window;
const purify = createDOMPurify(window);
const TAGS = ("a abbr acronym area article aside b bdi bdo blockquote br caption center cite code col colgroup data dd " +
  "del details dfn div dl dt em figcaption figure footer h1 h2 h3 h4 h5 h6 header hgroup hr i img ins kbd li map mark " +
  "nav ol p pre q rp rt rtc ruby s samp small span strike strong sub summary sup table tbody td tfoot th thead time tr " +
  "tt u ul var wbr").split(" ");
const ATTRS = ("lang title style align valign colspan rowspan width height bgcolor border cellpadding cellspacing alt " +
  "href hreflang dir cite char charoff span datetime size src start summary headers scope").split(" ");
purify.addHook("afterSanitizeAttributes", (node) => {
  if (node.tagName === "A") {
    const href = node.getAttribute("href");
    if (href && /^https?:/i.test(href.trim())) node.setAttribute("href", "/open?u=" + encodeURIComponent(href));
    node.setAttribute("rel", "noopener noreferrer");
  }
  if (node.tagName === "IMG" && node.hasAttribute("src") && !/^data:image\//i.test(node.getAttribute("src").trim())) {
    node.removeAttribute("src");
  }
});
const config = { ALLOWED_TAGS: TAGS, ALLOWED_ATTR: ATTRS, ALLOWED_URI_REGEXP: /^(?:https?|mailto|data):/i };

for (const file of process.argv.slice(2)) {
  const html = readFileSync(file, "utf8");
  for (let i = 0; i < 5; i++) purify.sanitize(html, config);
  let n = 0;
  const start = process.hrtime.bigint();
  let elapsed = 0n;
  while (elapsed < 1_000_000_000n || n < 5) {
    purify.sanitize(html, config);
    n++;
    elapsed = process.hrtime.bigint() - start;
  }
  console.log(`${basename(file)} ${Buffer.byteLength(html)} ${(Number(elapsed) / 1000 / n).toFixed(1)}`);
}
