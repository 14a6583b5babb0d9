// Writes newsletter-shaped HTML documents of the given sizes (in KB) into a
// folder: nested layout tables, inline styles on every cell, tracked links,
// remote pictures, a head style block, Outlook conditional comments and a
// tracking pixel, the way bulk mail is built. Deterministic.
//
//   node newsletters.mjs DIR 10 25 50 100 200
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";

const [dir, ...sizes] = process.argv.slice(2);
mkdirSync(dir, { recursive: true });

let seed = 7;
const rnd = (n) => ((seed = (seed * 1103515245 + 12345) % 2147483648), seed % n);
const words = ("lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod tempor incididunt ut labore " +
  "et dolore magna aliqua enim ad minim veniam quis nostrud exercitation ullamco laboris nisi aliquip ex ea commodo " +
  "consequat duis aute irure reprehenderit voluptate velit esse cillum fugiat nulla pariatur excepteur sint occaecat").split(" ");
const text = (n) => Array.from({ length: n }, () => words[rnd(words.length)]).join(" ");
const track = () => `https://click.news.example.test/ls/click?upn=${rnd(1e9).toString(36)}${rnd(1e9).toString(36)}&amp;u=${rnd(1e6)}`;

const head = `<!DOCTYPE html PUBLIC "-//W3C//DTD XHTML 1.0 Transitional//EN" "http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd">
<html xmlns="http://www.w3.org/1999/xhtml"><head><meta http-equiv="Content-Type" content="text/html; charset=UTF-8">
<meta name="viewport" content="width=device-width, initial-scale=1.0"><title>Weekly digest</title>
<style type="text/css">body{margin:0;padding:0}table,td{border-collapse:collapse;mso-table-lspace:0pt}
img{border:0;height:auto;line-height:100%;outline:none}@media only screen and (max-width:600px){.col{width:100%!important}}</style>
<!--[if mso]><xml><o:OfficeDocumentSettings><o:PixelsPerInch>96</o:PixelsPerInch></o:OfficeDocumentSettings></xml><![endif]-->
</head><body style="margin:0;padding:0;background-color:#f4f4f4" bgcolor="#f4f4f4">
<div style="display:none;max-height:0;overflow:hidden">${text(20)}</div>
<table role="presentation" width="100%" cellpadding="0" cellspacing="0" border="0" bgcolor="#f4f4f4"><tr><td align="center">
<table class="container" width="600" cellpadding="0" cellspacing="0" border="0" style="width:600px;max-width:600px;background:#ffffff">
<tr><td align="center" style="padding:24px 0"><a href="${track()}"><img src="https://cdn.news.example.test/logo.png" width="180" height="40" alt="News" style="display:block;border:0"></a></td></tr>
`;

function block() {
  const img = `https://cdn.news.example.test/img/${rnd(1e6)}.jpg`;
  return `<tr><td class="col" style="padding:16px 24px;font-family:Helvetica,Arial,sans-serif;font-size:15px;line-height:22px;color:#333333" valign="top">
<table width="100%" cellpadding="0" cellspacing="0" border="0"><tr>
<td width="160" valign="top" style="padding-right:16px"><a href="${track()}" target="_blank"><img src="${img}" width="160" height="100" alt="${text(3)}" style="display:block;width:160px;height:auto" class="fluid"></a></td>
<td valign="top"><h2 style="margin:0 0 8px 0;font-size:19px;line-height:24px;color:#111111;font-weight:bold">${text(6)}</h2>
<p style="margin:0 0 12px 0">${text(45)} <a href="${track()}" style="color:#0b6bcb;text-decoration:underline">${text(3)}</a> ${text(25)}.</p>
<!--[if mso]><table><tr><td><![endif]--><a href="${track()}" style="background-color:#0b6bcb;border-radius:4px;color:#ffffff;display:inline-block;font-size:14px;padding:8px 16px;text-decoration:none" onclick="track(${rnd(99)})">Read more &rarr;</a><!--[if mso]></td></tr></table><![endif]-->
</td></tr></table></td></tr>
<tr><td style="padding:0 24px"><hr style="border:0;border-top:1px solid #e5e5e5;margin:0"></td></tr>
`;
}

const foot = `<tr><td align="center" style="padding:24px;font-family:Arial,sans-serif;font-size:12px;color:#888888">
<p>You receive this because you subscribed. <a href="${track()}" style="color:#888888">Unsubscribe</a> &middot; <a href="mailto:news@example.test?subject=unsubscribe">by mail</a></p>
<font face="Arial" size="1">News Ltd, 1 Example Street</font></td></tr></table></td></tr></table>
<img src="https://open.news.example.test/o.gif?u=${rnd(1e9)}" width="1" height="1" alt="" style="display:none">
</body></html>`;

for (const kb of sizes) {
  let body = head;
  while (body.length + foot.length < kb * 1024) body += block();
  const name = join(dir, `newsletter-${String(kb).padStart(3, "0")}k.html`);
  writeFileSync(name, body + foot);
}
