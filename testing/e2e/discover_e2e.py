"""Discover and Recommendations in the real application: one search of two
fake catalogues (the arXiv fake of app_e2e and a Crossref stand-in here), a hit
imported and shown as held on the next search; the Hacker News and Hugging Face
feeds from stand-ins, a feed's period switched; a DOI-only item of the OpenAlex
rising feed added while the catalogues give no answer, which keeps its row's
title and authors; co-citation recommendations for
two seed papers that cite the same outside work, then the works citing both
from an OpenAlex stand-in; an OpenAlex topic found by name and its details.

configure(env) runs before the application starts; discover(d) on the
signed-in workspace.
"""
import json
import os
import re
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from app_e2e import check, shot, wait_for, in_workspace

QUERY = "numbat quokka"
NO_STEPS = {k: False for k in ("text", "figures", "references", "crossref", "openalex", "autoTag", "downloadSource", "compress")}


def _folder_of(root, pid):
    """The folder that holds paper `pid` now: the library may have renamed it after its title."""
    for name in os.listdir(root):
        meta = os.path.join(root, name, "metadata.yaml")
        if os.path.isfile(meta):
            with open(meta, encoding="utf-8") as f:
                if re.search(rf"^id:\s*['\"]?{re.escape(pid)}['\"]?\s*$", f.read(), re.M):
                    return os.path.join(root, name)
    raise RuntimeError(f"no folder holds paper {pid}")


SEEDS = [
    ("wombat-one", "Wombat Burrows One", "10.5555/wombat.one"),
    ("wombat-two", "Wombat Burrows Two", "10.5555/wombat.two"),
]
SHARED = "10.5555/shared.wombat"
OFFLINE_DOI = "10.5555/offline.wombat"
ASKED = []
# The arXiv site the program knows (the arXiv fake of app_e2e): the stories link there.
ARXIV_SITE = ["https://arxiv.org"]


def hf_item(arxiv_id, title):
    return {"paper": {"id": arxiv_id, "title": title, "authors": [{"name": "Ada Lovelace"}], "upvotes": 7}, "numComments": 2}


class Feeds(BaseHTTPRequestHandler):
    def do_GET(self):
        url = urllib.parse.urlparse(self.path)
        q = urllib.parse.parse_qs(url.query)
        ASKED.append(self.path)
        body = None
        # The DOI-only work of the rising feed is unknown to a catalogue that cannot
        # be reached: its look-ups get no answer at all.
        if "offline.wombat" in urllib.parse.unquote(self.path) and "primary_topic" not in self.path:
            self.close_connection = True
            return
        # The Crossref search of the e2e query only; any other Crossref request
        # (the processing after an import) is "not here", as before.
        if url.path == "/works" and q.get("filter", [""])[0] in ("cites:W901", "cites:W902"):
            body = {"results": [{"id": "https://openalex.org/W990", "display_name": "The wombat follow-up", "publication_year": 2024,
                                 "authorships": [{"author": {"display_name": "Mary Somerville"}}]}], "meta": {"next_cursor": None}}
        elif url.path == "/works" and "primary_topic.id:T4242" in q.get("filter", [""])[0]:
            body = {"results": [{"id": "https://openalex.org/W777", "doi": f"https://doi.org/{OFFLINE_DOI}", "title": "Offline Wombat Atlas",
                                 "publication_year": 2021, "publication_date": "2021-06-01", "cited_by_count": 9,
                                 "authorships": [{"author": {"display_name": "Mary Anning"}}, {"author": {"display_name": "Ada Lovelace"}}],
                                 "primary_location": {"source": {"display_name": "Journal of Burrows"}}}]}
        elif url.path == "/autocomplete/topics" and "wombat" in q.get("q", [""])[0]:
            body = {"results": [{"id": "https://openalex.org/T4242", "display_name": "Wombat ecology", "hint": "Burrowing marsupials",
                                 "works_count": 321}]}
        elif url.path == "/topics/T4242":
            body = {"id": "https://openalex.org/T4242", "display_name": "Wombat ecology", "description": "Studies of wombat burrows.",
                    "keywords": ["burrows", "marsupials"], "subfield": {"display_name": "Ecology"}, "works_count": 321}
        elif url.path == "/works" and "numbat" in q.get("query", [""])[0]:
            body = {"message": {"items": [{"DOI": "10.5555/numbat.1", "title": ["Numbat Networks for Search"],
                                           "author": [{"given": "Grace", "family": "Hopper"}], "issued": {"date-parts": [[2023]]}}]}}
        elif url.path == "/api/v1/search":
            body = {"hits": [{"url": ARXIV_SITE[0] + "/abs/2401.01234", "objectID": "4242", "title": "Quokka graphs on HN",
                              "points": 88, "num_comments": 12}]}
        elif url.path == "/api/daily_papers":
            if q.get("sort") == ["trending"]:
                body = [hf_item("2401.01234", "Trending Quokka")]
            elif "week" in q:
                body = [hf_item(f"2401.0{i:04d}", f"Weekly paper {i}") for i in range(1, 10)]
            else:
                body = []
        # The works of the Import page's DOI list (link_import_e2e), by Crossref's look-up of one DOI.
        works = __import__("link_import_e2e").WORKS
        doi = urllib.parse.unquote(url.path)[len("/works/"):] if url.path.startswith("/works/") else None
        if body is None and doi in works:
            body = __import__("link_import_e2e").crossref_work(doi)
        if body is None:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        data = json.dumps(body).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


