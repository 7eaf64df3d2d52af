#!/usr/bin/env python3
"""Writes the seed corpus (fuzz/corpus/TARGET/) and the regression inputs
(fuzz/regressions/TARGET/) of the fuzz targets. Run from anywhere; the files are
committed, so this only needs running again when a seed is added or changed."""
import base64
import gzip
import io
import json
import os
import shutil
import struct
import subprocess
import tarfile
import tempfile
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
OFFICE_KINDS = ["docx", "pptx", "xlsx", "xlsb", "ods", "xls", "epub", "txt"]  # the office target's first byte
# Nesting that once ended the process: every walk of such a value recursed once a level.
DEEP = 100000
DEEP_JSON = "[" * DEEP + "]" * DEEP

# A minisign key pair kept for the seeds only (made with `minisign -G -W`): the
# seed's signature is the same on every run. It signs nothing else.
MINISIGN_PUB = ("untrusted comment: minisign public key C097096B38D6BEE9\n"
                "RWTpvtY4awmXwCDnVRUN3DLH2QHT5zhRwbr4hDa1gPovvbLvuSeV+i75\n")
MINISIGN_SEC = ("untrusted comment: minisign encrypted secret key\n"
                "RWQAAEIyAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA6b7WOGsJl8D/ouz9Fk/xNwWSAqZYEPaPKcNRPEb0"
                "GtvS77f0BrT+byDnVRUN3DLH2QHT5zhRwbr4hDa1gPovvbLvuSeV+i75AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\n")


def put(kind, target, name, data):
    folder = os.path.join(HERE, kind, target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def put_dict(name, tokens):
    folder = os.path.join(HERE, "dictionaries")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name + ".dict"), "w") as f:
        for t in tokens:
            f.write('"%s"\n' % "".join(c if 32 <= ord(c) < 127 and c not in '"\\' else "\\x%02x" % ord(c) for c in t))


