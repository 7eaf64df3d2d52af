// A stand-in for the native side in a plain browser: answers the bridge's calls
// the way the desktop shell would, from a generated library. Used by the
// browser tests and for looking at the pages without the desktop program.
// Query parameters: papers=N (size of the generated library), signedIn=1, lib=1
// (a library is open at start), theme=dark, locked=1 (the app lock is on, passcode 2468).
(function () {
  var params = new URLSearchParams(location.search);
  var count = Number(params.get("papers") || 0);
  var ROOT = "/home/ana/Research Library";
  var locked = params.get("locked") === "1";
  if (locked) localStorage.setItem("paperloom.app-lock-enabled.v1", "1");
  if (params.get("theme")) localStorage.setItem("paperloom.theme.v1", params.get("theme"));
  if (params.get("signedIn") === "1" && !localStorage.getItem("paperloom.session.v1"))
    localStorage.setItem("paperloom.session.v1", JSON.stringify({ token: "t", expiresAt: Date.now() + 864e5, emailVerified: true, user: { email: "ana@example.org" } }));
  window.__plWindow = { label: "main", version: "1.1.117", defaultLibrary: ROOT };
  var words = ["Neural", "Graph", "Attention", "Sparse", "Bayesian", "Diffusion", "Causal", "Robust", "Efficient", "Contrastive", "Federated", "Quantum",
    "Models", "Networks", "Inference", "Learning", "Transformers", "Optimization", "Retrieval", "Representations", "Kernels", "Agents"];
  var names = ["Ada Byron", "Alan Turing", "Grace Hopper", "Yoshua Bengio", "Fei-Fei Li", "Geoffrey Hinton", "Daphne Koller", "Judea Pearl", "Barbara Liskov", "Donald Knuth", "Leslie Lamport", "Emmy Noether"];
  var tags = ["ml", "nlp", "vision", "theory", "to-read", "systems", "graphs", "bio"];
  var venues = ["NeurIPS", "ICML", "ICLR", "ACL", "CVPR", "JMLR", null];
  function rnd(i, n) { return ((i * 2654435761) >>> 0) % n; }
  var papers = [];
  for (var i = 0; i < count; i++) {
    papers.push({
      id: "p" + i, folderPath: ROOT + "/p" + i, pdfPath: null, arxivId: "24" + String(10 + rnd(i, 12)).padStart(2, "0") + "." + String(10000 + i).slice(-5),
      openreviewId: null, doi: null,
      title: words[rnd(i, 12)] + " " + words[12 + rnd(i + 7, 10)] + " for " + words[rnd(i + 3, 12)].toLowerCase() + " " + words[12 + rnd(i + 11, 10)].toLowerCase() + " #" + i,
      year: 2010 + rnd(i, 15), published: null, primaryCategory: "cs.LG", venue: venues[rnd(i, 7)], venueId: null,
      authors: [names[rnd(i, 12)], names[rnd(i + 5, 12)], names[rnd(i + 9, 12)]].slice(0, 1 + rnd(i, 3)),
      tags: [tags[rnd(i, 8)]].concat(rnd(i, 3) === 0 ? [tags[rnd(i + 1, 8)]] : []), mainAttachmentKind: "pdf", addedAt: 1700000000 - i,
    });
  }
  var searchTexts = null;
  var state = { schemaVersion: 3, workspaces: [], folders: [], lists: [{ id: "l1", name: "Reading group", icon: null, pinned: true, order: 0, items: papers.slice(0, 5).map(function (p) { return { paperId: p.id, addedAt: 0 }; }), createdAt: 0, updatedAt: 0 }], shortcuts: {} };
  var chats = {};
  var handlers = {
    app_capabilities: function () { return { platform: "linux" }; },
    app_platform: function () { return "linux"; },
    applock_has_passcode: function () { return locked; },
    applock_verify_passcode: function (a) { return a.passcode === "2468"; },
    app_get_prefs: function () { return null; }, app_set_prefs: function () { return null; },
    secret_store_get: function () { return null; }, secret_store_set: function () { return null; }, secret_store_delete: function () { return null; },
    task_list: function () { return []; },
    // The assistant's saved chats, kept for the page's run.
    assistant_threads_list: function () { return Object.keys(chats).sort().map(function (n) { return { name: n, text: chats[n] }; }); },
    assistant_thread_write: function (a) { chats[a.name] = a.text; return { name: a.name }; },
    assistant_thread_delete: function (a) { var had = a.name in chats; delete chats[a.name]; return { removed: had }; },
    assistant_thread_blob: function (a) { throw "No such attachment of a saved chat: " + a.blob; },
    assistant_thread_set_aside: function (a) { chats[a.name + ".corrupt"] = chats[a.name]; delete chats[a.name]; return { name: a.name + ".corrupt" }; },
    app_get_recent_roots: function () { return [ROOT, "/home/ana/Thesis"]; },
    app_get_last_root: function () { return params.get("lib") === "1" ? ROOT : null; },
    app_set_last_root: function () { return null; }, app_has_workspace_state: function () { return true; }, fs_exists: function () { return true; },
    universe_lock_acquire: function () { return { acquired: true, holder: null, heartbeatAgeMs: null }; },
    workspace_subscribe: function () { return state; },
    workspace_mutate: function (a) { return state; },
    papers_list: function (a) {
      var s = a.args.page * a.args.pageSize;
      if (a.args.afterId != null) {
        var at = papers.findIndex(function (p) { return p.id === a.args.afterId; });
        if (at < 0) throw "Other(\"The list changed while it was read: the paper to continue after is gone\")";
        s = at + 1;
      }
      return papers.slice(s, s + a.args.pageSize);
    },
    papers_search_fts: function (a) {
      var q = a.args.query.toLowerCase();
      return papers.filter(function (p) { return (p.title + " " + p.authors.join(" ")).toLowerCase().indexOf(q) >= 0; }).slice(0, a.args.limit)
        .map(function (p) { return { id: p.id, title: p.title, snippet: p.title.replace(new RegExp("(" + q + ")", "i"), "<mark>$1</mark>") }; });
    },
    papers_search_page: function (a) {
      var q = a.args.query.toLowerCase();
      // The native side searches off the page's thread; the lowered texts are
      // made once, so that the stand-in takes little of the page's time per key.
      if (!searchTexts) searchTexts = papers.map(function (p) { return (p.title + " " + p.authors.join(" ")).toLowerCase(); });
      var all = papers.filter(function (p, i) { return searchTexts[i].indexOf(q) >= 0; });
      var page = all.slice(a.args.offset || 0, (a.args.offset || 0) + (a.args.limit || 100)).map(function (p) {
        return { id: p.id, title: p.title, snippet: p.title.replace(new RegExp("(" + q + ")", "i"), "<mark>$1</mark>") };
      });
      return { total: all.length, hits: page, superseded: false };
    },
    authors_list: function () { throw "Command authors_list not found"; },
    fs_list_dir_tree: function (a) { return { name: "notes", path: a.rootPath, isDirectory: true, children: [{ name: "Ideas.md", path: a.rootPath + "/Ideas.md", isDirectory: false }, { name: "Map.graph", path: a.rootPath + "/Map.graph", isDirectory: false }, { name: "Projects", path: a.rootPath + "/Projects", isDirectory: true }] }; },
    fs_ensure_dir: function () { return null; },
    // The research graph: each paper cites a few earlier ones, and every tenth
    // cites an outside work that others cite too.
    graph_fingerprint: function () { return "0123456789abcdef"; },
    build_research_graph: function () {
      var nodes = [], edges = [], ghosts = {};
      papers.forEach(function (p, i) {
        nodes.push({ id: "pl://paper/" + p.id, kind: "paper", label: p.title, fill: "hsl(" + (220 - 14 * (p.year - 2010)) + " 85% 60%)", ring: null, isRoot: false });
        for (var k = 1; k <= 2 && i - k * (1 + rnd(i, 40)) >= 0; k++) edges.push({ source: "pl://paper/" + p.id, target: "pl://paper/p" + (i - k * (1 + rnd(i, 40))), dashed: false });
        if (i % 10 === 0) { var g = "w" + rnd(i, 50); ghosts[g] = true; edges.push({ source: "pl://paper/" + p.id, target: "pl://external/" + g, dashed: true }); }
      });
      Object.keys(ghosts).forEach(function (g) { nodes.push({ id: "pl://external/" + g, kind: "ghost", label: "Outside work " + g, fill: "#64748b", ring: null, isRoot: false }); });
      nodes.push({ id: ROOT + "/notes/Ideas.md", kind: "note", label: "Ideas", fill: "#fbbf24", ring: null, isRoot: false });
      if (papers.length) edges.push({ source: ROOT + "/notes/Ideas.md", target: "pl://paper/p0", dashed: true });
      return { nodes: nodes, edges: edges, meta: { paperCount: papers.length, noteCount: 1, ghostCount: Object.keys(ghosts).length, minYear: 2010, maxYear: 2024, fingerprint: "0123456789abcdef" } };
    },
    // No solver here: the start places, spread out.
    layout_graph: function (a) { return a.nodes.map(function (n) { return { id: n.id, x: n.x * 3, y: n.y * 3 }; }); },
    fs_read_text: function (a) { if (files[a.filePath] === undefined) throw "No such file or directory: " + a.filePath; return files[a.filePath]; },
    fs_write_text: function (a) { files[a.filePath] = a.contents; return null; },
    fs_watch: function () { return 1; }, fs_unwatch: function () { return null; },
    // Settings: the library's settings file, its sync, the keychain's git entries.
    universe_settings_get: function () { return libSettings; },
    author_anomalies: function () { return [{ kind: "ambiguous-name", authorIds: ["a1", "a2"], displayName: "Ada Byron", detail: "2 records share this name; 1 have ORCID/OpenAlex, the rest are name-only." }]; },
    arxiv_search: function (a) {
      return [1, 2, 3].map(function (n) { return { canonicalId: "arxiv:2501.0000" + n, kind: "arxiv", value: "2501.0000" + n, source: "arxiv", arxivId: "2501.0000" + n,
        title: a.args.query + " — study " + n, authors: ["Ana Lima", "Bo Chen"], year: 2025, abstract_: "We look at " + a.args.query + " from a fresh angle, with experiments." }; });
    },
    discover: function (a) {
      var q = a.args.queries[0] || "";
      var papers = [1, 2, 3].map(function (n) { return { hit: { canonicalId: "arxiv:2501.0000" + n, kind: "arxiv", value: "2501.0000" + n, source: "arxiv", arxivId: "2501.0000" + n,
        title: q + " — study " + n, authors: ["Ana Lima", "Bo Chen"], year: 2025, abstract_: "We look at " + q + " from a fresh angle, with experiments." },
        key: "arxiv:2501.0000" + n, sources: n === 1 ? ["arxiv", "crossref", "alphaxiv"] : ["arxiv"], matchedQueries: [q], score: 1 / (59 + n), inLibrary: false }; });
      return { queries: a.args.queries, sources: ["arxiv", "crossref"], papers: papers, knownCount: 0, sourceErrors: [] };
    },
    // alphaXiv: one paper's folders and the user's notes on it.
    alphaxiv_paper: function (a) {
      return { paperId: a.args.paperId, url: "https://www.alphaxiv.org/abs/" + a.args.paperId,
        folders: [{ id: "f1", name: "Reading", kind: "custom", parentId: null, paperCount: 3 }, { id: "f2", name: "Later", kind: "custom", parentId: "f1", paperCount: 0 }],
        savedIn: ["f1"], notes: "Good baseline.\nCheck the ablation in table 2." };
    },
    universe_settings_set: function (a) { var p = a.args.settings; Object.keys(p).forEach(function (k) { libSettings[k] = typeof p[k] === "object" ? Object.assign({}, libSettings[k], p[k]) : p[k]; }); return null; },
    universe_git_sync_status: function () { return { isGit: true, branch: "main", head: "a".repeat(40), upstreamHead: "b".repeat(40), remoteUrl: "https://git.example.org/ana/library.git", ahead: 1, behind: 1, dirty: 0, state: "diverged", lastCommitAt: Date.now() - 60000, lastPullAt: Date.now() - 120000, lastPushAt: null, lastError: null, errorKind: null, paused: !!conflict, autoSync: true, peers: [] }; },
    universe_git_merge_preview: function () { return conflict; },
    universe_git_merge_resolved: function (a) { window.__mockNative.resolved = a.args; conflict = null; return true; },
    universe_git_reset_preview: function () { return { head: "a".repeat(40), commits: 2, files: 3, oldestAt: Date.now() - 86400000 }; },
    universe_disk_usage: function () { return { contentBytes: 734003200, historyBytes: 52428800, files: count * 4, complete: true }; },
    device_host_name: function () { return "ana-laptop"; },
    git_credential_has: function (a) { return !!tokens[a.host]; },
    git_credential_set: function (a) { tokens[a.host] = a.token; return null; },
    git_credential_test: function () { return { ok: true, status: 200, message: "Signed in to git.example.org." }; },
    git_ssh_known_hosts: function () { return [{ host: "git.example.org", keyType: "ssh-ed25519", fingerprint: "SHA256:3tM8bb0rLq7JpOaYqWcM1mJZk3e+0Zq5x8aKcQ2y7Uo" }]; },
  };
  // OpenReview: a signed-in account with two submissions, one forum with its reviews.
  function orNote(id, kind, who, role, extra) {
    return Object.assign({ id: id, replyto: "orF1", kind: kind, invitation: "ICLR.cc/2025/Conference/-/" + kind, invitationLabel: kind,
      author: { role: role, label: who, anonId: null, signature: who }, title: null, fields: [], rating: null, confidence: null, recommendation: null,
      public: true, readers: ["Everyone"], cdateMs: Date.now() - 86400000 * 3, tmdateMs: Date.now() - 86400000 * 3, edited: false, byAuthors: role === "authors" }, extra);
  }
  var orStatus = { kind: "underReview", label: "Under review" };
  var orView = { forumId: "orF1", api: "v2", venue: { id: "ICLR.cc/2025/Conference", shortName: "ICLR 2025" }, number: 4127, title: "Sparse Graph Transformers at Scale",
    authors: ["Ana Example", "Grace Hopper"], abstractText: "We show that sparse attention over graph neighbourhoods keeps the accuracy of dense transformers at a tenth of the cost.",
    tldr: null, keywords: ["graphs"], venueLabel: "ICLR 2025 Conference Submission", status: orStatus, public: true, forumUrl: "https://openreview.net/forum?id=orF1", cdateMs: Date.now() - 86400000 * 40,
    replies: [
      orNote("orR1", "review", "Reviewer ab12", "reviewer", { rating: { value: 6, label: "marginally above the acceptance threshold", max: 10 }, confidence: { value: 4, label: "", max: 5 },
        fields: [{ key: "summary", label: "Summary", kind: "markdown", text: "The paper proposes neighbourhood-sparse attention and evaluates it on five benchmarks.", score: null, secondary: false },
          { key: "weaknesses", label: "Weaknesses", kind: "markdown", text: "The ablation on the neighbourhood radius is missing.", score: null, secondary: false }] }),
      orNote("orB1", "rebuttal", "Authors", "authors", { replyto: "orR1", cdateMs: Date.now() - 86400000 * 2, fields: [{ key: "rebuttal", label: "Rebuttal", kind: "markdown", text: "We added the radius ablation in Appendix C.", score: null, secondary: false }] }),
      orNote("orR2", "review", "Reviewer cd34", "reviewer", { rating: { value: 8, label: "accept, good paper", max: 10 }, cdateMs: Date.now() - 3600000, edited: false,
        fields: [{ key: "summary", label: "Summary", kind: "markdown", text: "A clear and well-evaluated contribution.", score: null, secondary: false }] }),
    ] };
  var orCached = { view: orView, digest: { forumId: "orF1", title: orView.title, venueShort: "ICLR 2025", number: 4127, status: orStatus, scores: [{ score: { value: 6 } }, { score: { value: 8 } }],
    reviewCount: 2, unseen: 1, lastActivityMs: Date.now() - 3600000, fetchedAtMs: Date.now(), seenAtMs: Date.now() - 86400000 },
    history: [{ noteId: "orR1", reviewer: "Reviewer ab12", from: null, to: 5, atMs: Date.now() - 86400000 * 3 }, { noteId: "orR1", reviewer: "Reviewer ab12", from: 5, to: 6, atMs: Date.now() - 86400000 }] };
  Object.assign(handlers, {
    openreview_account: function () { return { profileId: "~Ana_Example1", name: "Ana Example", email: "ana@example.org", usernames: [], expiresAtMs: Date.now() + 864e5, expired: false, remembered: true, passwordRemembered: false }; },
    openreview_list_submissions: function () { return [
      { summary: { forumId: "orF1", api: "v2", venueId: "ICLR.cc/2025/Conference", venueShort: "ICLR 2025", venueLabel: null, number: 4127, title: orView.title, status: orStatus, cdateMs: 2, tmdateMs: 2, forumUrl: orView.forumUrl }, digest: orCached.digest },
      { summary: { forumId: "orF2", api: "v2", venueId: "NeurIPS.cc/2024/Conference", venueShort: "NeurIPS 2024", venueLabel: "NeurIPS 2024 poster", number: 881, title: "Calibrated Retrieval for Long Contexts", status: { kind: "accepted", label: "NeurIPS 2024 poster" }, cdateMs: 1, tmdateMs: 1, forumUrl: "https://openreview.net/forum?id=orF2" }, digest: null },
    ]; },
    openreview_cached_digests: function () { return [orCached.digest]; },
    openreview_cached_forum: function (a) { return a.forumId === "orF1" ? orCached : null; },
    openreview_refresh_forum: function () { return { forum: orCached, changes: [{ kind: "newReview", noteId: "orR2", who: "Reviewer cd34", to: 8, key: "new:orR2" }], toNotify: [], first: false }; },
    openreview_mark_seen: function () { return orCached.digest; },
    openreview_reply_options: function () { return { forumId: "orF1", readOnly: false, options: [{ option: { invitation: "ICLR.cc/2025/Conference/Submission4127/-/Official_Comment", label: "Official Comment", kind: "comment",
      targets: ["orF1", "orR1", "orR2"], bodyField: "comment", bodyMaxLength: 5000, titleField: null, extraFields: [], readerChoices: [{ value: "everyone", label: "Everyone", mandatory: true }], canPostNew: true, expdateMs: null },
      signatures: [{ value: "ICLR.cc/2025/Conference/Submission4127/Authors", label: "Submission 4127 Authors", anonymous: true }] }] }; },
  });
  // The local MCP server: its switch and token, the catalog the page publishes
  // and the results it delivers, kept for the checks.
  var mcp = { running: false, token: "0123456789abcdef0123456789abcdef", catalog: null, delivered: [], copied: [] };
  Object.assign(handlers, {
    mcp_is_running: function () { return mcp.running; },
    mcp_start: function () { mcp.running = true; return 53118; },
    mcp_stop: function () { mcp.running = false; return null; },
    mcp_set_catalog: function (a) { mcp.catalog = a.catalog; return null; },
    mcp_get_token: function () { return mcp.token; },
    mcp_regenerate_token: function () { mcp.token = "fedcba9876543210fedcba9876543210"; return mcp.token; },
    mcp_deliver_result: function (a) { mcp.delivered.push(a); return null; },
    clipboard_write_text: function (a) { mcp.copied.push(a.text); return null; },
  });
  // The quick-entry bar: its commands are recorded, and a search sent to the
  // target window is answered the way a library window would, from the papers.
  var quickEntry = [];
  ["quick_entry_ready", "quick_entry_hide", "quick_entry_run", "quick_entry_open_app"].forEach(function (cmd) {
    handlers[cmd] = function (a) { quickEntry.push({ cmd: cmd, args: a }); return null; };
  });
  handlers["plugin:event|emit_to"] = function (a) {
    if (a.event === "quick-entry:search") {
      var q = String(a.payload.query).trim().toLowerCase();
      var hits = papers.filter(function (p) { return p.title.toLowerCase().indexOf(q) >= 0; }).slice(0, 5).map(function (p) {
        return { kind: "paper", title: p.title, detail: p.authors.slice(0, 2).join(", ") + " · " + p.year, target: p.id };
      });
      setTimeout(function () { window.__mockNative.emit("quick-entry:results", { seq: a.payload.seq, hits: hits }); }, 5);
    }
    return null;
  };
  // Voice mode: an installed recognition model and a session that is heard
  // listening, then hearing the start of a question.
  var voiceChannel = null;
  function voiceSay(message, index) {
    document.dispatchEvent(new CustomEvent("pl:bridge-channel", { detail: JSON.stringify({ id: voiceChannel, index: index, message: message }) }));
  }
  handlers.stt_models_list_installed = function () { return [{ file: "ggml-base.en.bin", sizeBytes: 147951465 }]; };
  handlers.voice_start = function (a) {
    voiceChannel = Number(String(a.channel).split(":")[1]);
    [{ type: "status", state: "loading" }, { type: "status", state: "ready" }, { type: "level", mic: 0.55, out: 0 },
      { type: "speechStart", duringPlayback: false }, { type: "partial", text: "open my notes about neural" }]
      .forEach(function (m, i) { setTimeout(function () { voiceSay(m, i); }, 20 * (i + 1)); });
    return { sessionId: "voice-1", input: { name: "default", label: "Built-in Audio Analog Stereo", isDefault: true, transport: "builtIn", headphones: null },
      output: { name: "default", label: "Built-in Audio Analog Stereo", isDefault: true, transport: "builtIn", headphones: false },
      echoMode: "speakers", aec: true, vad: "silero", tts: "none" };
  };
  ["voice_stop", "voice_set_listening", "voice_speak", "voice_end_speech", "voice_stop_speech", "voice_cue", "voice_set_vocabulary"].forEach(function (cmd) {
    handlers[cmd] = function () { return null; };
  });
  var tokens = {};
  var libSettings = { openalex: { api_key: "", polite_mailto: "ana@example.org" }, git_autocommit: { enabled: true, pull: true, push: true, interval_minutes: 5, commit_message: "" },
    zotero: {}, semantic_scholar: { api_key: "" }, epo: {}, ocr_scanned_pdfs: false, readme_index: true, obsidian_export: {} };
  // conflict=1: this device and the remote changed the same two notes.
  var conflict = params.get("conflict") === "1" ? { head: "a".repeat(40), upstream: "b".repeat(40), unrelated: false, files: [
    { path: "notes/Plan.md", base: "# Plan\n\n- read\n", ours: "# Plan\n\n- read\n- write the survey\n", theirs: "# Plan\n\n- read\n- run the experiments\n", binary: false, baseExists: true, oursExists: true, theirsExists: true },
    { path: "notes/Ideas.md", base: "ideas", ours: "ideas, mine", theirs: null, binary: false, baseExists: true, oursExists: true, theirsExists: false },
  ] } : null;
  var files = {};
  files[ROOT + "/notes/Map.graph"] = JSON.stringify({ type: "paperloom/graph", version: 1, id: "g1", name: "Reading map", nodes: papers.slice(0, 5).map(function (p, i) {
    return { id: "paper:" + p.id, ref: { kind: "paper", paperId: p.id }, x: 220 * (i % 3), y: 120 * Math.floor(i / 3), addedAt: 0 };
  }).concat([{ id: "note:" + ROOT + "/notes/Ideas.md", ref: { kind: "note", absPath: ROOT + "/notes/Ideas.md" }, x: 330, y: -110, addedAt: 0 }]), createdAt: 0 }, null, 2);
  files[ROOT + "/notes/.universe-links.json"] = JSON.stringify({ type: "paperloom/links", version: 1, links: papers.slice(1, 5).map(function (p) {
    return { a: { kind: "paper", paperId: "p0" }, b: { kind: "paper", paperId: p.id }, createdAt: 0 };
  }).concat([{ a: { kind: "note", absPath: ROOT + "/notes/Ideas.md" }, b: { kind: "paper", paperId: "p2" }, createdAt: 0 }]) });
  // The page preview cache: the key names the file and the variant, as the
  // native one does (there, a digest that also takes the file's size and time).
  var previews = { stored: {}, gets: [], puts: [] };
  function previewKey(path, variant) {
    var out = "", h = 2166136261;
    var text = path + "\u0000" + variant;
    for (var round = 0; out.length < 64; round++) {
      for (var i = 0; i < text.length; i++) h = Math.imul(h ^ text.charCodeAt(i) ^ round, 16777619) >>> 0;
      out += h.toString(16).padStart(8, "0");
    }
    return out.slice(0, 64);
  }
  handlers.preview_cache_get = function (a) {
    var key = previewKey(a.sourcePath, a.variant), hit = previews.stored[key];
    previews.gets.push({ sourcePath: a.sourcePath, variant: a.variant, hit: !!hit });
    var out = new Uint8Array(1 + (hit ? hit.length : 64));
    out[0] = hit ? 1 : 0;
    if (hit) out.set(hit, 1); else for (var i = 0; i < 64; i++) out[1 + i] = key.charCodeAt(i);
    return out;
  };
  handlers.preview_cache_put = function (a) {
    var key = a.headers["x-preview-key"];
    if (!/^[0-9a-f]{64}$/.test(key || "")) throw "preview_cache_put needs a valid x-preview-key header";
    if (!a.body.length) throw "preview_cache_put got an empty body";
    previews.stored[key] = a.body;
    previews.puts.push({ key: key, size: a.body.length, png: a.body[0] === 137 && a.body[1] === 80 && a.body[2] === 78 && a.body[3] === 71 });
    return null;
  };
  function fromBase64(text) {
    var s = atob(text), out = new Uint8Array(s.length);
    for (var i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
    return out;
  }
  function toBase64(bytes) {
    var s = "";
    for (var i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(s);
  }
  document.addEventListener("pl:bridge-call", function (e) {
    var call = JSON.parse(e.detail);
    var h = handlers[call.cmd];
    var reply;
    try {
      // A raw body comes with its headers instead of arguments.
      var value = h ? h(call.bytes !== undefined ? { body: fromBase64(call.bytes), headers: call.headers || {} } : call.args) : undefined;
      // A file's bytes travel as base64, as the desktop shell sends them.
      reply = !h ? { id: call.id, ok: false, error: "Command " + call.cmd + " not found" }
        : value instanceof Uint8Array ? { id: call.id, ok: true, bytes: toBase64(value) } : { id: call.id, ok: true, value: value };
    } catch (err) { reply = { id: call.id, ok: false, error: String(err) }; }
    setTimeout(function () { document.dispatchEvent(new CustomEvent("pl:bridge-reply", { detail: JSON.stringify(reply) })); }, 1);
  });
  window.__mockNative = { papers: papers, state: state, handlers: handlers, files: files, quickEntry: quickEntry, mcp: mcp, previews: previews,
    emit: function (event, payload) { document.dispatchEvent(new CustomEvent("pl:bridge-event", { detail: JSON.stringify({ event: event, payload: payload }) })); } };
})();
