#!/usr/bin/env python3
"""Writes the .eml fixture corpus of the translator tests.

The messages are built here rather than saved from real mail so that their
legacy charsets (ISO-8859-1, windows-1252, Shift_JIS, ISO-2022-JP, KOI8-R)
and their deliberate damage are exact and reviewable. Lines end in CRLF, as
an IMAP fetch returns them. Run it from any directory; it writes next to
itself. The expected JSON of each message (<name>.json) is written by hand.
"""
import base64
import os

HERE = os.path.dirname(os.path.abspath(__file__))


def b64(data):
    return base64.b64encode(data).decode("ascii")


def ew(text, charset, enc="B"):
    """One RFC 2047 encoded word."""
    raw = text.encode(charset)
    if enc == "B":
        return "=?%s?B?%s?=" % (charset, b64(raw))
    out = ""
    for byte in raw:
        c = chr(byte)
        if c == " ":
            out += "_"
        elif byte < 128 and (c.isalnum() or c in "!*+-/"):
            out += c
        else:
            out += "=%02X" % byte
    return "=?%s?Q?%s?=" % (charset, out)


def msg(*lines):
    """Joins text lines and byte lines with CRLF."""
    parts = [l if isinstance(l, bytes) else l.encode("utf-8") for l in lines]
    return b"\r\n".join(parts)


def write(name, data):
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)


write("plain.eml", msg(
    "Received: from mx.example.org by mail.example.net; Mon, 2 Dec 2024 10:00:00 +0000",
    "Date: Mon, 2 Dec 2024 09:59:58 +0100",
    "From: Ada Lovelace <ada@example.org>",
    "To: Charles Babbage <charles@example.net>, grace@example.com",
    "Cc: \"Team, Analytical\" <team@example.org>",
    "Subject: Hello",
    "Subject: a second subject is dropped",
    "Message-ID: <plain-1@example.org>",
    "Reply-To: ada+replies@example.org",
    "X-Not-Kept: dropped",
    "MIME-Version: 1.0",
    "Content-Type: text/plain; charset=us-ascii",
    "",
    "Hello",
    ""))

write("alternative.eml", msg(
    "From: sender@example.org",
    "To: reader@example.net",
    "Subject: Two versions",
    "MIME-Version: 1.0",
    "Content-Type: multipart/alternative; boundary=\"alt-1\"",
    "",
    "This is the preamble; readers never see it.",
    "--alt-1",
    "Content-Type: text/plain; charset=utf-8",
    "Content-Transfer-Encoding: quoted-printable",
    "",
    "Plain ver=",
    "sion, caf=C3=A9.",
    "--alt-1",
    "Content-Type: text/html; charset=utf-8",
    "",
    "<html><body><p>HTML <b>version</b>, caf&eacute;.</p></body></html>",
    "--alt-1--",
    "epilogue",
    ""))

write("mixed_nested.eml", msg(
    "From: Files <files@example.org>",
    "To: reader@example.net",
    "Subject: Reports",
    "MIME-Version: 1.0",
    "Content-Type: multipart/mixed; boundary=outer",
    "",
    "--outer",
    "Content-Type: multipart/alternative; boundary=alt",
    "",
    "--alt",
    "Content-Type: text/plain",
    "",
    "See the attached files.",
    "--alt",
    "Content-Type: text/html",
    "",
    "<p>See the <i>attached</i> files.</p>",
    "--alt--",
    "--outer",
    "Content-Type: text/plain",
    "Content-Disposition: inline",
    "",
    "Inline note.",
    "--outer",
    "Content-Type: application/PDF; name=\"ignored-name.pdf\"",
    "Content-Disposition: attachment; filename=\"report.pdf\"",
    "Content-Transfer-Encoding: base64",
    "",
    b64(b"%PDF-1.4\n%test\n"),
    "--outer",
    "Content-Type: application/zip",
    "Content-Disposition: attachment; filename*=UTF-8''%C3%BCbersicht.zip",
    "Content-Transfer-Encoding: base64",
    "",
    b64(b"PK\x03\x04\x14\x00\x00\x00"),
    "--outer",
    "Content-Type: application/octet-stream",
    "Content-Disposition: attachment; filename=\"report.pdf\"",
    "",
    "a second part with the same name is not listed",
    "--outer",
    "Content-Type: multipart/mixed; boundary=inner",
    "",
    "--inner",
    "Content-Type: text/plain",
    "Content-Disposition: attachment; filename=\"notes.txt\"",
    "",
    "line one",
    "line two",
    "--inner",
    "Content-Type: application/x-msdownload; name=\"setup.exe\"",
    "Content-Disposition: ATTACHMENT; filename=\"   \"",
    "",
    "MZ blank file name: not an attachment",
    "--inner",
    "Content-Type: application/octet-stream; name=\"=?utf-8?q?d=C3=A9mo.bin?=\"",
    "Content-Disposition: attachment",
    "Content-Transfer-Encoding: base64",
    "",
    b64(b"MZ\x90\x00"),
    "--inner--",
    "--outer--",
    ""))