def minisign_seed(installer):
    """The installer, its signature file's Base64 and the key file's Base64, split at lines of %%%%."""
    with tempfile.TemporaryDirectory() as d:
        sec = os.path.join(d, "k.sec")
        with open(sec, "w") as f:
            f.write(MINISIGN_SEC)
        payload = os.path.join(d, "payload")
        with open(payload, "wb") as f:
            f.write(installer)
        subprocess.run(["minisign", "-S", "-s", sec, "-m", payload, "-x", payload + ".minisig", "-t", "release 2.0.0"],
                       check=True, stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        with open(payload + ".minisig", "rb") as f:
            sig = f.read()
    return installer + b"\n%%%%\n" + base64.b64encode(sig) + b"\n%%%%\n" + base64.b64encode(MINISIGN_PUB.encode())


# "{port}" is the server's port: the fuzz target puts it in before sending.
def http(method, target, body="", headers="Content-Type: application/json\r\n", close=True):
    s = "%s %s HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n%s" % (method, target, headers)
    if body or method == "POST":
        s += "Content-Length: %d\r\n" % len(body.encode())
    if close:
        s += "Connection: close\r\n"
    return s + "\r\n" + body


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
    for kind in ("corpus", "regressions", "dictionaries"):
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

    put("regressions", "json_reader", "nested-100000.json", DEEP_JSON)

    json_tokens = ['{', '}', '[', ']', ':', ',', '"', 'null', 'true', 'false', '-0.0e-5', '\\u00e9', '\\ud83d']

    # ---- Zotero web API records ----
    put("corpus", "zotero_web", "items.json", json.dumps([
        {"key": "PAPER001", "version": 7, "data": {
            "key": "PAPER001", "version": 7, "itemType": "journalArticle", "title": "Deep Nets", "date": "2019-03",
            "DOI": "10.1/X", "url": " https://example.org/paper ", "publicationTitle": " eurIPS",
            "creators": [{"creatorType": "author", "firstName": "Ada", "lastName": "Lovelace"},
                         {"creatorType": "author", "name": "ACME Lab"}],
            "tags": [{"tag": "ML"}, {"tag": " b "}], "collections": ["COLL0001"], "extra": "arXiv: 2101.01234v2"}},
        {"key": "ATT00001", "version": 7, "data": {
            "key": "ATT00001", "itemType": "attachment", "parentItem": "PAPER001", "linkMode": "imported_file",
            "contentType": "application/pdf", "filename": "paper.pdf", "title": "Full Text"}},
        {"key": "ATTLINK1", "version": 7, "data": {
            "key": "ATTLINK1", "itemType": "attachment", "parentItem": "PAPER001", "linkMode": "linked_file",
            "path": "attachments:folder/x.pdf"}},
        {"key": "ANN00001", "version": 7, "data": {
            "key": "ANN00001", "itemType": "annotation", "parentItem": "ATT00001", "annotationType": "highlight",
            "annotationText": "text", "annotationColor": "#ffd400", "annotationPageLabel": "1",
            "annotationSortIndex": "00000|000001|00000", "annotationPosition": "{\"pageIndex\":0,\"rects\":[[1,2,3,4]]}"}},
        {"key": "NOTE0001", "version": 7, "data": {"key": "NOTE0001", "itemType": "note", "parentItem": "PAPER001",
                                                    "note": "<p>Hello</p>"}},
    ]))
    put("corpus", "zotero_web", "deleted.json", '{"collections": ["C1"], "items": ["I1", "I2"], "tags": ["t"]}')
    put("regressions", "zotero_web", "nested-100000.json",
        '[{"key": "A", "version": 1, "data": {"itemType": "journalArticle", "title": ' + DEEP_JSON + '}}]')
    put_dict("json", json_tokens + ['"key"', '"version"', '"data"', '"itemType"', '"parentItem"', '"creators"',
                                    '"annotationPosition"', '"linkMode"', '"notes"', '"content"', '"value"',
                                    '"jsonrpc"', '"method"', '"params"', '"result"', '"error"', '"id"'])

    # ---- zotero.sqlite: 0 and the file, or 1 and SQL run on a small library ----
    put("corpus", "zotero_sqlite", "fields.sql", b"\1" + (
        "UPDATE itemDataValues SET value = 7 WHERE value = 'T';"
        "INSERT INTO tags (tagID, name) VALUES (1, ' ML ');"
        "INSERT INTO itemTags VALUES (1, 1, 0);"
        "INSERT INTO collections VALUES (1, 'Top', NULL, 1, 'COLL0001'), (2, 'Loop', 2, 1, 'COLL0002');"
        "INSERT INTO collectionItems VALUES (1, 1, 0);"
        "INSERT INTO settings VALUES ('account', 'userID', 12345);"
        "UPDATE itemAnnotations SET position = '{\"pageIndex\":-1}', color = NULL;").encode())
    put("corpus", "zotero_sqlite", "not-a-database", b"\0SQLite format 3\0" + bytes(200))
    put("regressions", "zotero_sqlite", "nested-100000.sql", b"\1" + (
        "UPDATE itemAnnotations SET position = '" + DEEP_JSON + "';").encode())

    # ---- OpenReview notes and answers ----
    put("corpus", "openreview", "note-v2.json", json.dumps({"notes": [{"id": "abc123", "forum": "abc123", "content": {
        "title": {"value": "A Paper"}, "authors": {"value": ["Ann Lee", "Bo Li"]}, "abstract": {"value": "Text."},
        "venue": {"value": "ICLR 2024 poster"}, "venueid": {"value": "ICLR.cc/2024/Conference"},
        "keywords": {"value": ["graphs"]}, "pdf": {"value": "/pdf/abc.pdf"},
        "supplementary_material": {"value": "/attachment/abc.zip"}}}]}))
    put("corpus", "openreview", "note-v1.json", json.dumps({"notes": [{"id": "xyz", "content": {
        "title": "Old Paper", "authors": ["C D"], "pdf": "/pdf?id=xyz", "_bibtex": "@x{}"}}]}))
    put("corpus", "openreview", "error.json", '{"name": "ForbiddenError", "message": " You do not have permission "}')
    put("regressions", "openreview", "nested-100000.json",
        '{"notes": [{"id": "a", "content": {"title": {"value": ' + DEEP_JSON + '}}}]}')

    # ---- feeds ----
    put("corpus", "feed_arxiv_atom", "feed.xml",
        '<?xml version="1.0"?><feed xmlns="http://www.w3.org/2005/Atom" xmlns:arxiv="http://arxiv.org/schemas/atom">'
        '<entry><id>http://arxiv.org/abs/2401.00001v2</id><published>2024-01-01T00:00:00Z</published>'
        '<title>A  Title\n over lines</title><summary> Abstract &amp; more </summary>'
        '<author><name>Ann Lee</name></author><author><name>Bo Li</name></author>'
        '<arxiv:primary_category term="cs.LG"/><category term="cs.LG"/><category term="stat.ML"/>'
        '<link title="pdf" href="http://arxiv.org/pdf/2401.00001v2"/></entry>'
        '<entry><id>http://arxiv.org/api/errors#incorrect_id</id><title>Error</title></entry></feed>')
    put("regressions", "feed_arxiv_atom", "nested-100000.xml",
        '<feed xmlns="http://www.w3.org/2005/Atom"><entry><title>' + "<a>" * DEEP + "</a>" * DEEP + "</title></entry></feed>")
    put_dict("xml", ["<", ">", "</", "/>", "<?xml", "<!DOCTYPE", "<![CDATA[", "]]>", "&amp;", "&#x", "xmlns=",
                     "<entry>", "<title>", "<author>", "<name>", "<id>", "<link", "href=", "term="])
    put("corpus", "feed_hacker_news", "search.json", json.dumps({"hits": [
        {"url": "https://arxiv.org/abs/2401.12345v2", "objectID": "1", "title": "Show HN: a paper", "points": 90,
         "num_comments": 12},
        {"url": "https://www.arxiv.org/pdf/2401.12345", "objectID": "2", "title": "Again", "points": 95},
        {"url": "https://example.org/", "objectID": "3", "title": "Not arXiv", "points": 500}]}))
    put("regressions", "feed_hacker_news", "nested-100000.json", '{"hits": [{"url": ' + DEEP_JSON + '}]}')
    put("corpus", "feed_europe_pmc", "search.json", json.dumps({"resultList": {"result": [
        {"id": "PPR1", "title": "<i>Quokka</i>   preprint...", "doi": " 10.1101/ABC ", "authorString": "Lee A, Li B.",
         "pubYear": "2024", "bookOrReportDetails": {"publisher": "bioRxiv"}, "citedByCount": 3,
         "abstractText": "<p>One</p><p>Two &amp; three</p>", "firstPublicationDate": "2024-02-03"}]}}))
    put("regressions", "feed_europe_pmc", "nested-100000.json",
        '{"resultList": {"result": [{"id": "P", "title": ' + DEEP_JSON + '}]}}')
    put("corpus", "feed_openalex", "works.json", json.dumps({"results": [
        {"id": "https://openalex.org/W1", "doi": "https://doi.org/10.1/x", "display_name": "A Work",
         "publication_year": 2024, "publication_date": "2024-01-02", "cited_by_count": 40,
         "authorships": [{"author": {"display_name": "Ann Lee"}}],
         "primary_location": {"source": {"display_name": "Journal"}, "landing_page_url": "https://x/"},
         "abstract_inverted_index": {"Graphs": [0], "matter": [1]},
         "topics": [{"id": "https://openalex.org/T10320", "display_name": "Graphs"}],
         "ids": {"arxiv": "https://arxiv.org/abs/2401.00001"}}]}))
    put("regressions", "feed_openalex", "nested-100000.json", '{"results": [{"id": "W", "authorships": ' + DEEP_JSON + '}]}')
    put("corpus", "feed_hugging_face", "daily.json", json.dumps([
        {"paper": {"id": "2401.00001", "title": " Big  Model ", "authors": [{"name": "A"}, {"name": " "}, 3],
                   "summary": "S", "upvotes": 12, "publishedAt": "2024-01-01T00:00:00.000Z", "ai_summary": "short",
                   "githubRepo": "https://github.com/x/y"},
         "thumbnail": "https://cdn/x.PNG?v=1", "numComments": 3, "title": "Big Model"}]))
    put("regressions", "feed_hugging_face", "nested-100000.json", '[{"paper": {"id": "2401.00001", "title": ' + DEEP_JSON + '}}]')

    # ---- MCP JSON-RPC, the server's and the client's side ----
    put("corpus", "mcp_server_messages", "call.json",
        '{"jsonrpc": "2.0", "id": 7, "method": "tools/call", "params": {"name": "search_library", "arguments": {"query": "x"}}}')
    put("corpus", "mcp_server_messages", "notification.json", '{"jsonrpc": "2.0", "method": "notifications/initialized"}')
    put("corpus", "mcp_server_messages", "batch.json", '[{"jsonrpc": "2.0", "id": 1, "method": "ping"}]')
    put("regressions", "mcp_server_messages", "nested-100000.json",
        '{"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": ' + DEEP_JSON + '}')
    put("corpus", "mcp_client_messages", "stream.txt",
        'event: message\ndata: {"jsonrpc": "2.0", "id": 1, "result": {"tools": [{"name": "x", "description": "d",'
        ' "inputSchema": {"type": "object"}, "annotations": {"readOnlyHint": true}}, {"description": "no name"}]}}\n\n'
        'data: {"jsonrpc": "2.0", "id": 2, "error": {"code": -32601, "message": "Method not found"}}\n\n: comment\n')
    put("corpus", "mcp_client_messages", "answer.json", '{"jsonrpc": "2.0", "id": 1, "result": {"content": []}}')
    put("regressions", "mcp_client_messages", "nested-100000.txt",
        'data: {"jsonrpc": "2.0", "id": 1, "result": {"tools": [' + DEEP_JSON + ']}}\n\n')
    put_dict("sse", ["data:", "data: ", "event:", "id:", "retry:", ": ", "\n\n", "\r\n", "[DONE]"] + json_tokens)

    # ---- chat streams: SSE (first byte: provider bit and piece size), NDJSON (piece size) ----
    openai_stream = (
        'data: {"model": "m1", "choices": [{"delta": {"content": "Hel"}}]}\n\n'
        'data: {"choices": [{"delta": {"reasoning": "think"}}]}\n\n'
        'data: {"choices": [{"delta": {"tool_calls": [{"index": 0, "id": "c1", "function": {"name": "search_library",'
        ' "arguments": "{\\"q\\":"}}]}}]}\n\n'
        'data: {"choices": [{"delta": {"tool_calls": [{"index": 0, "function": {"arguments": "1}"}}]},'
        ' "finish_reason": "tool_calls"}], "usage": {"prompt_tokens": 3, "completion_tokens": 2}}\n\n'
        'data: [DONE]\n\n')
    anthropic_stream = (
        'event: message_start\ndata: {"type": "message_start", "message": {"usage": {"input_tokens": 12}}}\n\n'
        'data: {"type": "content_block_start", "index": 0, "content_block": {"type": "thinking"}}\n\n'
        'data: {"type": "content_block_delta", "index": 0, "delta": {"type": "thinking_delta", "thinking": "hm"}}\n\n'
        'data: {"type": "content_block_start", "index": 1, "content_block": {"type": "tool_use", "id": "t1", "name": "x"}}\n\n'
        'data: {"type": "content_block_delta", "index": 1, "delta": {"type": "input_json_delta", "partial_json": "{\\"a\\":1}"}}\n\n'
        'data: {"type": "content_block_stop", "index": 1}\n\n'
        'data: {"type": "message_delta", "usage": {"output_tokens": 3}}\n\n'
        'data: {"type": "message_stop"}\n\n')
    put("corpus", "chat_sse", "openai.txt", b"\x06" + openai_stream.encode())
    put("corpus", "chat_sse", "anthropic.txt", b"\x07" + anthropic_stream.encode())
    put("corpus", "chat_sse", "anthropic-error.txt",
        b"\x01" + b'data: {"type": "error", "error": {"type": "overloaded_error", "message": "Overloaded"}}\n\n')
    put("regressions", "chat_sse", "openai-error-nested-100000.txt", b"\x00" + ('data: {"error": ' + DEEP_JSON + '}\n\n').encode())
    put("regressions", "chat_sse", "anthropic-error-nested-100000.txt",
        b"\xff" + ('data: {"type": "error", "error": ' + DEEP_JSON + '}\n\n').encode())
    put("regressions", "chat_sse", "tool-arguments-nested-100000.txt", b"\x40" + (
        'data: {"choices": [{"delta": {"tool_calls": [{"index": 0, "id": "c1", "function": {"name": "x", "arguments": "'
        + DEEP_JSON + '"}}]}, "finish_reason": "tool_calls"}]}\n\n').encode())
    put("corpus", "chat_ndjson", "ollama.jsonl", b"\x03" + (
        '{"message": {"content": "Hel"}, "done": false}\n{"message": {"content": "lo"}, "done": false}\n'
        '{"message": {"content": ""}, "done": true, "prompt_eval_count": 12, "eval_count": 3}\n').encode())
    put("corpus", "chat_ndjson", "error.jsonl", b"\x00" + b'{"error": "model not found"}\n')
    put("corpus", "chat_ndjson", "cli.jsonl", b"\x10" + (
        '{"type": "item.completed", "item": {"type": "agent_message", "text": "Hi"}}\n'
        '{"error": {"message": "stream error"}}\n{"payloads": [{"text": "reply"}]}\nplain text\n').encode())
    put("regressions", "chat_ndjson", "nested-100000.jsonl", b"\xff" + ('{"error": ' + DEEP_JSON + '}\n').encode())

    # ---- the update feed and minisign signatures ----
    put("corpus", "update_feed", "platforms.json", json.dumps({
        "version": "v2.0.0", "notes": "Fixes", "pub_date": "2025-01-15T12:30:00Z",
        "platforms": {"linux-x86_64": {"url": "https://example.org/Orvanta-2.0.0.AppImage", "signature": "c2ln"}}}))
    put("corpus", "update_feed", "flat.json",
        '{"name": "2.0.0-rc.1+build.5", "url": "https://example.org/x", "signature": "c2ln", "pub_date": "2025-13-01"}')
    put("regressions", "update_feed", "nested-100000.json", '{"version": "2.0.0", "platforms": ' + DEEP_JSON + '}')
    put("corpus", "minisign", "signed.txt", minisign_seed(b"an installer\n"))
    put("regressions", "minisign", "nested-100000.txt", b"x\n%%%%\n" + base64.b64encode(DEEP_JSON.encode()) + b"\n%%%%\n" +
        base64.b64encode(MINISIGN_PUB.encode()))

    # ---- Obsidian and Notion conversion (first byte: the options' bits) ----
    obsidian_note = (
        "---\ntags: [a, b]\naliases:\n  - X\n---\n# Note\n\nSee [[Other Note#Part two|the part]] and [[Missing]].\n"
        "![[figure.png|200]] ![[../../etc/passwd]] ![x](files/figure.png)\n\n> [!note] Title\n> body $x^2$\n\n"
        "%%hidden%% ==mark== #tag\n\n```dataview\nLIST\n```\n\n$$\na\n$$\n")
    for bits in (0x00, 0x0f, 0x20):
        put("corpus", "obsidian_convert", "note-%02x.md" % bits, bytes([bits]) + obsidian_note.encode())
    deep_markdown = ">" * DEEP + " x\n" + "[" * DEEP + "\n"
    put("regressions", "obsidian_convert", "nested-100000.md", b"\x0f" + deep_markdown.encode())
    notion_page = (
        "# Page\n\nStatus: Done\nTags: a, b\n\nA [link](Other%200123456789abcdef0123456789abcdef.md) and "
        "![img](Page%2000000000000000000000000000000001/figure.png) and [out](../../outside.md) "
        "and [web](https://example.org).\n\n<aside>note</aside>\n")
    for bits in (0x00, 0x0f):
        put("corpus", "notion_convert", "page-%02x.md" % bits, bytes([bits]) + notion_page.encode())
    put("regressions", "notion_convert", "nested-100000.md", b"\x0f" + deep_markdown.encode())
    put_dict("markdown", ["[[", "]]", "![[", "|", "#", "^", "](", "![", "> [!", "%%", "==", "$$", "```", "---\n",
                          "\n", "%20", ".md", "<aside>"])

    # ---- the loopback server's HTTP handling ----
    put("corpus", "loopback_http", "import.txt",
        http("POST", "/import", '{"url": "https://arxiv.org/abs/2401.00001", "folder": null}'))
    put("corpus", "loopback_http", "pipelined.txt",
        http("GET", "/hello?a", headers="", close=False) + http("GET", "/hello?b", headers="", close=False) +
        http("POST", "/import", "{", close=False))
    put("corpus", "loopback_http", "chunked.txt",
        "POST /import HTTP/1.1\r\nHost: localhost:{port}\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
        "4\r\n{\"a\"\r\n3\r\n:1}\r\n0\r\n\r\n")
    put("corpus", "loopback_http", "refused.txt",
        http("POST", "/import", "{}", headers="Content-Type: text/plain\r\n") + http("GET", "/nowhere", headers=""))
    put("regressions", "loopback_http", "import-nested-100000.txt",
        http("POST", "/import", '{"url": ' + DEEP_JSON + ', "folder": null}'))
    put_dict("http", ["GET ", "POST ", " HTTP/1.1\r\n", "\r\n", "\r\n\r\n", "Host: 127.0.0.1:{port}", "Host: localhost:{port}",
                      "Content-Length: ", "Content-Type: application/json", "Transfer-Encoding: chunked",
                      "Connection: close", "Connection: keep-alive", "Origin: ", "/import", "/hello"])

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
    deep_bib = "@misc{k, note = " + "{" * DEEP + "}" * DEEP + "}\n"
    put("regressions", "bibtex", "nested-100000.bib", deep_bib)

    # ---- .bbl ----
    for name in ("plain.bbl", "abbrvnat.bbl", "unsrt.bbl"):
        put("corpus", "bbl", name, fixture("core/pipeline/testdata/bbl/" + name))
    put("regressions", "bbl", "nested-100000.bbl",
        "\\begin{thebibliography}{1}\n\\bibitem{a} " + "{" * DEEP + "}" * DEEP + "\n\\end{thebibliography}\n")

    # ---- bibliography collection: .bib, then .bbl, then .tex, split at lines of %%%% ----
    put("corpus", "bib_collect", "all-three.txt",
        refs + b"\n%%%%\n" + fixture("core/pipeline/testdata/bbl/plain.bbl") +
        b"\n%%%%\n\\documentclass{article}\\begin{document}\\cite{a1,b2} \\nocite{x}\\end{document}\n")
    put("corpus", "bib_collect", "cite-all.txt", refs + b"\n%%%%\n\n%%%%\n\\nocite{*}\n")
    put("regressions", "bib_collect", "abbreviation-used-3000-times.txt", bomb)
    put("regressions", "bib_collect", "nested-100000.txt", deep_bib + "\n%%%%\n\n%%%%\n\\cite{" + "{" * DEEP + "}\n")

    # ---- XML events ----
    put("corpus", "xml_events", "document.xml",
        '<?xml version="1.0"?><w:document xmlns:w="w"><w:body><w:p><w:r><w:t xml:space="preserve">A &amp; B &#233;</w:t>'
        "</w:r></w:p><w:p/><![CDATA[raw <text>]]></w:body></w:document>")
    put("corpus", "xml_events", "entities.xml", '<!DOCTYPE a [<!ENTITY e "boom">]><a b="&lt;&e;">&e;&unknown;</a>')
    put("corpus", "xml_events", "broken.xml", "<a><b></a>")
    put("regressions", "xml_events", "nested-100000.xml", "<a>" * DEEP + "</a>" * DEEP)

    # ---- HTML ----
    put("corpus", "html", "page.html",
        'p, div .x, #main a\n<html><head><title>T</title></head><body><div id="main" class="x y"><p>One <a href="/a">link</a>'
        '</p><div><span class="x">two</span></div></div><p>three<br>four</body></html>')
    put("corpus", "html", "broken.html", "td.c\n<table><tr><td class=c>a<td>b</table><script>x</script><p><p>")
    put("regressions", "html", "nested-100000.html", "div b\n" + "<b>" * DEEP + "<div>x")

    # ---- arXiv HTML ----
    put("corpus", "arxiv_html", "paper.html", fixture("core/pipeline/testdata/arxiv_html/paper.html"))
    put("regressions", "arxiv_html", "nested-100000.html",
        '<html><body><article class="ltx_document"><section class="ltx_section">' + "<b>" * DEEP + "</body></html>")

    # ---- sidecars (first byte picks the reader) ----
    put("corpus", "sidecars", "references.json",
        b"\0" + b'{"references": [{"arxivId": "2101.00001v2", "doi": null, "title": "A", "year": 2021}, '
        b'{"doi": "https://doi.org/10.1000/XYZ"}]}')
    put("corpus", "sidecars", "settings.json",
        b"\1" + b'{"gitAutocommit": {"enabled": true}, "readmeIndex": false, "unknownKey": [1]}')
    put("corpus", "sidecars", "metadata.yaml",
        b"\2" + b"title: A Paper\ndoi: 10.1/x\nyear: 2020\nauthors:\n  - Ann Lee\n  - Bo Li\nvenue: |\n  Multi\n  line\n")
    put("regressions", "sidecars", "references-nested-100000.json", b"\0" + ('{"references": ' + DEEP_JSON + '}').encode())
    put("regressions", "sidecars", "metadata-nested-100000.yaml", b"\2" + ("title: " + DEEP_JSON + "\n").encode())
    # Nested aliases, nine per level: a few hundred bytes that once expanded to 9^9 nodes.
    laughs = 'l0: &l0 "lol"\n' + "".join(
        "l%d: &l%d [%s]\n" % (i, i, ", ".join(["*l%d" % (i - 1)] * 9)) for i in range(1, 10))
    put("regressions", "sidecars", "metadata-nested-aliases.yaml", b"\2" + (laughs + "title: *l9\nauthors: *l9\n").encode())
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
    put("regressions", "tar_unpack", "folders-100000-deep.tar.gz", tar_gz([{"name": "a/" * DEEP + "main.tex", "data": b"x"}]))

    # ---- zip unpacking ----
    put("corpus", "zip_unpack", "source.zip", zip_bytes([
        ("main.tex", "\\documentclass{article}"), ("figs/", ""), ("figs/b.txt", "b"),
        ("../escape.txt", "no"), ("/abs.txt", "no"), ("a\\..\\..\\win.txt", "no"),
    ]))
    # A zip entry's name holds at most 65,535 bytes: folders 32,000 deep.
    put("regressions", "zip_unpack", "folders-32000-deep.zip", zip_bytes([("a/" * 32000 + "main.tex", "x")]))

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
    put("regressions", "office", "nested-100000.docx", office("docx", zip_bytes([
        ("word/document.xml", '<w:document xmlns:w="w"><w:body>' + "<w:p>" * DEEP + "</w:p>" * DEEP + "</w:body></w:document>")])))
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
