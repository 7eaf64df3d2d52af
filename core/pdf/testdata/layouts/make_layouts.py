#!/usr/bin/env python3
"""Writes the small PDFs of this folder: pages laid out as tables, columns and
forms, whose text runs are placed apart on the page rather than joined by
blanks. The text tests compare what our extraction makes of them with pdftotext.

    python3 core/pdf/testdata/layouts/make_layouts.py

The PDF objects are written by hand with the standard fonts (nothing embedded),
so each file is a few KB and the script needs nothing beyond Python.
"""
import os
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
FONTS = {"F1": "Helvetica", "F2": "Helvetica-Bold", "F3": "Courier", "F4": "Times-Roman", "F5": "Times-Italic"}


def esc(text):
    return text.replace("\\", "\\\\").replace("(", "\\(").replace(")", "\\)")


class Page:
    def __init__(self, width=612, height=792):
        self.width, self.height, self.ops = width, height, []

    def text(self, x, y, s, font="F1", size=10):
        """One run at (x, y), y measured from the top edge."""
        self.ops.append(f"BT /{font} {size} Tf 1 0 0 1 {x:.2f} {self.height - y:.2f} Tm ({esc(s)}) Tj ET")

    def tj(self, x, y, parts, font="F4", size=10):
        """One run as a TJ array: numbers move the pen left by thousandths of the size."""
        items = " ".join(f"({esc(p)})" if isinstance(p, str) else str(p) for p in parts)
        self.ops.append(f"BT /{font} {size} Tf 1 0 0 1 {x:.2f} {self.height - y:.2f} Tm [{items}] TJ ET")

    def turned(self, x, y, s, font="F1", size=9):
        """One run turned a quarter turn, reading upwards."""
        self.ops.append(f"BT /{font} {size} Tf 0 1 -1 0 {x:.2f} {self.height - y:.2f} Tm ({esc(s)}) Tj ET")

    def rule(self, x0, y, x1):
        self.ops.append(f"0.5 w {x0:.2f} {self.height - y:.2f} m {x1:.2f} {self.height - y:.2f} l S")


