#!/usr/bin/env python3
"""Writes the spam filter's test corpus: junk and good mail of varied styles
(plain and HTML, several languages, attachments, server headers), made from
templates with a fixed seed so every run writes the same file.

    tests/make_corpus.py > tests/testdata/corpus.jsonl

One JSON object per line: label ("spam" or "good"), subject, from, headers
([name, value] pairs), text, html, attachments (names) and facts
({"name", "magic"})."""

import json
import random
import sys

R = random.Random(20261215)

FIRST = ["Anna", "Ben", "Clara", "David", "Eva", "Felix", "Greta", "Hugo", "Ines", "Jonas",
         "Kira", "Lukas", "Mia", "Noah", "Olga", "Paul", "Rosa", "Sven", "Tara", "Umut"]
LAST = ["Berg", "Costa", "Dietz", "Engel", "Fischer", "Gomez", "Hansen", "Ito", "Jung", "Klein"]
GOOD_DOMAINS = ["example.org", "mail.example.net", "uni-example.edu", "example-works.com", "family.example"]
SPAM_DOMAINS = ["deals-4-you.example", "win-big.example", "secure-verify.example", "pharma-online.example",
                "crypto-gains.example", "mega-offer.example", "xn--pypal-4ve.example", "bestloans.example"]
SHORT = ["bit.ly", "tinyurl.com", "t.co", "goo.gl", "ow.ly"]


def pick(xs):
    return R.choice(xs)


def person(domains):
    f, l = pick(FIRST), pick(LAST)
    return f"{f} {l}", f"{f.lower()}.{l.lower()}@{pick(domains)}"


def from_text(domains):
    name, addr = person(domains)
    return f"{name} <{addr}>"


def para(words, n):
    return " ".join(pick(words) for _ in range(n))


# ---- junk -----------------------------------------------------------------

PHARMA = ["cheap", "pills", "pharmacy", "discount", "prescription", "viagra", "cialis", "generic",
          "order", "now", "without", "doctor", "lowest", "price", "guaranteed", "discreet", "shipping"]
PRIZE = ["congratulations", "winner", "selected", "prize", "claim", "lottery", "million", "dollars",
         "reward", "lucky", "draw", "urgent", "transfer", "fee", "beneficiary", "fund"]
PHISH = ["account", "suspended", "verify", "identity", "login", "password", "security", "alert",
         "unusual", "activity", "confirm", "details", "within", "hours", "locked", "bank", "update"]
CRYPTO = ["bitcoin", "investment", "profit", "returns", "guaranteed", "crypto", "trading", "platform",
          "passive", "income", "double", "wallet", "opportunity", "limited", "exclusive", "join"]
LOAN = ["loan", "approved", "credit", "instant", "cash", "debt", "consolidate", "rate", "apply",
        "today", "no", "check", "money", "fast", "pre", "qualified", "offer"]
SEO = ["seo", "ranking", "google", "traffic", "website", "backlinks", "first", "page", "services",
       "marketing", "boost", "visitors", "guaranteed", "results", "cheap", "package"]
GERMAN_SPAM = ["gewinn", "kostenlos", "jetzt", "sofort", "angebot", "exklusiv", "gratis", "bestellen",
               "rabatt", "nur", "heute", "konto", "bestaetigen", "dringend"]
SPANISH_SPAM = ["gratis", "oferta", "ganador", "premio", "dinero", "rapido", "ahora", "exclusivo",
                "cuenta", "urgente", "descuento", "compra"]

DATING = ["hello", "dear", "friend", "lonely", "meet", "profile", "photos", "chat", "tonight", "beautiful",
          "message", "waiting", "weekend", "see", "soon", "love", "visit"]

