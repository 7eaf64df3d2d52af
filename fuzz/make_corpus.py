#!/usr/bin/env python3
"""Writes the seed corpus (fuzz/corpus/TARGET/) and the regression inputs
(fuzz/regressions/TARGET/) of the fuzz targets. Run from anywhere; the files are
committed, so this only needs running again when a seed is added or changed."""
import gzip
import io
import os
import shutil
import struct
import tarfile
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
OFFICE_KINDS = ["docx", "pptx", "xlsx", "xlsb", "ods", "xls", "epub", "txt"]  # the office target's first byte


def put(kind, target, name, data):
    folder = os.path.join(HERE, kind, target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def fixture(path):
    with open(os.path.join(REPO, path), "rb") as f:
        return f.read()


def zip_bytes(entries):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in entries:
            z.writestr(zipfile.ZipInfo(name, (2024, 1, 1, 0, 0, 0)), data)
    return buf.getvalue()


def tar_gz(members):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w") as t:
        for m in members:
            info = tarfile.TarInfo(m["name"])
            info.mtime = 1700000000
            data = m.get("data", b"")
            if m.get("type") == "dir":
                info.type = tarfile.DIRTYPE
                t.addfile(info)
            elif m.get("type") in ("sym", "link"):
                info.type = tarfile.SYMTYPE if m["type"] == "sym" else tarfile.LNKTYPE
                info.linkname = m["target"]
                t.addfile(info)
            else:
                info.size = len(data)
                t.addfile(info, io.BytesIO(data))
    return gzip.compress(buf.getvalue(), mtime=0)


# ---- BIFF12 (xlsb) records ----
def varint(v):
    out = bytearray()
    while True:
        b = v & 0x7F
        v >>= 7
        out.append(b | (0x80 if v else 0))
        if not v:
            return bytes(out)


def rec(kind, body):
    return varint(kind) + varint(len(body)) + body


def wide(s):
    return struct.pack("<I", len(s)) + s.encode("utf-16-le")


def xlsb(sheet):
    return zip_bytes([
        ("xl/workbook.bin", rec(156, struct.pack("<II", 0, 1) + wide("rId1") + wide("S"))),
        ("xl/_rels/workbook.bin.rels",
         '<Relationships xmlns="x"><Relationship Id="rId1" Target="worksheets/sheet1.bin"/></Relationships>'),
        ("xl/sharedStrings.bin", rec(19, b"\0" + wide("shared"))),
        ("xl/worksheets/sheet1.bin", sheet),
    ])


def xlsb_row(r):
    return rec(0, struct.pack("<I", r) + bytes(8))


def xlsb_text(col, s):
    return rec(8, struct.pack("<II", col, 0) + wide(s))


def xlsx(rows):
    return zip_bytes([
        ("xl/workbook.xml", '<workbook xmlns="m" xmlns:r="r"><sheets><sheet name="S" sheetId="1" r:id="rId1"/></sheets></workbook>'),
        ("xl/_rels/workbook.xml.rels",
         '<Relationships xmlns="x"><Relationship Id="rId1" Target="worksheets/sheet1.xml"/></Relationships>'),
        ("xl/sharedStrings.xml", '<sst xmlns="m"><si><t>shared</t></si><si><r><t>rich</t></r></si></sst>'),
        ("xl/worksheets/sheet1.xml", '<worksheet xmlns="m"><sheetData>' + rows + "</sheetData></worksheet>"),
    ])


def ods(table):
    return zip_bytes([
        ("mimetype", "application/vnd.oasis.opendocument.spreadsheet"),
        ("content.xml", '<office:document-content xmlns:office="o" xmlns:table="t" xmlns:text="x"><office:body>'
                        '<office:spreadsheet><table:table table:name="S">' + table +
                        "</table:table></office:spreadsheet></office:body></office:document-content>"),
    ])


def office(kind, data):
    if isinstance(data, str):
        data = data.encode()
    return bytes([OFFICE_KINDS.index(kind)]) + data


def main():
    for kind in ("corpus", "regressions"):
        shutil.rmtree(os.path.join(HERE, kind), ignore_errors=True)

    # ---- JSON reader ----
    put("corpus", "json_reader", "record.json", '{"id": "W1", "year": 2020, "tags": ["a", "b"], "score": 1.5, "extra": {"k": [null, true]}}')
    put("corpus", "json_reader", "records.json", '[{"id": "a", "year": null}, ["b", 1999, [], 2e3]]\n')
    put("corpus", "json_reader", "duplicates.json", '{"id": "x", "id": "y", "year": 1}')
    put("corpus", "json_reader", "escapes.json", '{"s": "\\u00e9\\ud83d\\ude00\\n\\"q\\"", "n": -0.0e-5, "big": 18446744073709551615}')
    put("corpus", "json_reader", "broken.json", '{"id": "a",\n  "year": 20x0\n}')
    put("corpus", "json_reader", "nested.json", "[" * 40 + "]" * 40)
    # Each value's position once meant reading the text again from its start.
    put("regressions", "json_reader", "many-values.json", "[" + ",".join(["0"] * 100000) + "]")
    put("regressions", "json_reader", "many-keys.json",
        "{" + ",".join('"k%d":%d' % (i, i) for i in range(15000)) + "}")

    # ---- BibTeX ----
    refs = fixture("core/pipeline/testdata/bbl/refs.bib")
    put("corpus", "bibtex", "refs.bib", refs)
    put("corpus", "bibtex", "macros.bib",
        '@string{jtl = "Journal of Things"}\n@preamble{"\\newcommand{\\x}{x}"}\n'
        '@article{a1, author = {Doe, Jr., John and {Barnes and Noble} and van der Berg, Ann}, title = {{Deep} Nets},'
        ' journal = jtl # " Letters", year = 2020, month = jun}\n@comment{skip me}\n@misc(b2, note = "a {"}b" )\n')
    # A short file whose abbreviations double up to 1 MiB, used in 3,000 fields: 3 GB asked for.
    bomb = '@string{a0 = "' + "x" * 16 + '"}\n'
    for k in range(1, 17):
        bomb += "@string{a%d = a%d # a%d}\n" % (k, k - 1, k - 1)
    bomb += "".join("@misc{k%d, note = a16}\n" % i for i in range(3000))
    put("regressions", "bibtex", "abbreviation-used-3000-times.bib", bomb)

    # ---- .bbl ----
    for name in ("plain.bbl", "abbrvnat.bbl", "unsrt.bbl"):
        put("corpus", "bbl", name, fixture("core/pipeline/testdata/bbl/" + name))

    # ---- bibliography collection: .bib, then .bbl, then .tex, split at lines of %%%% ----
    put("corpus", "bib_collect", "all-three.txt",
        refs + b"\n%%%%\n" + fixture("core/pipeline/testdata/bbl/plain.bbl") +
        b"\n%%%%\n\\documentclass{article}\\begin{document}\\cite{a1,b2} \\nocite{x}\\end{document}\n")
    put("corpus", "bib_collect", "cite-all.txt", refs + b"\n%%%%\n\n%%%%\n\\nocite{*}\n")
    put("regressions", "bib_collect", "abbreviation-used-3000-times.txt", bomb)

    # ---- XML events ----
    put("corpus", "xml_events", "document.xml",
        '<?xml version="1.0"?><w:document xmlns:w="w"><w:body><w:p><w:r><w:t xml:space="preserve">A &amp; B &#233;</w:t>'
        "</w:r></w:p><w:p/><![CDATA[raw <text>]]></w:body></w:document>")
    put("corpus", "xml_events", "entities.xml", '<!DOCTYPE a [<!ENTITY e "boom">]><a b="&lt;&e;">&e;&unknown;</a>')
    put("corpus", "xml_events", "broken.xml", "<a><b></a>")

    # ---- HTML ----
    put("corpus", "html", "page.html",
        'p, div .x, #main a\n<html><head><title>T</title></head><body><div id="main" class="x y"><p>One <a href="/a">link</a>'
        '</p><div><span class="x">two</span></div></div><p>three<br>four</body></html>')
    put("corpus", "html", "broken.html", "td.c\n<table><tr><td class=c>a<td>b</table><script>x</script><p><p>")

    # ---- arXiv HTML ----
    put("corpus", "arxiv_html", "paper.html", fixture("core/pipeline/testdata/arxiv_html/paper.html"))

    # ---- sidecars (first byte picks the reader) ----
    put("corpus", "sidecars", "references.json",
        b"\0" + b'{"references": [{"arxivId": "2101.00001v2", "doi": null, "title": "A", "year": 2021}, '
        b'{"doi": "https://doi.org/10.1000/XYZ"}]}')
    put("corpus", "sidecars", "settings.json",
        b"\1" + b'{"gitAutocommit": {"enabled": true}, "readmeIndex": false, "unknownKey": [1]}')
    put("corpus", "sidecars", "metadata.yaml",
        b"\2" + b"title: A Paper\ndoi: 10.1/x\nyear: 2020\nauthors:\n  - Ann Lee\n  - Bo Li\nvenue: |\n  Multi\n  line\n")
    put("corpus", "sidecars", "affiliations.json",
        b"\3" + b'[{"name": "MIT", "country": "US", "yearFirst": 2001, "yearLast": 2004}, {"name": "ETH"}]')

    # ---- tar unpacking ----
    put("corpus", "tar_unpack", "source.tar.gz", tar_gz([
        {"name": "main.tex", "data": b"\\documentclass{article}"},
        {"name": "figs", "type": "dir"},
        {"name": "figs/a.txt", "data": b"a"},
        {"name": "../escape.txt", "data": b"no"},
        {"name": "/abs.txt", "data": b"no"},
        {"name": "link", "type": "sym", "target": "../../outside"},
        {"name": "hard", "type": "link", "target": "/etc/passwd"},
    ]))
    put("corpus", "tar_unpack", "single-file.gz", gzip.compress(b"\\documentclass{article}\n", mtime=0))

    # ---- zip unpacking ----
    put("corpus", "zip_unpack", "source.zip", zip_bytes([
        ("main.tex", "\\documentclass{article}"), ("figs/", ""), ("figs/b.txt", "b"),
        ("../escape.txt", "no"), ("/abs.txt", "no"), ("a\\..\\..\\win.txt", "no"),
    ]))

    # ---- office documents (first byte picks the type) ----
    put("corpus", "office", "doc.docx", office("docx", zip_bytes([
        ("word/document.xml", '<w:document xmlns:w="w"><w:body><w:p><w:r><w:t>Hello</w:t></w:r></w:p></w:body></w:document>')])))
    put("corpus", "office", "slides.pptx", office("pptx", zip_bytes([
        ("ppt/slides/slide1.xml", '<p:sld xmlns:p="p" xmlns:a="a"><a:p><a:r><a:t>Slide</a:t></a:r></a:p></p:sld>')])))
    put("corpus", "office", "book.xlsx", office("xlsx", xlsx(
        '<row r="1"><c r="A1" t="s"><v>0</v></c><c r="C1" t="b"><v>1</v></c></row>'
        '<row r="3"><c r="B3"><v>2.5</v></c><c r="C3" t="inlineStr"><is><t>in</t></is></c></row>')))
    put("corpus", "office", "book.xlsb", office("xlsb", xlsb(
        xlsb_row(0) + rec(7, struct.pack("<III", 0, 0, 0)) + rec(5, struct.pack("<IId", 2, 0, 3.5)) +
        xlsb_row(2) + rec(2, struct.pack("<III", 1, 0, (7 << 2) | 2)))))
    put("corpus", "office", "book.ods", office("ods", ods(
        '<table:table-row><table:table-cell office:value-type="string"><text:p>name</text:p></table:table-cell>'
        '<table:table-cell table:number-columns-repeated="2"/><table:table-cell office:value-type="float" office:value="42">'
        "<text:p>42</text:p></table:table-cell></table:table-row>"
        '<table:table-row table:number-rows-repeated="3"><table:table-cell table:number-columns-repeated="2" '
        'office:value-type="string"><text:p>r</text:p></table:table-cell></table:table-row>')))
    put("corpus", "office", "book.epub", office("epub", zip_bytes([
        ("mimetype", "application/epub+zip"),
        ("OEBPS/ch1.xhtml", '<html xmlns="http://www.w3.org/1999/xhtml"><body><p>Chapter</p><script>x</script></body></html>')])))
    put("corpus", "office", "notes.txt", office("txt", "plain text \xe9".encode("latin-1")))
    # Two cells far apart once filled the rectangle between them; a repeated
    # cell in a repeated row once expanded to 10^8 cells.
    put("regressions", "office", "far-cells.xlsb", office("xlsb", xlsb(
        xlsb_row(0) + xlsb_text(0, "top") + xlsb_row(16777215) + xlsb_text(0, "bottom"))))
    put("regressions", "office", "far-cells.xlsx", office("xlsx", xlsx(
        '<row r="1"><c r="A1" t="inlineStr"><is><t>a</t></is></c></row>'
        '<row r="1048576"><c r="XFD1048576" t="inlineStr"><is><t>z</t></is></c></row>')))
    put("regressions", "office", "repeated-cells.ods", office("ods", ods(
        '<table:table-row table:number-rows-repeated="10000"><table:table-cell table:number-columns-repeated="10000" '
        'office:value-type="string"><text:p>x</text:p></table:table-cell></table:table-row>')))


if __name__ == "__main__":
    main()