def write_pdf(name, pages):
    objs = {1: b"<< /Type /Catalog /Pages 2 0 R >>"}
    font_ids = {}
    n = 3
    for key, base in FONTS.items():
        font_ids[key] = n
        objs[n] = f"<< /Type /Font /Subtype /Type1 /BaseFont /{base} /Encoding /WinAnsiEncoding >>".encode()
        n += 1
    fonts = " ".join(f"/{k} {v} 0 R" for k, v in font_ids.items())
    kids = []
    for page in pages:
        content = zlib.compress("\n".join(page.ops).encode("latin-1"), 9)
        objs[n] = b"<< /Length %d /Filter /FlateDecode >>\nstream\n" % len(content) + content + b"\nendstream"
        objs[n + 1] = (f"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 {page.width} {page.height}] "
                       f"/Resources << /Font << {fonts} >> >> /Contents {n} 0 R >>").encode()
        kids.append(n + 1)
        n += 2
    objs[2] = f"<< /Type /Pages /Kids [{' '.join(f'{k} 0 R' for k in kids)}] /Count {len(kids)} >>".encode()
    out = bytearray(b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n")
    offsets = {}
    for i in sorted(objs):
        offsets[i] = len(out)
        out += b"%d 0 obj\n" % i + objs[i] + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (n)
    for i in range(1, n):
        out += b"%010d 00000 n \n" % offsets[i]
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (n, xref)
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(out)


GLYPHS = [("0020", " ", "space"), ("0021", "!", "exclam"), ("0022", '"', "quotedbl"), ("0023", "#", "numbersign"),
          ("0024", "$", "dollar"), ("0025", "%", "percent"), ("0026", "&", "ampersand"), ("0027", "'", "quotesingle"),
          ("0028", "(", "parenleft"), ("0029", ")", "parenright"), ("002A", "*", "asterisk"), ("002B", "+", "plus"),
          ("002C", ",", "comma"), ("002D", "-", "hyphen"), ("002E", ".", "period"), ("002F", "/", "slash"),
          ("0030", "0", "zero"), ("0031", "1", "one"), ("0032", "2", "two"), ("0033", "3", "three"),
          ("0034", "4", "four"), ("0035", "5", "five"), ("0036", "6", "six"), ("0037", "7", "seven"),
          ("0038", "8", "eight"), ("0039", "9", "nine"), ("003A", ":", "colon"), ("003B", ";", "semicolon"),
          ("003C", "<", "less"), ("003D", "=", "equal"), ("003E", ">", "greater"), ("003F", "?", "question")]


def glyph_table():
    """A code chart in two halves side by side: code, the glyph in four styles, its name."""
    p = Page()
    p.text(72, 60, "Standard low codes 0020 .. 003F", "F2", 12)
    half = len(GLYPHS) // 2
    for row in range(half):
        y = 90 + row * 14
        for col, (code, glyph, name) in enumerate((GLYPHS[row], GLYPHS[row + half])):
            x = 72 + col * 240
            p.text(x, y, code, "F3", 9)
            for k, font in enumerate(("F1", "F2", "F4", "F5")):
                p.text(x + 34 + 14 * k, y, glyph, font, 9)
            p.text(x + 98, y, name, "F1", 9)
    return [p]


def settings_sheet():
    """A form: labels, values and ranges in columns, right-aligned figures, a header row."""
    p = Page()
    p.text(72, 60, "Printer resolution and scaling", "F2", 12)
    heads = [("Mode", 72), ("Device", 170), ("Resolution", 250), ("Scaling", 330), ("Sheets", 450)]
    for h, x in heads:
        p.text(x, 90, h, "F2", 9)
    p.rule(72, 94, 520)
    rows = [("draft", "laserjet", "118dpi", "100% thru 120%", "12"), ("normal", "laserjet", "300dpi", "90% thru 110%", "240"),
            ("fine", "inkjet", "600dpi", "75% thru 100%", "1280"), ("photo", "inkjet", "1200dpi", "50% thru 100%", "96"),
            ("proof", "plotter", "2400dpi", "25% thru 400%", "8")]
    for r, row in enumerate(rows):
        y = 108 + r * 13
        for (_, x), cell in zip(heads[:4], row[:4]):
            p.text(x, y, cell, "F1", 9)
        p.text(480 - 5 * len(row[4]), y, row[4], "F1", 9)  # right-aligned
    p.text(72, 200, "Paper", "F2", 9)
    p.text(130, 200, "A4", "F1", 9)
    p.text(170, 200, "Letter", "F1", 9)
    p.text(220, 200, "Legal", "F1", 9)
    p.text(72, 214, "Duplex", "F2", 9)
    p.text(130, 214, "long edge", "F1", 9)
    p.text(200, 214, "short edge", "F1", 9)
    return [p]


PROSE = ("Reference managers keep the papers of a researcher together with their notes and highlights so "
         "that a passage read months ago can be found again in seconds and cited without retyping the "
         "details of its source while the text of every document is indexed for search").split()


def two_columns():
    """Prose in two columns whose lines share their baselines, margin notes (one of
    them turned upwards), a footer."""
    p = Page()
    p.text(72, 60, "Two columns of running text", "F2", 12)
    words = PROSE * 3
    for col in range(2):
        x = 72 + col * 240
        line, y, i = [], 90, col * 40
        while y < 330 and i < len(words):
            line.append(words[i])
            i += 1
            if len(" ".join(line)) > 38:
                p.text(x, y, " ".join(line), "F4", 10)
                line, y = [], y + 12
    p.text(540, 90, "note", "F5", 8)
    p.text(540, 102, "see p.4", "F5", 8)
    p.turned(50, 300, "Preprint under review", "F1", 9)
    p.text(72, 740, "Page 1", "F1", 8)
    p.text(480, 740, "Draft 2024-05-01", "F1", 8)
    return [p]


def typeset_prose():
    """Justified lines as a typesetter writes them: no blank characters, words parted by
    pen moves of a quarter em or more, and kerning of a few thousandths inside words; a
    second page with a timetable grid."""
    p = Page()
    p.text(72, 60, "Typeset text without blank characters", "F2", 12)
    words = PROSE * 2
    y, i = 90, 0
    while i < len(words) and y < 300:
        chunk = words[i:i + 9]
        i += 9
        parts = []
        for k, w in enumerate(chunk):
            if w.startswith("W") or w.startswith("T") or w.startswith("V"):
                parts += [w[0], 80, w[1:]]  # kerned pair inside a word
            elif len(w) > 6:
                parts += [w[:3], 15, w[3:]]  # a small kern inside a word
            else:
                parts.append(w)
            if k < len(chunk) - 1:
                parts.append(-300 - 20 * (k % 3))
        p.tj(72, y, parts, "F4", 10)
        y += 12
    p.tj(72, y + 10, ["Foot", -60, "note", -300, "marks", -300, "follow", -300, "words"], "F4", 10)
    p.text(150, y + 6, "1", "F4", 6)
    grid = Page()
    grid.text(72, 60, "Timetable", "F2", 12)
    days = ["Monday", "Tuesday", "Wednesday", "Thursday", "Friday"]
    for d, day in enumerate(days):
        grid.text(140 + d * 80, 90, day, "F2", 9)
    for h in range(8):
        y = 106 + h * 14
        grid.text(72, y, f"{9 + h:02d}:00", "F3", 9)
        for d in range(5):
            if (h + d) % 3:
                grid.text(140 + d * 80, y, ["seminar", "lab", "reading", "office", "lecture"][(h * 2 + d) % 5], "F1", 9)
    return [p, grid]


def main():
    write_pdf("glyph-table.pdf", glyph_table())
    write_pdf("settings-sheet.pdf", settings_sheet())
    write_pdf("two-columns.pdf", two_columns())
    write_pdf("typeset-prose.pdf", typeset_prose())


if __name__ == "__main__":
    main()