def configure(env):
    ARXIV_SITE[0] = env.get("PAPERLOOM_ENDPOINT_ARXIV", ARXIV_SITE[0])
    server = ThreadingHTTPServer(("127.0.0.1", 0), Feeds)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = f"http://127.0.0.1:{server.server_address[1]}"
    for name in ("CROSSREF", "HACKERNEWS_API", "HUGGINGFACE", "OPENALEX"):
        env[f"PAPERLOOM_ENDPOINT_{name}"] = url


def rows(d):
    return d.execute("return [...document.querySelectorAll('#discover-hits .discover-hit')].map(li =>"
                     " [li.querySelector('b').textContent, li.dataset.known, li.querySelector(':scope > .row > button:last-child').textContent])")


def search(d):
    d.click("#discover-search")
    return wait_for(lambda: (lambda r: r if r and len(r) >= 2 else None)(rows(d)), timeout=60)


def discover(d, home):
    if not in_workspace(d, "Discover"):
        return
    last = d.invoke("app_get_last_root")
    root = last.get("value") if last.get("ok") else None
    if not root:
        check("the open library is known", False, repr(last))
        return
    d.click("#nav-discover")
    wait_for(lambda: d.find("#discover-queries"), timeout=20)
    d.type("#discover-queries", QUERY)
    # arXiv and Crossref; OpenAlex off.
    d.act("const l = [...document.querySelectorAll('.discover-sources label')].find(l => l.textContent.includes('OpenAlex'));"
          " if (!l) return false; if (l.querySelector('input').checked) l.querySelector('input').click(); return true;",
          what="OpenAlex among the sources")
    first = search(d)
    titles = [r[0] for r in first or []]
    check("one search lists the hits of both catalogues",
          "Quokka Graphs for Citation Retrieval" in titles and "Numbat Networks for Search" in titles, repr(first))
    shot(d, "discover-search")
    quokka = next((r for r in first or [] if r[0].startswith("Quokka")), None)
    if quokka and quokka[1] != "true":
        d.act("const li = [...document.querySelectorAll('#discover-hits .discover-hit')].find(li => li.textContent.includes('Quokka'));"
              " const b = li && li.querySelector(':scope > .row > button:last-child'); if (!b) return false; b.click(); return true;",
              what="the Quokka hit's add button")
        added = wait_for(lambda: d.execute(
            "const li = [...document.querySelectorAll('#discover-hits .discover-hit')].find(li => li.textContent.includes('Quokka'));"
            " return li && li.querySelector(':scope > .row > button:last-child').textContent === 'In library'"), timeout=120)
        check("the hit is imported from its row", bool(added), repr(rows(d)))
        listed = wait_for(lambda: (lambda l: l if l.get("ok") and any(p.get("arxivId") == "2401.01234" for p in l["value"]) else None)(
            d.invoke("papers_list", {"args": {"rootPath": root}})), timeout=120)
        check("the index holds the imported paper", bool(listed))
    answer = d.invoke("discover", {"args": {"queries": [QUERY], "sources": ["arxiv", "crossref"], "rootPath": root}})
    check("the discovery command counts the imported paper as known",
          answer.get("ok") and answer["value"]["knownCount"] == 1 and answer["value"]["papers"][-1]["inLibrary"], repr(answer))
    # The page keeps the earlier list until the new answer replaces it.
    d.click("#discover-search")
    held = wait_for(lambda: (lambda r: r if r and r[-1][0].startswith("Quokka") and r[-1][1] == "true" else None)(rows(d)), timeout=60)
    check("the next search marks the imported paper as held and lists it last",
          bool(held) and held[-1][2] == "In library", repr(rows(d)))

    # Feeds: Hacker News first, then Hugging Face, whose period is switched.
    d.click_found("[...document.querySelectorAll('[role=tab]')].find(b => b.textContent === 'Feeds')")
    hn = wait_for(lambda: d.execute("const i = document.querySelector('#feed-items'); return i && i.textContent"), timeout=60)
    check("the Hacker News feed shows the discussed arXiv paper with its points",
          bool(hn) and "Quokka Graphs for Citation Retrieval" in hn and "88 points" in hn, repr(hn))
    d.click_found("[...document.querySelectorAll('[role=radio]')].find(b => b.textContent === 'Hugging Face')")
    trending = wait_for(lambda: d.execute("const i = document.querySelector('#feed-items'); return i && i.textContent.includes('Trending Quokka')"), timeout=60)
    check("the Hugging Face feed shows its trending papers", bool(trending))
    d.click_found("[...document.querySelectorAll('[role=radio]')].find(b => b.textContent === 'This week')")
    week = wait_for(lambda: d.execute("const i = document.querySelector('#feed-items'); const m = document.querySelector('#feed-meta');"
                                      " return i && i.textContent.includes('Weekly paper 1') && m && m.textContent"), timeout=60)
    check("switching the period to this week shows that week's papers and the period", bool(week) and "Period 20" in week, repr(week))
    check("the week was asked by its ISO week", any("week=" in p for p in ASKED), repr(ASKED[-5:]))
    shot(d, "discover-feeds")

    # A feed item known only by its DOI, added while Crossref and OpenAlex cannot
    # be reached: the paper keeps the title and authors its row showed.
    d.click_found("[...document.querySelectorAll('[role=radio]')].find(b => b.textContent === 'OpenAlex rising')")
    wait_for(lambda: d.find("[aria-label='OpenAlex topics']"), timeout=20)
    d.type("[aria-label='OpenAlex topics']", "T4242")
    d.on('[aria-label="OpenAlex topics"]', "arguments[0].form.requestSubmit()")
    shown = wait_for(lambda: d.execute("const i = document.querySelector('#feed-items'); return i && i.textContent.includes('Offline Wombat Atlas')"), timeout=60)
    check("the rising feed lists the DOI-only work", bool(shown))
    d.act("const li = [...document.querySelectorAll('#feed-items .discover-hit')].find(li => li.textContent.includes('Offline Wombat Atlas'));"
          " const b = li && [...li.querySelectorAll('button')].find(b => b.textContent === 'Add'); if (!b) return false; b.click(); return true;",
          what="the Add button of the DOI-only item")
    offline = wait_for(lambda: (lambda l: next((p for p in l["value"] if (p.get("doi") or "").lower() == OFFLINE_DOI), None) if l.get("ok") else None)(
        d.invoke("papers_list", {"args": {"rootPath": root}})), timeout=120)
    check("a DOI-only item added with the catalogues out of reach keeps its row's title and authors",
          bool(offline) and offline.get("title") == "Offline Wombat Atlas" and offline.get("authors") == ["Mary Anning", "Ada Lovelace"], repr(offline))
    check("the catalogues were asked and did not answer", any("offline.wombat" in urllib.parse.unquote(p) and "primary_topic" not in p for p in ASKED), repr(ASKED[-5:]))
    # The import's notices, from the notice centre's stored list (a toast fades).
    notices = ("const raw = localStorage.getItem('paperloom.notifications.v1'); const v = raw ? JSON.parse(raw) : {items: []};"
               " return (v.items || []).filter(n => n.source === 'Import').map(n => n.title + ' ' + (n.body || '')).join(' | ')")
    said = wait_for(lambda: (lambda t: t if "offline.wombat" in t else None)(d.execute(notices) or ""), timeout=120)
    check("the notice says the paper keeps its row's details, never that the DOI has a typo",
          bool(said) and "keeps the title, authors and year its row showed" in said
          and "typo" not in next((x for x in said.split(" | ") if "offline.wombat" in x), "typo"),
          repr(d.execute(notices)))

    # Co-citation: two seeds citing the same outside work.
    for pid, title, doi in SEEDS:
        folder = os.path.join(root, pid)
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "metadata.yaml"), "w") as f:
            f.write(f"id: {pid}\ntitle: {title}\nauthors:\n  - Ada Lovelace\ndoi: {doi}\npublished: '2022-05-01'\n")
        with open(os.path.join(folder, "references.json"), "w") as f:
            json.dump({"version": 2, "references": [{"doi": SHARED, "title": "The shared wombat study", "year": 2019}]}, f)
    done = d.invoke("pipeline_reprocess_batch", {"args": {"rootPath": root, "paperIds": [s[0] for s in SEEDS], "options": NO_STEPS, "concurrency": 2}})
    rebuilt = d.invoke("pipeline_rebuild_connections", {"args": {"rootPath": root}})
    check("the seed papers are indexed with their citations", done.get("ok") and rebuilt.get("ok"), repr((done, rebuilt)))
    d.click("#nav-recommendations")
    ready = wait_for(lambda: d.execute("return [...document.querySelectorAll('.recs-seed-list label')].filter(l => l.textContent.includes('Wombat Burrows')).length === 2"), timeout=60)
    check("the Recommendations page lists the seed papers", bool(ready))
    # One seed at a time, as a hand chooses them: each choice shows in the button's count.
    # The page may still be settling in (its tab mounting again); a choice that did not
    # take is made again, as a hand would.
    choose = ("const l = [...document.querySelectorAll('.recs-seed-list label')].find(l => l.textContent.includes(arguments[0]));"
              " if (l && !l.querySelector('input').checked) l.querySelector('input').click();"
              " const b = document.querySelector('#recs-ask'); return b && b.textContent.includes(arguments[1]);")
    for n, (_, title, _) in enumerate(SEEDS, 1):
        counted = wait_for(lambda: d.execute(choose, title, f"for {n} paper"), timeout=20, step=0.5)
        if not counted:
            check(f"choosing {title} counts it as a seed", False,
                  repr(d.execute("return [document.querySelector('#recs-ask').textContent, ...[...document.querySelectorAll('.recs-seed-list label')]"
                                 ".map(l => l.textContent + ':' + l.querySelector('input').checked)]")))
    d.click("#recs-ask")
    rec = wait_for(lambda: d.execute("const r = document.querySelector('#recs-rows'); return r && r.textContent"), timeout=60)
    check("co-citation recommends the work both seeds cite, cited by both",
          bool(rec) and "The shared wombat study" in rec and "Cited by 2 of 2" in rec, repr(rec))
    shot(d, "recommendations")

    # Citing works from OpenAlex: each seed's sidecar names its matched work.
    for (pid, _, _), work in zip(SEEDS, ("W901", "W902")):
        with open(os.path.join(_folder_of(root, pid), "openalex.json"), "w") as f:
            json.dump({"matched_id": f"https://openalex.org/{work}"}, f)
    d.click_found("[...document.querySelectorAll('[role=tab]')].find(b => b.textContent === 'Citing works')")
    d.click("#recs-ask")
    citing = wait_for(lambda: d.execute("const r = document.querySelector('#recs-rows'); return r && r.textContent.includes('wombat follow-up') && r.textContent"), timeout=60)
    check("citation chasing recommends the work citing both seeds", bool(citing) and "Cites 2 of 2" in citing, repr(citing))
    check("OpenAlex was asked for the works citing each seed",
          sum(1 for p in ASKED if "filter=cites%3AW90" in p) == 2, repr([p for p in ASKED if "cites" in p]))
    shot(d, "recommendations-citing")

    # Topics: one found in OpenAlex by name, then its details.
    d.click("#nav-discover")
    d.click_found("[...document.querySelectorAll('[role=tab]')].find(b => b.textContent === 'Topics')")
    wait_for(lambda: d.find("#topic-query"), timeout=20)
    d.type("#topic-query", "wombat")
    d.on("#topic-query", "arguments[0].form.requestSubmit()")
    hits = wait_for(lambda: d.execute("const h = document.querySelector('#topic-search-hits'); return h && h.textContent"), timeout=60)
    check("the topic search lists the OpenAlex topic", bool(hits) and "Wombat ecology" in hits and "321 works" in hits, repr(hits))
    d.script_click("#topic-search-hits button")
    details = wait_for(lambda: d.execute("const t = document.querySelector('.topic-details'); return t && t.textContent"), timeout=60)
    check("the topic's details show its description and keywords",
          bool(details) and "Studies of wombat burrows." in details and "marsupials" in details, repr(details))
    shot(d, "discover-topics")
