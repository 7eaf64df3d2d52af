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

  global.paperloomRender = function (requestJson, styleXml) {
    var req = JSON.parse(requestJson);
    var items = {};
    var ids = [];
    for (var i = 0; i < req.items.length; i++) {
      items[req.items[i].id] = req.items[i];
      ids.push(req.items[i].id);
    }
    current = { items: items };
    try {
      var engine = engineFor(req.styleKey, styleXml, req.locale);
      engine.updateItems([]);
      engine.updateItems(ids);
      var pre = [];
      var out = new Array(req.clusters.length);
      var slot = {};
      for (var c = 0; c < req.clusters.length; c++) {
        var cl = req.clusters[c];
        if (!cl.items.length) { out[c] = ""; continue; }
        slot["pl-" + c] = c;
        var citation = {
          citationID: "pl-" + c,
          citationItems: cl.items,
          properties: { noteIndex: cl.noteIndex || 0 }
        };
        var res = engine.processCitationCluster(citation, pre, [], "paperloom");
        pre.push([citation.citationID, citation.properties.noteIndex]);
        var updates = res[1];
        // Updates name their citation; earlier ones may change (disambiguation).
        for (var u = 0; u < updates.length; u++) out[slot[updates[u][2]]] = updates[u][1];
      }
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
