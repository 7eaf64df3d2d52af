// Host side of the CSL processor. Evaluated once per JavaScript context after the
// citeproc-js bundle; the native side calls paperloomRender(json) and reads back its
// answer. Output strings carry private-use markers (U+E000..U+E00F) that the native side
// turns into its output tree, so formatting never passes through HTML parsing.
(function (global) {
  "use strict";
  var CSL = global.CSL;
  var OPEN = "\uE000", CLOSE = "\uE001", LINK = "\uE004", LINK_TEXT = "\uE005", DISPLAY = "\uE006";
  var MARKERS = /[\uE000-\uE00F]/g;

  function span(code) {
    return function (state, str) { return OPEN + code + str + CLOSE; };
  }
  function display(code) {
    return function (state, str) { return DISPLAY + code + str + CLOSE; };
  }
  var quotes = CSL.Output.Formats.text["@quotes/true"];
  var innerQuotes = CSL.Output.Formats.text["@quotes/inner"];
  var passthrough = CSL.Output.Formatters.passthrough;

  CSL.Output.Formats.paperloom = {
    "text_escape": function (text) { return text ? String(text).replace(MARKERS, "") : ""; },
    "bibstart": "",
    "bibend": "",
    "@font-style/italic": span("i"),
    "@font-style/oblique": span("i"),
    "@font-style/normal": span("n"),
    "@font-variant/small-caps": span("c"),
    "@font-variant/normal": span("C"),
    "@font-weight/bold": span("b"),
    "@font-weight/normal": span("B"),
    "@font-weight/light": span("l"),
    "@text-decoration/none": span("U"),
    "@text-decoration/underline": span("u"),
    "@vertical-align/sup": span("p"),
    "@vertical-align/sub": span("q"),
    "@vertical-align/baseline": span("r"),
    "@passthrough/true": passthrough,
    "@strip-periods/true": passthrough,
    "@strip-periods/false": passthrough,
    "@quotes/true": quotes,
    "@quotes/inner": innerQuotes,
    "@quotes/false": false,
    "@bibliography/entry": function (state, str) { return str; },
    "@display/block": display("b"),
    "@display/left-margin": display("l"),
    "@display/right-inline": display("r"),
    "@display/indent": display("i"),
    "@showid/true": function (state, str) { return str; },
    "@URL/true": function (state, str) { return LINK + str + LINK_TEXT + str + CLOSE; },
    "@DOI/true": function (state, str) {
      var url = /^https?:\/\//.test(str) ? str : "https://doi.org/" + str;
      return LINK + url + LINK_TEXT + str + CLOSE;
    }
  };

  // Case mapping of plain ASCII text is the same in every language but Turkish and
  // Azerbaijani (dotted and dotless i), and the language-aware call costs many
  // times the plain one; the processor makes it for every sort key and title word.
  var ASCII = /^[\x00-\x7f]*$/;
  var DOTTED_I = /^(tr|az)(?![a-z])/i;
  function plainCase(state, str) {
    if (typeof str !== "string" || !ASCII.test(str)) return false;
    var langs = state.tmp.lang_array;
    if (!langs) return false;
    for (var i = 0; i < langs.length; i++) if (DOTTED_I.test(String(langs[i]))) return false;
    return true;
  }
  var localeLower = CSL.toLocaleLowerCase, localeUpper = CSL.toLocaleUpperCase;
  CSL.toLocaleLowerCase = function (str) {
    return plainCase(this, str) ? str.toLowerCase() : localeLower.call(this, str);
  };
  CSL.toLocaleUpperCase = function (str) {
    return plainCase(this, str) ? str.toUpperCase() : localeUpper.call(this, str);
  };

  // Sorting compares through String.prototype.localeCompare with a locale and
  // options, which in JavaScriptCore builds a new collator at each call (tens of
  // microseconds, some ten thousand times for a thousand works). The same
  // comparison goes through one collator kept per locale; the rest is the
  // processor's own getSortCompare.
  var SORT_OPTIONS = { sensitivity: "base", ignorePunctuation: true, numeric: true };
  var collators = {};
  function collatorFor(locale) {
    if (!collators.hasOwnProperty(locale)) collators[locale] = new Intl.Collator(locale, SORT_OPTIONS);
    return collators[locale];
  }
  CSL.getSortCompare = function (defaultLocale) {
    if (CSL.stringCompare) return CSL.stringCompare;
    var me = this;
    var locale = defaultLocale || "en-US";
    var strcmp = function (a, b) {
      return collatorFor(locale).compare(CSL.toLocaleLowerCase.call(me, a), CSL.toLocaleLowerCase.call(me, b));
    };
    var stripPunct = function (str) { return str.replace(/^[\[\]\'\"]*/g, ""); };
    if (!strcmp("[x", "x")) return strcmp;
    return function (a, b) { return strcmp(stripPunct(a), stripPunct(b)); };
  };

  // Building an engine looks each macro up where it is called, by walking the
  // whole style document each time (thousands of walks of a long style such as
  // APA). The macros are found instead in an index of the document made by one
  // walk, made again whenever the document's top level changes.
  var XmlJSON = CSL.XmlJSON.prototype;
  var nodesByName = XmlJSON.getNodesByName;
  function macroIndex(doc) {
    var index = {};
    (function walk(node) {
      if (!node || !node.children) return;
      if (node.name === "macro" && node.attrs && typeof node.attrs.name === "string") {
        var name = node.attrs.name;
        (index.hasOwnProperty(name) ? index[name] : (index[name] = [])).push(node);
      }
      for (var i = 0; i < node.children.length; i++) {
        if (typeof node.children[i] === "object") walk(node.children[i]);
      }
    })(doc);
    return index;
  }
  XmlJSON.getNodesByName = function (node, name, nameattrval, ret) {
    if (name !== "macro" || !nameattrval || ret || !node || node !== this.dataObj || !node.children) {
      return nodesByName.apply(this, arguments);
    }
    var memo = this.__paperloomMacros;
    if (!memo || memo.doc !== node || memo.size !== node.children.length) {
      memo = this.__paperloomMacros = { doc: node, size: node.children.length, index: macroIndex(node) };
    }
    var found = memo.index.hasOwnProperty(nameattrval) ? memo.index[nameattrval] : null;
    return found ? found.slice() : [];
  };

  // A sort key builds each macro it calls into the sort's own token list, and a
  // style's sort keys call its large name and title macros again and again (over a
  // hundred thousand tokens for APA: most of the engine's build, and all of it
  // again in every fresh process). Where the build state at a call is the one an
  // earlier call of the same macro in the same sort had, and building the macro
  // left that state as it found it, the macro's tokens are built once, in a list
  // of their own that each call runs, as the processor does for the macros of
  // citations and entries. Any other call is built in place as before.
  var expandMacro = CSL.expandMacro;
  // The whole build state, by value; null where a part of it is a token built
  // earlier (a name part waiting for its names), which a macro could take by
  // reference.
  function buildContext(b) {
    if (b.family || b.given || b["et-al"]) return null;
    try {
      return JSON.stringify(b, function (key, value) { return typeof value === "function" ? undefined : value; });
    } catch (e) {
      return null;
    }
  }
  function runMacro(tokens) {
    return function (state, Item, item) {
      var next = 0;
      while (next < tokens.length) next = CSL.tokenExec.call(state, tokens[next], Item, item);
    };
  }
  CSL.expandMacro = function (macroToken, target) {
    var build = this.build;
    var sort = build.extension ? this[build.root + build.extension] : null;
    if (!sort || sort.tokens !== target) {
      return expandMacro.call(this, macroToken, target);
    }
    var xml = this.cslXml;
    var name = macroToken.postponed_macro;
    var nodes = xml.getNodesByName(xml.dataObj, "macro", name);
    var hasDate = nodes.length ? xml.getAttributeValue(nodes[0], "macro-has-date") : false;
    var key = hasDate ? name + "@" + build.current_default_locale : name;
    if (!nodes.length || CSL.MODULE_MACROS[key] || build.macro_stack.indexOf(key) > -1) {
      return expandMacro.call(this, macroToken, target);
    }
    var direction = macroToken.strings.sort_direction;
    var start = new CSL.Token("group", CSL.START);
    if (hasDate) {
      start.execs.push(function (state) {
        if (state.tmp.extension) state.tmp["doing-macro-with-date"] = true;
      });
    }
    build.macro_stack.push(key);
    start.cslid = xml.getAttributeValue(nodes[0], "cslid");
    CSL.Node.group.build.call(start, this, target, true);
    if (!xml.getNodeValue(nodes)) CSL.error("CSL style error: undefined macro \"" + key + "\"");
    var shared = this.__paperloomSortMacros || (this.__paperloomSortMacros = {});
    var context = buildContext(build);
    var slot = build.area + "\u0000" + key + "\u0000" + context;
    var body = shared.hasOwnProperty(slot) ? shared[slot] : null;
    if (!body) {
      var built = [];
      sort.tokens = built;
      try {
        CSL.buildMacro.call(this, built, nodes);
      } finally {
        sort.tokens = target;
      }
      if (context !== null && buildContext(build) === context) {
        this.configureTokenList(built);
        shared[slot] = body = built;
      } else {
        for (var i = 0; i < built.length; i++) target.push(built[i]);
      }
    }
    if (body) {
      var call = new CSL.Token("text", CSL.SINGLETON);
      call.execs.push(runMacro(body));
      target.push(call);
    }
    var end = new CSL.Token("group", CSL.END);
    end.strings.sort_direction = direction;
    if (hasDate) {
      end.execs.push(function (state) {
        if (state.tmp.extension) state.tmp["doing-macro-with-date"] = false;
      });
    }
    CSL.Node.group.build.call(end, this, target, true);
    build.macro_stack.pop();
  };

  // Engines are costly to build (the style and its locale are compiled), so each
  // context keeps a few, keyed by style and locale; every request resets the one it
  // uses before filling it with its own items.
  var engines = {};
  var engineOrder = [];
  var MAX_ENGINES = 6;
  var current = null;

  var sys = {
    retrieveLocale: function (lang) {
      var xml = global.__paperloomLocale(String(lang));
      return xml === null || xml === undefined ? false : xml;
    },
    retrieveItem: function (id) { return current.items[id]; }
  };

  function engineFor(key, styleXml, locale) {
    var k = key + "\u0000" + (locale || "");
    var e = engines[k];
    if (e) return e;
    e = new CSL.Engine(sys, styleXml, locale || undefined, locale ? true : undefined);
    e.setOutputFormat("paperloom");
    engines[k] = e;
    engineOrder.push(k);
    if (engineOrder.length > MAX_ENGINES) delete engines[engineOrder.shift()];
    return e;
  }

  // The rendered citations of a whole document, in document order. A style whose
  // citations depend on their position (first, subsequent, ibid, near note) goes
  // through the processor's own rebuild, which shows each citation all those
  // before it. For any other style the earlier citations cannot change a later
  // one's output once every work is registered (the rebuild registers them all
  // first and places the citations without registering again), so each citation
  // is placed on its own: the rebuild's review of all earlier citations at every
  // citation, which grew with the square of the document, is left out. The
  // processor's record of the document is then set as the rebuild leaves it.
  function place(engine, citations, skipCitations) {
    var i, j;
    if (engine.opt.update_mode === CSL.POSITION) {
      var rebuilt = engine.rebuildProcessorState(citations, "paperloom");
      var strings = new Array(rebuilt.length);
      for (i = 0; i < rebuilt.length; i++) strings[i] = rebuilt[i][2];
      return strings;
    }
    var seen = {};
    var ids = [];
    for (i = 0; i < citations.length; i++) {
      for (j = 0; j < citations[i].citationItems.length; j++) {
        var id = "" + citations[i].citationItems[j].id;
        if (!seen[id]) ids.push(id);
        seen[id] = true;
      }
    }
    engine.updateItems(ids);
    if (skipCitations) {
      engine.updateUncitedItems();
      return null;
    }
    var oldMode = engine.opt.mode;
    engine.setOutputFormat("paperloom");
    var out = new Array(citations.length);
    for (i = 0; i < citations.length; i++) {
      var res = engine.processCitationCluster(citations[i], [], [], CSL.ASSUME_ALL_ITEMS_REGISTERED);
      var updates = res[1];
      for (j = 0; j < updates.length; j++) {
        if (updates[j][2] === citations[i].citationID) out[i] = updates[j][1];
      }
    }
    var reg = engine.registry.citationreg;
    reg.citationByIndex = [];
    reg.citationById = {};
    reg.citationsByItemId = {};
    for (i = 0; i < citations.length; i++) {
      var c = citations[i];
      c.properties.index = i;
      reg.citationByIndex.push(c);
      reg.citationById[c.citationID] = c;
      for (j = 0; j < c.sortedItems.length; j++) {
        var itemId = c.sortedItems[j][1].id;
        var list = reg.citationsByItemId[itemId] || (reg.citationsByItemId[itemId] = []);
        if (list.indexOf(c) === -1) list.push(c);
      }
    }
    engine.updateUncitedItems();
    engine.setOutputFormat(oldMode);
    return out;
  }

  // The answer: the citations, the bibliography's entries and their ids as one
  // text, each part after a U+E00F, which the processor's output never holds (it
  // strips every marker from the text it writes, and writes only U+E000-U+E006
  // itself): "P" then the number of citations, the number of entries (or "-"
  // without a bibliography) and whether a kept document was continued, then the
  // parts. Decoding a megabyte of JSON twice cost more than the parts themselves;
  // an answer with a part that does hold the separator goes as JSON instead.
  var SEP = "\uE00F";
  function answer(citations, bib, continued) {
    var parts = ["P", String(citations.length), bib ? String(bib.entries.length) : "-", continued ? "1" : "0"];
    var lists = bib ? [citations, bib.entries, bib.ids] : [citations];
    for (var l = 0; l < lists.length; l++) {
      var list = lists[l];
      for (var i = 0; i < list.length; i++) {
        var part = list[i] === undefined || list[i] === null ? "" : String(list[i]);
        if (part.indexOf(SEP) >= 0) {
          return JSON.stringify({ citations: citations, bibliography: bib, continued: continued });
        }
        parts.push(part);
      }
    }
    if (bib && bib.ids.length !== bib.entries.length) {
      return JSON.stringify({ citations: citations, bibliography: bib, continued: continued });
    }
    return parts.join(SEP);
  }

  function requestCitations(req) {
    var out = new Array(req.clusters.length);
    var list = [];
    for (var c = 0; c < req.clusters.length; c++) {
      var cl = req.clusters[c];
      if (!cl.items.length) { out[c] = ""; continue; }
      list.push({ slot: c, items: cl.items, noteIndex: cl.noteIndex || 0 });
    }
    return { out: out, list: list };
  }

  function bibliographyOf(made) {
    if (!made) return null;
    return { entries: made[1], ids: made[0].entry_ids.map(function (e) { return String(e[0]); }) };
  }

  // ---- Documents kept warm between renders ---------------------------------------------
  //
  // A document that is rendered again and again while it is written (a citation
  // added, moved or removed at a time) keeps its own engine with the document's
  // citations and works registered, so that a change is applied through the
  // processor's incremental entry (processCitationCluster) instead of a whole
  // rebuild. A kept document is used only while its style, locale and the data of
  // every work it has registered are what the new request sends; anything else
  // starts it again from a whole render. Its bibliography entries are kept beside
  // the processor's record of each work (sort keys, disambiguation, number): an
  // entry is written again only when that record changed.
  var sessions = {};
  var sessionOrder = [];  // least recently used first
  var MAX_SESSIONS = 3;
  // Past this many changed citations a whole render is quicker than placing them
  // one at a time.
  var MAX_CHANGED = 40;
  var nextCitation = 0;

  // A document let go gives its engine back for other renders (emptied of the
  // document's works, as every shared engine is between renders), unless the
  // processor failed on it.
  function dropSession(name, failed) {
    var s = sessions[name];
    delete sessions[name];
    var at = sessionOrder.indexOf(name);
    if (at >= 0) sessionOrder.splice(at, 1);
    if (!s || failed || engines[s.key]) return;
    try {
      s.engine.updateItems([]);
    } catch (e) {
      return;
    }
    engines[s.key] = s.engine;
    engineOrder.push(s.key);
    if (engineOrder.length > MAX_ENGINES) delete engines[engineOrder.shift()];
  }

  function touchSession(name, s) {
    var at = sessionOrder.indexOf(name);
    if (at >= 0) sessionOrder.splice(at, 1);
    sessionOrder.push(name);
    sessions[name] = s;
    s.used = Date.now();
    while (sessionOrder.length > MAX_SESSIONS) dropSession(sessionOrder[0]);
  }

  global.paperloomForgetIdle = function (idleMs) {
    var now = Date.now();
    var kept = 0;
    for (var i = sessionOrder.length - 1; i >= 0; i--) {
      var name = sessionOrder[i];
      if (now - sessions[name].used >= idleMs) dropSession(name); else kept++;
    }
    return kept;
  };

  // A bibliography entry depends on the work's data (the same while the
  // document is kept) and the processor's record of the work; entries that need
  // their neighbours (a repeated author replaced by a dash), filtered sections,
  // grouped works or empty entries are always written whole.
  function entriesCacheable(engine) {
    var opt = engine.bibliography.opt;
    if (opt["subsequent-author-substitute"]) return false;
    if (opt.exclude_types || opt.exclude_with_fields) return false;
    if (opt.consolidate_containers && opt.consolidate_containers.length) return false;
    if (engine.opt.parallel && engine.opt.parallel.enable) return false;
    return true;
  }

  // The record leaves out the work's data and, when the style never shows a
  // citation number, its place in the processor's list (which every insertion
  // before it moves).
  function recordOf(engine, id, numbered) {
    var token = engine.registry.registry[id];
    if (!token || token.siblings || token.master) return null;
    var parts = [];
    for (var key in token) {
      if (key === "ref" || (key === "seq" && !numbered)) continue;
      parts.push(key, JSON.stringify(token[key]));
    }
    return parts.join("\u0000");
  }

  function sessionBibliography(s) {
    var engine = s.engine;
    var ids = engine.registry.getSortedIds();
    var records = new Array(ids.length);
    var changed = [];
    var usable = s.entries !== null && entriesCacheable(engine);
    for (var i = 0; i < ids.length; i++) {
      records[i] = recordOf(engine, ids[i], s.numbered);
      if (records[i] === null) usable = false;
      var kept = s.entries && s.entries[ids[i]];
      if (!kept || kept.record !== records[i]) changed.push(ids[i]);
    }
    if (!entriesCacheable(engine)) {
      s.entries = null;
      return bibliographyOf(engine.makeBibliography());
    }
    var made, written = {};
    if (usable && changed.length === 0) {
      made = null;
    } else if (usable && changed.length * 2 < ids.length) {
      var include = changed.map(function (id) { return { field: "id", value: id }; });
      made = engine.makeBibliography({ include: include });
    } else {
      changed = ids;
      made = engine.makeBibliography();
    }
    if (made === false) {
      s.entries = {};
      return null;
    }
    if (made) {
      var entryIds = made[0].entry_ids;
      if (entryIds.length !== made[1].length || entryIds.length !== changed.length) {
        s.entries = {};
        if (changed === ids) return bibliographyOf(made);
        return bibliographyOf(engine.makeBibliography());
      }
      for (i = 0; i < entryIds.length; i++) {
        if (entryIds[i].length !== 1) {
          s.entries = {};
          return bibliographyOf(changed === ids ? made : engine.makeBibliography());
        }
        written[String(entryIds[i][0])] = made[1][i];
      }
    }
    var fresh = {};
    var entries = new Array(ids.length);
    for (i = 0; i < ids.length; i++) {
      var id = ids[i];
      var text = written.hasOwnProperty(id) ? written[id] : s.entries[id].entry;
      fresh[id] = { record: records[i], entry: text };
      entries[i] = text;
    }
    s.entries = fresh;
    return { entries: entries, ids: ids.map(String) };
  }

  function citationRefs(list, from, to) {
    var refs = [];
    for (var i = from; i < to; i++) refs.push([list[i].citation.citationID, list[i].noteIndex]);
    return refs;
  }

  // Which citation of the kept list each citation of the new one is, by the
  // shortest edit between the two (Myers' difference): for each new citation the
  // index of the kept one it matches, or -1. Null when more than maxEdits
  // insertions and removals separate them.
  function matchCitations(old, list, maxEdits) {
    var n = old.length, m = list.length, off = maxEdits + 1;
    var v = new Int32Array(2 * maxEdits + 3);
    var trace = [];
    for (var d = 0; d <= maxEdits; d++) {
      trace.push(v.slice());
      for (var k = -d; k <= d; k += 2) {
        var x = (k === -d || (k !== d && v[off + k - 1] < v[off + k + 1])) ? v[off + k + 1] : v[off + k - 1] + 1;
        var y = x - k;
        while (x < n && y < m && old[x].sig === list[y].sig) { x++; y++; }
        v[off + k] = x;
        if (x >= n && y >= m) return walkBack(trace, d, n, m, off);
      }
    }
    return null;
  }

  function walkBack(trace, edits, n, m, off) {
    var match = new Array(m);
    for (var i = 0; i < m; i++) match[i] = -1;
    var x = n, y = m;
    for (var d = edits; d > 0; d--) {
      var v = trace[d];
      var k = x - y;
      var prevK = (k === -d || (k !== d && v[off + k - 1] < v[off + k + 1])) ? k + 1 : k - 1;
      var prevX = v[off + prevK], prevY = prevX - prevK;
      while (x > prevX && y > prevY) { x--; y--; match[y] = x; }
      x = prevX;
      y = prevY;
    }
    while (x > 0 && y > 0) { x--; y--; match[y] = x; }
    return match;
  }

  // Applies the document's changes to a kept session; false when a whole render is
  // the better way (or the only one).
  function updateSession(s, list) {
    var old = s.list;
    var n = list.length, m = old.length;
    var match = matchCitations(old, list, 2 * MAX_CHANGED);
    if (!match) return false;
    var i;
    var renew = [];
    for (i = 0; i < n; i++) {
      if (match[i] >= 0) list[i].citation = old[match[i]].citation; else renew.push(i);
    }
    if (renew.length > MAX_CHANGED) return false;
    if (!renew.length) {
      // Nothing new: a removal, or a note number moved. One kept citation is
      // placed again with the document's list around it, which drops the removed
      // ones and moves the note numbers.
      var moved = -1;
      for (i = 0; i < n && moved < 0; i++) {
        if (list[i].citation.properties.noteIndex !== list[i].noteIndex) moved = i;
      }
      if (m === n && moved < 0) return true;
      if (n === 0) return false;
      if (moved < 0) {
        // The first kept citation after the first removed one.
        moved = 0;
        while (moved < n - 1 && match[moved] === moved) moved++;
      }
      renew.push(moved);
    }
    var pending = {};
    for (i = 0; i < renew.length; i++) pending[renew[i]] = true;
    var engine = s.engine;
    var oldMode = engine.opt.mode;
    engine.setOutputFormat("paperloom");
    try {
      for (var r = 0; r < renew.length; r++) {
        var at = renew[r];
        var cit = list[at].citation;
        if (!cit) {
          cit = list[at].citation = {
            citationID: "pl-" + (nextCitation++),
            citationItems: list[at].items,
            properties: { noteIndex: list[at].noteIndex }
          };
        }
        cit.properties.noteIndex = list[at].noteIndex;
        // The citations before this one, and those after it that the processor
        // already knows (the new ones further on come in their turn).
        var before = citationRefs(list, 0, at);
        delete pending[at];
        var after = [];
        for (i = at + 1; i < n; i++) {
          if (!pending[i]) after.push([list[i].citation.citationID, list[i].noteIndex]);
        }
        var res = engine.processCitationCluster(cit, before, after);
        var updates = res[1];
        for (i = 0; i < updates.length; i++) s.strings[updates[i][2]] = updates[i][1];
      }
    } finally {
      engine.setOutputFormat(oldMode);
    }
    return true;
  }

  function renderSession(name, req, styleXml, items) {
    var key = req.styleKey + "\u0000" + (req.locale || "");
    var s = sessions[name];
    var texts = {};
    for (var i = 0; i < req.items.length; i++) texts[req.items[i].id] = JSON.stringify(req.items[i]);
    if (s && (s.key !== key || s.styleXml !== styleXml)) s = null;
    if (s) {
      var reg = s.engine.registry.registry;
      for (var id in texts) {
        if (reg[id] && s.texts[id] !== texts[id]) { s = null; break; }
      }
    }
    var asked = requestCitations(req);
    var list = asked.list;
    for (i = 0; i < list.length; i++) list[i].sig = JSON.stringify(list[i].items);
    var failed = false;
    if (s) {
      try {
        if (!updateSession(s, list)) s = null;
      } catch (e) {
        // A kept document the processor could not change is rendered whole.
        s = null;
        failed = true;
      }
    }
    var continued = !!s;
    if (!s) {
      dropSession(name, failed);
      var engine = engines[key];
      if (engine) {
        delete engines[key];
        engineOrder.splice(engineOrder.indexOf(key), 1);
      } else {
        engine = new CSL.Engine(sys, styleXml, req.locale || undefined, req.locale ? true : undefined);
        engine.setOutputFormat("paperloom");
      }
      s = { key: key, styleXml: styleXml, numbered: styleXml.indexOf("citation-number") >= 0, engine: engine, texts: {}, list: [], strings: {}, entries: {} };
      var citations = [];
      for (i = 0; i < list.length; i++) {
        list[i].citation = {
          citationID: "pl-" + (nextCitation++),
          citationItems: list[i].items,
          properties: { noteIndex: list[i].noteIndex }
        };
        citations.push(list[i].citation);
      }
      engine.updateItems([]);
      var placed = place(engine, citations);
      for (i = 0; i < placed.length; i++) s.strings[citations[i].citationID] = placed[i];
    }
    s.texts = texts;
    s.list = list;
    touchSession(name, s);
    var live = {};
    for (i = 0; i < list.length; i++) {
      live[list[i].citation.citationID] = true;
      asked.out[list[i].slot] = s.strings[list[i].citation.citationID];
    }
    for (var cid in s.strings) if (!live[cid]) delete s.strings[cid];
    var bib = req.bibliography ? sessionBibliography(s) : null;
    return answer(asked.out, bib, continued);
  }

  // A whole render shared between two contexts on two threads: part 0 places the
  // citations, and each part writes its share of the bibliography's entries (in
  // the processor's order, part 0 the first ones). Every part registers all the
  // works the same way, so each sees the same order, numbers and disambiguation.
  // Only an entry that depends on nothing but its own work can be written apart:
  // otherwise (or for a style whose citations depend on their position, which
  // registers through its own rebuild) part 0 does everything and the other part
  // answers no entries.
  var PART_ZERO_SHARE = 0.3;
  function splittable(engine) {
    return engine.opt.update_mode !== CSL.POSITION && entriesCacheable(engine);
  }
  function partBibliography(engine, part) {
    if (!splittable(engine)) return part.index === 0 ? bibliographyOf(engine.makeBibliography()) : { entries: [], ids: [] };
    var ids = engine.registry.getSortedIds();
    var cut = Math.round(ids.length * PART_ZERO_SHARE);
    var from = part.index === 0 ? 0 : cut, to = part.index === 0 ? cut : ids.length;
    if (from >= to) return { entries: [], ids: [] };
    var include = [];
    for (var i = from; i < to; i++) include.push({ field: "id", value: String(ids[i]) });
    var made = engine.makeBibliography({ include: include });
    var bib = bibliographyOf(made);
    if (!bib || bib.entries.length !== to - from) throw new Error("the bibliography could not be shared out");
    for (i = 0; i < bib.ids.length; i++) {
      if (made[0].entry_ids[i].length !== 1 || bib.ids[i] !== String(ids[from + i])) {
        throw new Error("the bibliography could not be shared out");
      }
    }
    return bib;
  }

  global.paperloomRender = function (requestJson, styleXml) {
    var req = JSON.parse(requestJson);
    var items = {};
    for (var i = 0; i < req.items.length; i++) items[req.items[i].id] = req.items[i];
    current = { items: items };
    try {
      if (typeof req.session === "string" && req.session) {
        try {
          return renderSession(req.session, req, styleXml, items);
        } catch (e) {
          dropSession(req.session, true);
          throw e;
        }
      }
      var engine = engineFor(req.styleKey, styleXml, req.locale);
      var asked = requestCitations(req);
      var citations = [];
      for (var c = 0; c < asked.list.length; c++) {
        citations.push({
          citationID: "pl-" + c,
          citationItems: asked.list[c].items,
          properties: { noteIndex: asked.list[c].noteIndex }
        });
      }
      // The whole document in one batch: the works are registered once, then the
      // citations are placed in document order. Placing them one at a time with
      // processCitationCluster would register every work cited so far again at each
      // citation (and sort and disambiguate them again), which made a document of
      // a thousand citations take seconds longer than its rendering.
      engine.updateItems([]);
      var part = req.part && req.bibliography ? req.part : null;
      var later = part && part.index > 0;
      if (later && !splittable(engine)) {
        for (var e = 0; e < asked.out.length; e++) asked.out[e] = "";
        return answer(asked.out, { entries: [], ids: [] }, false);
      }
      var placed = place(engine, citations, later);
      if (later) {
        for (var q = 0; q < asked.out.length; q++) asked.out[q] = "";
      } else {
        for (var p = 0; p < placed.length; p++) asked.out[asked.list[p].slot] = placed[p];
      }
      var bib = !req.bibliography ? null : part ? partBibliography(engine, part) : bibliographyOf(engine.makeBibliography());
      // Leave no item data behind in the cached engine.
      engine.updateItems([]);
      return answer(asked.out, bib, false);
    } finally {
      current = null;
    }
  };
})(typeof globalThis !== "undefined" ? globalThis : this);