write("inline_image.eml", msg(
    "From: news@example.org",
    "Subject: Logo",
    "MIME-Version: 1.0",
    "Content-Type: multipart/related; boundary=\"rel\"",
    "",
    "--rel",
    "Content-Type: text/html; charset=us-ascii",
    "",
    "<div>Our logo:</div><img src=\"cid:logo@x\"><br>Bye",
    "--rel",
    "Content-Type: image/png; name=\"logo.png\"",
    "Content-Disposition: inline; filename=\"logo.png\"",
    "Content-ID: <logo@x>",
    "Content-Transfer-Encoding: base64",
    "",
    b64(b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR"),
    "--rel--",
    ""))

subject = " ".join([
    ew("Élève", "utf-8", "B"),
    "and",
    ew("café au lait", "iso-8859-1", "Q"),
    "/",
    ew("Привет", "koi8-r", "B"),
    "/",
    ew("日本語", "iso-2022-jp", "B"),
    "/",
    ew("10 €", "windows-1252", "Q"),
])
write("subjects.eml", msg(
    "From: " + ew("André Müller", "utf-8", "Q") + " <andre@example.de>",
    "To: " + ew("Zoë", "iso-8859-1", "Q") + " <zoe@example.net>",
    "Subject: " + subject.replace(" / ", "\r\n / ", 1),
    "MIME-Version: 1.0",
    "Content-Type: text/plain; charset=us-ascii",
    "",
    "Encoded subjects.",
    ""))

write("latin1.eml", msg(
    "From: koeln@example.de",
    "Subject: =?ISO-8859-1?Q?Gr=FC=DFe?=",
    "MIME-Version: 1.0",
    "Content-Type: text/plain; charset=ISO-8859-1",
    "Content-Transfer-Encoding: quoted-printable",
    "",
    "Gr=FC=DFe aus K=F6ln =96 sch=F6n.",
    ""))

write("cp1252.eml", msg(
    "From: shop@example.com",
    "Subject: Prices",
    "MIME-Version: 1.0",
    "Content-Type: text/plain; charset=\"windows-1252\"",
    "Content-Transfer-Encoding: 8bit",
    "",
    "\u201cOnly\u201d 5 \u20ac \u2014 today".encode("cp1252"),
    ""))

write("shift_jis.eml", msg(
    "From: tanaka@example.jp",
    "Subject: " + ew("件名", "shift_jis", "B"),
    "MIME-Version: 1.0",
    "Content-Type: text/plain; charset=Shift_JIS",
    "Content-Transfer-Encoding: base64",
    "",
    b64("こんにちは、世界。".encode("shift_jis")),
    ""))

write("iso2022jp.eml", msg(
    "From: suzuki@example.jp",
    "Subject: " + ew("お知らせ", "iso-2022-jp", "B"),
    "MIME-Version: 1.0",
    "Content-Type: text/plain; charset=ISO-2022-JP",
    "Content-Transfer-Encoding: 7bit",
    "",
    "日本語のメールです。".encode("iso-2022-jp"),
    ""))

write("list.eml", msg(
    "Authentication-Results: mx.example.net; spf=pass smtp.mailfrom=lists.example.org; dkim=pass",
    "X-Spam-Status: No, score=-1.2",
    "X-Spam-Flag: NO",
    "X-MS-Exchange-Organization-SCL: 1",
    "From: \"Example Announce\" <announce@lists.example.org>",
    "To: reader@example.net",
    "Cc: archive@example.net",
    "Reply-To: announce@lists.example.org",
    "Subject: [announce] Release 2.0",
    "Date: Tue, 3 Dec 2024 08:00:00 +0000",
    "Message-ID: <r2@lists.example.org>",
    "In-Reply-To: <r1@lists.example.org>",
    "References: <r0@lists.example.org>",
    " <r1@lists.example.org>",
    "List-Id: \"Example Announce\" <announce.lists.example.org>",
    "List-Unsubscribe: <https://lists.example.org/u/abc>,",
    " <mailto:announce-leave@lists.example.org?subject=unsubscribe>",
    "List-Unsubscribe-Post: List-Unsubscribe=One-Click",
    "List-Post: <mailto:announce@lists.example.org>",
    "List-Help: <mailto:announce-help@lists.example.org>",
    "Precedence: list",
    "MIME-Version: 1.0",
    "Content-Type: text/html; charset=utf-8",
    "",
    "<html><head><style>p { color: red; }</style></head>",
    "<body><h1>Release&nbsp;2.0</h1><p>Fish &amp; chips &#8211; now &lt;faster&gt;.</p>",
    "<table><tr><td>a</td><td>b</td></tr></table></body></html>",
    ""))

write("broken_boundary.eml", msg(
    "From: broken@example.org",
    "Subject: never closed",
    "MIME-Version: 1.0",
    "Content-Type: multipart/mixed; boundary=\"open\"",
    "",
    "--open",
    "Content-Type: text/plain",
    "",
    "First part.",
    "--open",
    "Content-Type: text/plain",
    "",
    "Second part, never closed.",
    ""))

write("bad_charset.eml", msg(
    "From: legacy@example.org",
    "Subject: unknown charsets",
    "MIME-Version: 1.0",
    "Content-Type: multipart/mixed; boundary=cs",
    "",
    "--cs",
    "Content-Type: text/plain; charset=\"x-no-such-charset\"",
    "Content-Transfer-Encoding: 8bit",
    "",
    "na\u00efve caf\u00e9".encode("utf-8"),
    "--cs",
    "Content-Type: text/plain; charset=unknown-8bit",
    "Content-Transfer-Encoding: 8bit",
    "",
    "d\u00e9j\u00e0 vu".encode("latin-1"),
    "--cs--",
    ""))

# Cut off mid-transfer: the text part's Base64 stops inside a group, the
# attachment's in the middle of its data, and no closing boundary follows.
pdf = b"%PDF-1.7\n" + b"0123456789" * 3
write("truncated_base64.eml", msg(
    "From: cut@example.org",
    "Subject: cut off",
    "MIME-Version: 1.0",
    "Content-Type: multipart/mixed; boundary=cut",
    "",
    "--cut",
    "Content-Type: text/plain; charset=utf-8",
    "Content-Transfer-Encoding: base64",
    "",
    b64(b"Hello, world!")[:-2],
    "--cut",
    "Content-Type: application/pdf",
    "Content-Disposition: attachment; filename=\"big.pdf\"",
    "Content-Transfer-Encoding: base64",
    "",
    b64(pdf)[:16]))

write("header_8bit.eml", msg(
    b"From: Andr\xe9 <andre@example.fr>",
    "To: Zoë <zoe@example.net>".encode("utf-8"),
    "Subject: Grüße".encode("utf-8"),
    "Content-Type: text/plain; charset=utf-8",
    "",
    "Raw 8-bit header bytes.",
    ""))

write("html_only.eml", msg(
    "From: web@example.org",
    "Subject: page",
    "Content-Type: text/html; charset=utf-8",
    "",
    "<!DOCTYPE html><html><head><style type=\"text/css\">body{}</style>",
    "<script>var a = \"<p>\";</script></head><body>",
    "<div>One&nbsp;two &#65;&#x41; &bogus; 5 < 6</div>",
    "",
    "",
    "",
    "<p>Three <a href=\"https://example.org/\">link</a></p><br/>Last   ",
    "</body></html>",
    ""))

write("attachment_only.eml", msg(
    "From: files@example.org",
    "Subject: just a file",
    "Content-Type: text/plain; name=\"readme.txt\"",
    "Content-Disposition: attachment; filename=\"readme.txt\"",
    "",
    "Read me.",
    ""))

write("not_mime.eml", msg(
    "hello world",
    "this is not a message",
    ""))

write("empty_body.eml", msg(
    "From: quiet@example.org",
    "Subject: nothing here",
    "",
    ""))
