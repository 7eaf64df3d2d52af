// Host side of the CSL processor. Evaluated once per JavaScript context after the
// citeproc-js bundle; the native side calls paperloomRender(json) and reads back a JSON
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
  function place(engine, citations) {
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

  global.paperloomRender = function (requestJson, styleXml) {
    var req = JSON.parse(requestJson);
    var items = {};
    for (var i = 0; i < req.items.length; i++) items[req.items[i].id] = req.items[i];
    current = { items: items };
    try {
      var engine = engineFor(req.styleKey, styleXml, req.locale);
      var out = new Array(req.clusters.length);
      var citations = [];
      var slots = [];
      for (var c = 0; c < req.clusters.length; c++) {
        var cl = req.clusters[c];
        if (!cl.items.length) { out[c] = ""; continue; }
        citations.push({
          citationID: "pl-" + c,
          citationItems: cl.items,
          properties: { noteIndex: cl.noteIndex || 0 }
        });
        slots.push(c);
      }
      // The whole document in one batch: the works are registered once, then the
      // citations are placed in document order. Placing them one at a time with
      // processCitationCluster would register every work cited so far again at each
      // citation (and sort and disambiguate them again), which made a document of
      // a thousand citations take seconds longer than its rendering.
      engine.updateItems([]);
      var placed = place(engine, citations);
      for (var p = 0; p < placed.length; p++) out[slots[p]] = placed[p];
      var bib = null;
      if (req.bibliography) {
        var made = engine.makeBibliography();
        if (made) {
          var params = made[0];
          bib = {
            entries: made[1],
            ids: params.entry_ids.map(function (e) { return String(e[0]); })
          };
        }
      }
      // Leave no item data behind in the cached engine.
      engine.updateItems([]);
      return JSON.stringify({ citations: out, bibliography: bib });
    } finally {
      current = null;
    }
  };
})(typeof globalThis !== "undefined" ? globalThis : this);
