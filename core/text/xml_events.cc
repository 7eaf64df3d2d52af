#include "core/text/xml_events.h"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/xmlerror.h>

#include <climits>
#include <cstring>
#include <mutex>

namespace paperloom_core::text::xml {

namespace {

struct State {
  const std::function<bool(const Event&)>* on_event = nullptr;
  xmlParserCtxtPtr ctxt = nullptr;
  bool stopped = false;
  std::optional<std::string> error;  // the fault that ended the scan
  int skip_end = 0;  // end events of empty elements, already reported as Empty
  std::vector<bool> empty_stack;
  std::string name;
  std::vector<std::pair<std::string, std::string>> attrs;
  std::string text;  // adjacent character runs, delivered as one event
};

void flush_text(State* s);

void stop(State* s) {
  if (!s->stopped) {
    flush_text(s);
    s->stopped = true;
    xmlStopParser(s->ctxt);
  }
}

void emit(State* s, const Event& e) {
  if (s->stopped) return;
  if (!(*s->on_event)(e)) stop(s);
}

void flush_text(State* s) {
  if (s->text.empty()) return;
  std::string t;
  t.swap(s->text);
  emit(s, Event{Event::Kind::Text, {}, t});
}

void deliver(State* s, const Event& e) {
  flush_text(s);
  emit(s, e);
}

std::string qualified(const xmlChar* localname, const xmlChar* prefix) {
  std::string n;
  if (prefix) {
    n = reinterpret_cast<const char*>(prefix);
    n.push_back(':');
  }
  n += reinterpret_cast<const char*>(localname);
  return n;
}

void on_start(void* ctx, const xmlChar* localname, const xmlChar* prefix, const xmlChar*, int, const xmlChar**,
              int nb_attributes, int, const xmlChar** attributes) {
  auto* s = static_cast<State*>(ctx);
  if (s->stopped) return;
  s->name = qualified(localname, prefix);
  s->attrs.clear();
  for (int i = 0; i < nb_attributes; ++i) {
    const xmlChar** a = attributes + 5 * i;
    s->attrs.emplace_back(qualified(a[0], a[1]),
                          std::string(reinterpret_cast<const char*>(a[3]), static_cast<size_t>(a[4] - a[3])));
  }
  // The start callback runs before the parser looks past the attributes, so "/>"
  // still lies ahead for an empty element.
  const xmlChar* cur = s->ctxt->input ? s->ctxt->input->cur : nullptr;
  const xmlChar* end = s->ctxt->input ? s->ctxt->input->end : nullptr;
  const bool empty = cur && end && end - cur >= 2 && cur[0] == '/' && cur[1] == '>';
  s->empty_stack.push_back(empty);
  Event e{empty ? Event::Kind::Empty : Event::Kind::Start, s->name, {}, &s->attrs};
  deliver(s, e);
}

void on_end(void* ctx, const xmlChar* localname, const xmlChar* prefix, const xmlChar*) {
  auto* s = static_cast<State*>(ctx);
  bool empty = false;
  if (!s->empty_stack.empty()) {
    empty = s->empty_stack.back();
    s->empty_stack.pop_back();
  }
  if (s->stopped || empty) return;
  flush_text(s);
  std::string n = qualified(localname, prefix);
  deliver(s, Event{Event::Kind::End, n, {}, nullptr});
}

void on_text(void* ctx, const xmlChar* ch, int len) {
  auto* s = static_cast<State*>(ctx);
  if (!s->stopped) s->text.append(reinterpret_cast<const char*>(ch), static_cast<size_t>(len));
}

void on_cdata(void* ctx, const xmlChar* ch, int len) {
  auto* s = static_cast<State*>(ctx);
  deliver(s, Event{Event::Kind::CData, {}, std::string_view(reinterpret_cast<const char*>(ch), static_cast<size_t>(len))});
}

// Entities are never looked up, so none is ever expanded.
xmlEntityPtr no_entity(void*, const xmlChar*) { return nullptr; }

void on_error(void* user, xmlErrorPtr err) {
  auto* s = static_cast<State*>(user);
  if (!err || err->level == XML_ERR_WARNING) return;
  // An entity the document never declared (XHTML's &nbsp;, say) drops itself; any
  // other fault ends the scan with what was read so far.
  if (err->code == XML_ERR_UNDECLARED_ENTITY || err->code == XML_WAR_UNDECLARED_ENTITY) return;
  // Names are taken as written; an undeclared prefix is no reason to stop.
  if (err->domain == XML_FROM_NAMESPACE) return;
  if (s->stopped) return;  // the caller had what it wanted; a fault after that is not its concern
  std::string message = err->message ? err->message : "malformed XML";
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  s->error = std::move(message);
  stop(s);
}

}  // namespace

std::string_view local_name(std::string_view q) {
  auto p = q.find(':');
  return p == std::string_view::npos ? q : q.substr(p + 1);
}

std::optional<std::string> scan(std::string_view utf8, const std::function<bool(const Event&)>& on_event) {
  static std::once_flag init;
  std::call_once(init, [] { xmlInitParser(); });
  if (utf8.size() > static_cast<size_t>(INT_MAX)) utf8 = utf8.substr(0, INT_MAX);

  xmlSAXHandler sax;
  std::memset(&sax, 0, sizeof sax);
  sax.initialized = XML_SAX2_MAGIC;
  sax.startElementNs = on_start;
  sax.endElementNs = on_end;
  sax.characters = on_text;
  sax.ignorableWhitespace = on_text;
  sax.cdataBlock = on_cdata;
  sax.getEntity = no_entity;
  sax.getParameterEntity = no_entity;
  sax.serror = on_error;

  State state;
  state.on_event = &on_event;
  // The callbacks get the state as their user data (not the context), which also
  // keeps the parser from falling back to its own entity table.
  xmlParserCtxtPtr ctxt = xmlCreatePushParserCtxt(&sax, &state, nullptr, 0, nullptr);
  if (!ctxt) return std::string("out of memory");
  state.ctxt = ctxt;
  xmlCtxtUseOptions(ctxt, XML_PARSE_NONET | XML_PARSE_RECOVER | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  xmlCtxtResetPush(ctxt, nullptr, 0, nullptr, "UTF-8");
  xmlParseChunk(ctxt, utf8.data(), static_cast<int>(utf8.size()), 1);
  if (!state.stopped) flush_text(&state);
  // A document type declaration makes the parser start a tree of its own even
  // without tree callbacks; it is ours to free.
  if (ctxt->myDoc) {
    xmlFreeDoc(ctxt->myDoc);
    ctxt->myDoc = nullptr;
  }
  xmlFreeParserCtxt(ctxt);
  return state.error;
}

}  // namespace paperloom_core::text::xml