SPAM_STYLES = [
    ("dating", DATING, ["Hi dear, are you there?", "Someone wants to meet you", "New photos for you"]),
    ("pharma", PHARMA, ["Cheap meds, no prescription", "Lowest price pharmacy", "DISCOUNT PILLS SHIPPED TODAY"]),
    ("prize", PRIZE, ["You are a WINNER", "Claim your prize now", "CONGRATULATIONS LUCKY WINNER!!!"]),
    ("phish", PHISH, ["Your account has been suspended", "Security alert: verify your identity",
                      "Unusual sign-in activity"]),
    ("crypto", CRYPTO, ["Double your bitcoin in 7 days", "Exclusive crypto opportunity", "Passive income awaits"]),
    ("loan", LOAN, ["Your loan is approved", "Instant cash, no credit check", "Pre-qualified offer inside"]),
    ("seo", SEO, ["First page on Google guaranteed", "Boost your website traffic", "Cheap SEO package"]),
    ("german", GERMAN_SPAM, ["Ihr Gewinn wartet", "Nur heute: exklusives Angebot", "Konto dringend bestaetigen"]),
    ("spanish", SPANISH_SPAM, ["Usted es el ganador", "Oferta exclusiva ahora", "Premio gratis para usted"]),
]


def spam_link():
    kind = R.randrange(4)
    if kind == 0:
        return f"http://{R.randrange(11, 223)}.{R.randrange(256)}.{R.randrange(256)}.{R.randrange(1, 255)}/claim"
    if kind == 1:
        return f"https://{pick(SHORT)}/{R.randrange(10**6):06x}"
    return f"https://{pick(SPAM_DOMAINS)}/offer?id={R.randrange(10**5)}"


def spam_message():
    style, words, subjects = pick(SPAM_STYLES)
    subject = pick(subjects)
    if R.random() < 0.3:
        subject += f" #{R.randrange(1000, 9999)}"
    frm = from_text(SPAM_DOMAINS)
    if style == "phish" and R.random() < 0.5:
        frm = f"\"security@bank.example\" <{person(SPAM_DOMAINS)[1]}>"
    link = spam_link()
    body = [para(words, R.randrange(12, 30)) + ".", "Click here: " + link]
    if R.random() < 0.5:
        body.append(para(words, R.randrange(6, 15)) + "!")
    text = "\n\n".join(body)
    headers = []
    if R.random() < 0.25:
        headers.append(["reply-to", person(["collector.example", "mailbox.example"])[1]])
    if R.random() < 0.3:
        headers.append(["authentication-results", "mx.example.org; spf=softfail; dkim=none"])
    html = ""
    if R.random() < 0.5:
        shown = pick(["www.bank.example", "paypal.com", "amazon.com", "Click here"])
        html = (f"<html><body><p>{para(words, 15)}</p>"
                f"<a href=\"{link}\">{shown}</a>"
                + ("<img src=x onerror=track()>" if R.random() < 0.3 else "")
                + "</body></html>")
    attachments, facts = [], []
    if R.random() < 0.15:
        name = pick(["invoice.pdf.exe", "document.zip", "statement.docm", "scan.js"])
        attachments.append(name)
        facts.append({"name": name, "magic": pick(["pe", "zip", "script"])})
    return dict(label="spam", subject=subject, **{"from": frm}, headers=headers, text=text, html=html,
                attachments=attachments, facts=facts)


# ---- good -----------------------------------------------------------------

WORK = ["meeting", "agenda", "project", "deadline", "review", "draft", "notes", "tuesday", "thursday",
        "team", "slides", "budget", "quarter", "report", "feedback", "schedule", "call", "room", "minutes"]
FAMILY = ["dinner", "weekend", "kids", "school", "grandma", "birthday", "garden", "pictures", "holiday",
          "love", "see", "soon", "trip", "train", "visit", "recipe", "cake", "sunday"]
DEV = ["build", "test", "commit", "branch", "merge", "release", "bug", "patch", "compiler", "linker",
       "benchmark", "regression", "review", "pipeline", "cache", "thread", "memory", "fix"]
