"""A small hand-written PDF of text pages, for the end-to-end test and the benchmark."""

WORDS = ("graph neural sparse quantum retrieval citation kernel bayesian latent protein causal robust"
         " federated language vision diffusion manifold spectral").split()


def _escape(text):
    return text.replace("\\", "\\\\").replace("(", "\\(").replace(")", "\\)")


def text_pdf(pages=20, title="Quokka Field Notes"):
    """A letter-size PDF of `pages` pages: a heading and forty lines of words on
    each, set in the standard Helvetica (no embedded font, so pdf.js draws it
    from its standard font data). The word "Quokka" is on the first page only."""
    objs = {1: b"<< /Type /Catalog /Pages 2 0 R >>",
            3: b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"}
    kids = []
    n = 4
    for p in range(pages):
        lines = [f"BT /F1 20 Tf 72 720 Td ({_escape(title if p == 0 else f'Section {p + 1}')}) Tj ET"]
        for i in range(40):
            words = " ".join(WORDS[(p * 7 + i * 3 + k) % len(WORDS)] for k in range(9))
            lines.append(f"BT /F1 11 Tf 72 {690 - i * 15} Td ({_escape(words)}) Tj ET")
        lines.append(f"BT /F1 9 Tf 290 40 Td (Page {p + 1} of {pages}) Tj ET")
        stream = "\n".join(lines).encode("latin-1")
        page_id, content_id = n, n + 1
        n += 2
        objs[page_id] = (b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents %d 0 R"
                         b" /Resources << /Font << /F1 3 0 R >> >> >>" % content_id)
        objs[content_id] = b"<< /Length %d >>\nstream\n" % len(stream) + stream + b"\nendstream"
        kids.append(page_id)
    objs[2] = b"<< /Type /Pages /Kids [%s] /Count %d >>" % (b" ".join(b"%d 0 R" % k for k in kids), pages)
    return _pdf_file(objs)


PARAGRAPH = ("Message passing scales poorly on dense inputs, so most",
             "methods sample neighbours and keep their memory low on",
             "citation networks and other sparse graphs.",
             "A second paragraph follows the first one.")


def paragraph_pdf():
    """One letter-size page: a heading, then the lines of PARAGRAPH in 11 point
    Helvetica, 15 points apart; the third ends a sentence with its full stop."""
    lines = ["BT /F1 20 Tf 72 720 Td (Quokka Sentences) Tj ET"]
    lines += [f"BT /F1 11 Tf 72 {690 - i * 15} Td ({_escape(t)}) Tj ET" for i, t in enumerate(PARAGRAPH)]
    stream = "\n".join(lines).encode("latin-1")
    objs = {1: b"<< /Type /Catalog /Pages 2 0 R >>", 2: b"<< /Type /Pages /Kids [4 0 R] /Count 1 >>",
            3: b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
            4: b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 5 0 R /Resources << /Font << /F1 3 0 R >> >> >>",
            5: b"<< /Length %d >>\nstream\n" % len(stream) + stream + b"\nendstream"}
    return _pdf_file(objs)


def linked_pdf():
    """Three letter-size pages; a link on the first ("Figure 2") leads to the
    figure on the third, 520 points up the page."""
    def text(lines):
        return "\n".join(f"BT /F1 {size} Tf 72 {y} Td ({_escape(t)}) Tj ET" for size, y, t in lines).encode("latin-1")
    pages = [text([(18, 740, "Quokka graphs"), (11, 700, "See Figure 2 for the whole graph.")]),
             text([(18, 740, "The second page")]),
             text([(18, 740, "The third page"), (16, 500, "Figure 2: the quokka graph")]) + b"\n0.25 0.45 0.85 rg 72 300 300 180 re f"]
    objs = {1: b"<< /Type /Catalog /Pages 2 0 R >>", 2: b"<< /Type /Pages /Kids [4 0 R 6 0 R 8 0 R] /Count 3 >>",
            3: b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
            10: b"<< /Type /Annot /Subtype /Link /Rect [90 696 160 712] /Border [0 0 0] /Dest [8 0 R /XYZ 0 520 0] >>"}
    for i, stream in enumerate(pages):
        page_id = 4 + 2 * i
        annots = b" /Annots [10 0 R]" if i == 0 else b""
        objs[page_id] = (b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents %d 0 R"
                         b" /Resources << /Font << /F1 3 0 R >> >>%s >>" % (page_id + 1, annots))
        objs[page_id + 1] = b"<< /Length %d >>\nstream\n" % len(stream) + stream + b"\nendstream"
    return _pdf_file(objs)


def _pdf_file(objs):
    """The file of these numbered objects (1 the catalogue), with its cross-reference table."""
    out = bytearray(b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n")
    offsets = {}
    for i in sorted(objs):
        offsets[i] = len(out)
        out += b"%d 0 obj\n" % i + objs[i] + b"\nendobj\n"
    xref = len(out)
    count = max(objs) + 1
    out += b"xref\n0 %d\n0000000000 65535 f \n" % count
    for i in range(1, count):
        out += b"%010d 00000 n \n" % offsets[i]
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (count, xref)
    return bytes(out)


if __name__ == "__main__":
    import sys
    with open(sys.argv[1], "wb") as f:
        f.write(text_pdf(int(sys.argv[2]) if len(sys.argv) > 2 else 20))