ORDERS = ["order", "shipped", "tracking", "delivery", "receipt", "invoice", "total", "item", "thank",
          "you", "purchase", "account", "return", "warranty", "store", "pickup"]
CLUB = ["club", "rehearsal", "choir", "concert", "practice", "members", "season", "match", "training",
        "coach", "volunteers", "newsletter", "event", "hall", "tickets"]
GERMAN_GOOD = ["treffen", "morgen", "projekt", "bericht", "danke", "gruesse", "termin", "naechste",
               "woche", "besprechung", "unterlagen", "bitte", "liebe"]
FRENCH_GOOD = ["bonjour", "reunion", "demain", "merci", "projet", "semaine", "rendez", "vous",
               "amities", "dossier", "famille", "vacances"]

PROMO = ["discount", "offer", "season", "sale", "newsletter", "store", "members", "order", "shipping",
         "free", "weekend", "new", "collection", "price", "unsubscribe"]

GOOD_STYLES = [
    ("promo", PROMO, ["Members' weekend sale", "New season collection", "Newsletter: free shipping this week"]),
    ("work", WORK, ["Agenda for Tuesday", "Project review notes", "Re: budget draft", "Slides for the quarter report"]),
    ("family", FAMILY, ["Sunday dinner?", "Pictures from the trip", "Grandma's birthday", "Weekend plans"]),
    ("dev", DEV, ["Re: [PATCH] fix linker cache", "Build failure on the release branch", "Benchmark regression"]),
    ("orders", ORDERS, ["Your order has shipped", "Receipt for your purchase", "Delivery update for your order"]),
    ("club", CLUB, ["Rehearsal moved to Thursday", "Club newsletter: season start", "Volunteers for the match"]),
    ("german", GERMAN_GOOD, ["Termin naechste Woche", "Bericht zum Projekt", "Danke fuer die Unterlagen"]),
    ("french", FRENCH_GOOD, ["Reunion de demain", "Merci pour le dossier", "Vacances en famille"]),
]


def good_message():
    style, words, subjects = pick(GOOD_STYLES)
    subject = pick(subjects)
    frm = from_text(GOOD_DOMAINS)
    greeting = pick(["Hi", "Hello", "Dear", "Hallo", "Bonjour"]) + " " + pick(FIRST) + ","
    body = [greeting, para(words, R.randrange(15, 40)) + ".", para(words, R.randrange(5, 15)) + "."]
    if style in ("orders", "dev", "club", "promo") and R.random() < 0.6:
        body.append(f"Details: https://www.{pick(GOOD_DOMAINS)}/{style}/{R.randrange(10**4)}")
    body.append(pick(["Best,", "Cheers,", "Viele Gruesse,", "Amities,", "Thanks,"]) + "\n" + pick(FIRST))
    text = "\n\n".join(body)
    headers = [["authentication-results", "mx.example.org; spf=pass; dkim=pass"]] if R.random() < 0.6 else []
    html = ""
    if style in ("orders", "club", "promo") and R.random() < 0.5:
        html = f"<html><body><p>{para(words, 20)}</p><p><b>{pick(FIRST)}</b></p></body></html>"
    attachments, facts = [], []
    if R.random() < 0.2:
        name = pick(["notes.pdf", "photo.jpg", "agenda.docx", "patch.diff"])
        attachments.append(name)
        facts.append({"name": name, "magic": {"notes.pdf": "pdf", "photo.jpg": "", "agenda.docx": "zip",
                                              "patch.diff": "text"}[name]})
    return dict(label="good", subject=subject, **{"from": frm}, headers=headers, text=text, html=html,
                attachments=attachments, facts=facts)


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 160
    out = []
    for _ in range(n):
        out.append(spam_message())
        out.append(good_message())
    for m in out:
        sys.stdout.write(json.dumps(m, ensure_ascii=False, sort_keys=True) + "\n")


if __name__ == "__main__":
    main()
