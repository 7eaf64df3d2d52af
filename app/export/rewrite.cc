// Namespace paperloom_lib::commands::export_pandoc, the path its callers name; it lives in app/export/.
#include "app/export/rewrite.h"

#include <cstdlib>

#include <algorithm>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <unistd.h>

#include "app/export/pandoc_text.h"
#include "core/fs/guard.h"
#include "core/pdf/pdf.h"
#include "core/text/unicode.h"

namespace paperloom_lib::commands::export_pandoc {
namespace {

namespace fs = std::filesystem;
namespace uni = paperloom_core::text::unicode;
using Json = nlohmann::ordered_json;


// The elements HTML has. A word in angle brackets that names none of them
// ("compare with <baseline> runs", as a Zotero note keeps it) is text its
// writer meant: it stays in the document as written rather than being dropped
// as raw HTML the output format cannot show.
bool html_element(std::string_view name) {
  static const std::set<std::string, std::less<>> kElements = [] {
    std::set<std::string, std::less<>> out;
    constexpr std::string_view kNames =
        "a abbr address area article aside audio b bdi bdo blockquote br button canvas caption cite code col colgroup "
        "data datalist dd del details dfn dialog div dl dt em fieldset figcaption figure footer h1 h2 h3 h4 h5 h6 header "
        "hgroup hr i img input ins kbd label legend li main map mark math menu meter nav noscript ol optgroup option "
        "output p picture pre progress q rp rt ruby s samp search section select slot small source span strong sub "
        "summary sup svg table tbody td template textarea tfoot th thead time tr track u ul var video wbr center font "
        "big strike tt script style iframe object embed form base meta link head body html title frame frameset "
        "noframes applet";
    std::size_t pos = 0;
    while (pos < kNames.size()) {
      const auto sp = kNames.find(' ', pos);
      out.emplace(kNames.substr(pos, sp == std::string_view::npos ? std::string_view::npos : sp - pos));
      if (sp == std::string_view::npos) break;
      pos = sp + 1;
    }
    return out;
  }();
  return kElements.contains(uni::ascii_lower(name));
}

// "<word ...>", "</word>" or "<word/>" whose word names no HTML element.
bool unknown_tag(std::string_view raw) {
  std::string_view t = uni::trim(raw);
  if (t.size() < 3 || t.front() != '<' || t.back() != '>') return false;
  t = t.substr(1, t.size() - 2);
  if (t.starts_with('/')) t.remove_prefix(1);
  std::size_t n = 0;
  auto word = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'; };
  if (t.empty() || !((t[0] >= 'a' && t[0] <= 'z') || (t[0] >= 'A' && t[0] <= 'Z'))) return false;
  while (n < t.size() && word(t[n])) ++n;
  const std::string_view rest = t.substr(n);
  if (!rest.empty() && rest != "/" && rest.front() != ' ') return false;
  if (rest.find_first_of("<>") != std::string_view::npos) return false;
  return !html_element(t.substr(0, n));
}

bool is_type(const Json& e, std::string_view t) {
  if (!e.is_object()) return false;
  auto it = e.find("t");
  return it != e.end() && it->is_string() && it->get_ref<const std::string&>() == t;
}

Json empty_attr() { return Json::array({"", Json::array(), Json::array()}); }
Json str_node(std::string text) { return Json{{"t", "Str"}, {"c", std::move(text)}}; }

std::optional<std::string> attr_value(const Json& attr, std::string_view key) {
  if (!attr.is_array() || attr.size() < 3 || !attr[2].is_array()) return std::nullopt;
  for (const auto& pair : attr[2]) {
    if (pair.is_array() && pair.size() >= 2 && pair[0].is_string() && pair[1].is_string() &&
        pair[0].get_ref<const std::string&>() == key)
      return pair[1].get<std::string>();
  }
  return std::nullopt;
}

bool has_class(const Json& attr, std::string_view name) {
  if (!attr.is_array() || attr.size() < 2 || !attr[1].is_array()) return false;
  for (const auto& c : attr[1])
    if (c.is_string() && c.get_ref<const std::string&>() == name) return true;
  return false;
}

// The "c" member when it is an array of at least `n` elements.
Json* contents(Json& e, std::size_t n) {
  auto it = e.find("c");
  if (it == e.end() || !it->is_array() || it->size() < n) return nullptr;
  return &*it;
}

void plain_text(const Json& inlines, std::string& out) {
  if (!inlines.is_array()) return;
  for (const auto& e : inlines) {
    if (!e.is_object() || !e.contains("t") || !e["t"].is_string()) continue;
    const std::string& t = e["t"].get_ref<const std::string&>();
    const Json* c = e.contains("c") ? &e["c"] : nullptr;
    if (t == "Str") {
      if (c && c->is_string()) out += c->get_ref<const std::string&>();
    } else if (t == "Code" || t == "Math") {
      if (c && c->is_array() && c->size() > 1 && (*c)[1].is_string()) out += (*c)[1].get_ref<const std::string&>();
    } else if (t == "Space" || t == "SoftBreak" || t == "LineBreak") {
      out += ' ';
    } else if (t == "Emph" || t == "Strong" || t == "Underline" || t == "Strikeout" || t == "SmallCaps" ||
               t == "Subscript" || t == "Superscript") {
      if (c) plain_text(*c, out);
    } else if (t == "Span" || t == "Link" || t == "Quoted") {
      if (c && c->is_array() && c->size() > 1) plain_text((*c)[1], out);
    }
  }
}

// Post-order over every array element; a callback answering a list splices it in
// place of the element, and the spliced elements are not visited again.
template <class F>
void walk(Json& v, F& f) {
  if (v.is_array()) {
    for (std::size_t i = 0; i < v.size();) {
      walk(v[i], f);
      std::optional<std::vector<Json>> repl = f(v[i]);
      if (!repl) {
        ++i;
        continue;
      }
      auto& arr = v.get_ref<Json::array_t&>();
      arr.erase(arr.begin() + static_cast<std::ptrdiff_t>(i));
      const std::size_t n = repl->size();
      arr.insert(arr.begin() + static_cast<std::ptrdiff_t>(i), std::make_move_iterator(repl->begin()),
                 std::make_move_iterator(repl->end()));
      i += n;
    }
  } else if (v.is_object()) {
    for (auto& [k, member] : v.items()) walk(member, f);
  }
}

std::string percent_decode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(char(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return uni::sanitize(out);
}


// The references a raw piece of HTML or CSS makes to other files, as a
// browser or Pandoc's embedding of resources reads them: attribute values
// (src, href, data, poster, srcset, ...), CSS url(...) and @import. Character
// references are decoded; one that stays undecoded is kept as it is (and so
// names no plain place).
std::string decode_references(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out.push_back(s[i]);
      continue;
    }
    const auto semi = s.find(';', i);
    if (semi == std::string_view::npos || semi - i > 12) {
      out.push_back(s[i]);
      continue;
    }
    const std::string_view name = s.substr(i + 1, semi - i - 1);
    long code = -1;
    if (name.size() > 1 && name[0] == '#') {
      const bool hex = name[1] == 'x' || name[1] == 'X';
      const std::string digits(name.substr(hex ? 2 : 1));
      char* end = nullptr;
      code = digits.empty() ? -1 : std::strtol(digits.c_str(), &end, hex ? 16 : 10);
      if (end == nullptr || *end != '\0') code = -1;
    } else if (name == "amp") code = '&';
    else if (name == "colon") code = ':';
    else if (name == "sol") code = '/';
    else if (name == "period") code = '.';
    else if (name == "Tab") code = '\t';
    else if (name == "NewLine") code = '\n';
    if (code <= 0 || code > 0x7f) {
      out.push_back(s[i]);
      continue;
    }
    out.push_back(static_cast<char>(code));
    i = semi;
  }
  return out;
}

std::vector<std::string> raw_references(std::string_view raw) {
  const std::string text = decode_references(raw);
  std::string lower = text;
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  std::vector<std::string> out;
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
  auto value_at = [&](std::size_t pos, std::string_view stops) {
    while (pos < text.size() && is_space(text[pos])) ++pos;
    if (pos < text.size() && (text[pos] == '"' || text[pos] == '\'')) {
      const char q = text[pos];
      const auto end = text.find(q, pos + 1);
      return text.substr(pos + 1, end == std::string::npos ? std::string::npos : end - pos - 1);
    }
    std::size_t end = pos;
    while (end < text.size() && !is_space(text[end]) && stops.find(text[end]) == std::string_view::npos) ++end;
    return text.substr(pos, end - pos);
  };
  // Every attribute value: an attribute that names a file is not known by
  // name alone (a "data-src" a script reads), so each one is judged.
  for (std::size_t pos = lower.find('='); pos != std::string::npos; pos = lower.find('=', pos + 1)) {
    out.push_back(value_at(pos + 1, ">"));
  }
  for (std::size_t pos = lower.find("url("); pos != std::string::npos; pos = lower.find("url(", pos + 1)) {
    out.push_back(value_at(pos + 4, ")"));
  }
  for (std::size_t pos = lower.find("@import"); pos != std::string::npos; pos = lower.find("@import", pos + 1)) {
    out.push_back(value_at(pos + 7, ";"));
  }
  // srcset lists "address width" pairs separated by commas.
  std::vector<std::string> split;
  for (auto& v : out) {
    std::size_t start = 0;
    for (;;) {
      const auto comma = v.find(',', start);
      std::string part = std::string(uni::trim(v.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
      if (const auto sp = part.find_first_of(" \t\n"); sp != std::string::npos) part.resize(sp);
      if (!part.empty()) split.push_back(std::move(part));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  return split;
}

// True when the reference names another machine, the document itself or
// nothing that is read (a fragment, mail, data written in place).
bool raw_web(std::string_view format) {
  std::string f(format);
  for (auto& c : f)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return f == "html" || f == "html4" || f == "html5" || f == "css" || f == "xhtml" || f == "svg";
}

bool names_no_file(std::string_view ref) {
  std::string lower(ref);
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  if (lower.empty() || lower.starts_with('#')) return true;
  for (std::string_view scheme : {"http://", "https://", "data:", "mailto:", "tel:"}) {
    if (lower.starts_with(scheme)) return true;
  }
  // A word with no separator and no dot is a value, not a place (an id, a number, "stylesheet").
  return lower.find_first_of("/.\\:%~") == std::string::npos;
}

bool regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

std::string lower_ext(const fs::path& p) {
  auto e = extension_of(p);
  if (!e) return {};
  std::string s = *e;
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

// "[Missing image: name]", emphasised, where an image that isn't there was.
Json missing_image_placeholder(const std::string& url) {
  const fs::path p(url);
  const std::string name = p.has_filename() && p.filename() != "." && p.filename() != ".." ? p.filename().string() : url;
  Json words = Json::array({str_node("[Missing"), Json{{"t", "Space"}}, str_node("image:"), Json{{"t", "Space"}},
                            str_node(uni::sanitize(name) + "]")});
  return Json{{"t", "Emph"}, {"c", std::move(words)}};
}

struct Run {
  const Rewrite& rw;
  RewriteReport report;
  EquationNumbers equations;
  std::set<std::string> ids;
  std::uint32_t figures = 0;
  std::uint32_t copied = 0;
  std::set<std::string> not_found, eps, pdf_cannot_hold, unconverted, refused;
  std::set<std::string> files_not_found, files_refused;
  std::uint32_t raw_refused = 0;
  // Source file → its name in the media folder, so a file linked twice is copied once.
  std::map<fs::path, std::string> placed;
  std::set<std::string> taken;

  bool markdown() const { return rw.format == ExportFormat::Markdown; }

  std::optional<fs::path> resolve_image(const std::string& url) const {
    for (const std::string& candidate : {url, percent_decode(url)}) {
      const fs::path p = candidate.starts_with('/') ? fs::path(candidate) : rw.base_dir / candidate;
      if (regular(p)) return p;
      if (!extension_of(p)) {
        for (const char* ext : {"pdf", "png", "jpg", "jpeg", "svg", "eps"}) {
          fs::path with = p;
          with += std::string(".") + ext;
          if (regular(with)) return with;
        }
      }
    }
    return std::nullopt;
  }

  // The copy of a picture or an attached file that could not be made, and why;
  // a copy the credential guard turned down is a refusal instead.
  std::map<std::string, std::string> uncopied, files_uncopied;

  // Files the guard turns down are refused; any other failure of a copy (a
  // full disk, a folder that cannot be written) is a copy that failed.
  void copy_failed(const std::string& url, const paperloom_core::Error& e, bool picture) {
    if (e.kind() != paperloom_core::error::Kind::Io) {
      (picture ? refused : files_refused).insert(url);
    } else {
      (picture ? uncopied : files_uncopied).emplace(url, e.display());
    }
  }

  // Copies `source` to `target` whole: under a temporary name beside it, then
  // renamed over it, so that a copy an earlier export left there (read-only,
  // say, or open in a LaTeX tool) is replaced rather than written into, and an
  // interrupted copy never leaves half a picture under the picture's name.
  static paperloom_core::Status copy_whole(const fs::path& source, const fs::path& target) {
    fs::path part = target;
    part += ".part-" + std::to_string(::getpid());
    std::error_code ec;
    fs::remove(part, ec);
    if (auto c = paperloom_core::files::copy_guarded(source, part); !c) {
      fs::remove(part, ec);
      return c;
    }
    fs::rename(part, target, ec);
    if (ec) {
      std::error_code ignored;
      fs::remove(part, ignored);
      return std::unexpected(paperloom_core::Error::io(ec, "rename " + target.filename().string()));
    }
    return {};
  }

  // Copies `file` into the stage's pictures folder through the credential
  // guard; the copy's name there, or why it was not made.
  paperloom_core::Result<std::string> stage_copy(const fs::path& file) {
    std::error_code ec;
    const fs::path dir = rw.stage_dir / "images";
    fs::create_directories(dir, ec);
    const std::string name = std::to_string(++copied) + "-" + file.filename().string();
    PL_TRY(paperloom_core::files::copy_guarded(file, dir / name));
    return name;
  }

  // Copies `file` into the media folder and answers its address as the output
  // names it, or why the copy was not made.
  paperloom_core::Result<std::string> place(const fs::path& named) {
    std::error_code wc;
    fs::path file = fs::weakly_canonical(named, wc);
    if (wc) file = named.lexically_normal();
    if (auto it = placed.find(file); it != placed.end()) return uni::sanitize(rw.media_name + "/" + it->second);
    std::string name = file.filename().string();
    for (std::uint32_t n = 2; taken.contains(name); ++n) name = std::to_string(n) + "-" + file.filename().string();
    std::error_code ec;
    fs::create_directories(rw.media_dir, ec);
    PL_TRY(copy_whole(file, rw.media_dir / name));
    taken.insert(name);
    placed.emplace(file, name);
    return uni::sanitize(rw.media_name + "/" + name);
  }

  // A link to a file beside the note (an attachment): the export carries a copy
  // in its media folder, so the link still works where the export is put.
  std::optional<std::vector<Json>> file_link(Json& c, const std::string& url, const std::function<std::vector<Json>()>& inlines) {
    if (rw.media_dir.empty() || url.empty() || url.starts_with('#') || url.find(':') != std::string::npos) return std::nullopt;
    const auto hash = url.find('#');
    const std::string target = url.substr(0, hash);
    const std::string fragment = hash == std::string::npos ? "" : url.substr(hash);
    std::optional<fs::path> file;
    for (const std::string& candidate : {target, percent_decode(target)}) {
      const fs::path p = candidate.starts_with('/') ? fs::path(candidate) : rw.base_dir / candidate;
      if (regular(p)) {
        file = p;
        break;
      }
    }
    if (!file) {
      files_not_found.insert(url);
      return inlines();
    }
    if (rw.may_read && !rw.may_read(*file)) {
      files_refused.insert(url);
      return inlines();
    }
    auto address = place(*file);
    if (!address) {
      copy_failed(url, address.error(), false);
      return inlines();
    }
    c[2][0] = *address + fragment;
    return std::nullopt;
  }

  std::optional<std::vector<Json>> link(Json& e) {
    Json* c = contents(e, 3);
    if (!c) return std::nullopt;
    const std::string url = (*c)[2].is_array() && !(*c)[2].empty() && (*c)[2][0].is_string() ? (*c)[2][0].get<std::string>() : "";
    const Json& attr = (*c)[0];
    if (auto label = attr_value(attr, "reference")) {
      if (auto it = equations.labels().find(*label); it != equations.labels().end()) {
        const bool eqref = attr_value(attr, "reference-type") == std::optional<std::string>("eqref");
        return std::vector<Json>{str_node(eqref ? "(" + it->second + ")" : it->second)};
      }
    }
    auto inlines = [&] {
      std::vector<Json> out;
      if ((*c)[1].is_array())
        for (auto& i : (*c)[1]) out.push_back(i);
      return out;
    };
    if (url.size() >= 11 && url.starts_with("pl://paper/")) {
      std::string id = url.substr(11);
      id = id.substr(0, id.find_first_of("?#/"));
      auto out = inlines();
      if (auto key = rw.cite_keys.find(id); key != rw.cite_keys.end()) {
        ++report.citations;
        Json citation = {{"citationId", key->second},
                         {"citationPrefix", Json::array()},
                         {"citationSuffix", Json::array()},
                         {"citationMode", {{"t", "NormalCitation"}}},
                         {"citationNoteNum", 0},
                         {"citationHash", 0}};
        out.push_back(Json{{"t", "Space"}});
        out.push_back(Json{{"t", "Cite"}, {"c", Json::array({Json::array({citation}), Json::array({str_node("[@" + key->second + "]")})})}});
      }
      return out;
    }
    if ((url.size() >= 5 && url.starts_with("pl://")) || has_class(attr, "wikilink") ||
        (url.starts_with('#') && !ids.contains(url.substr(1))) || is_relative_note_link(url))
      return inlines();
    if (auto text = file_link(*c, url, inlines)) return text;
    if (markdown()) (*c)[0] = empty_attr();
    return std::nullopt;
  }

  std::optional<std::vector<Json>> image(Json& e) {
    Json* c = contents(e, 3);
    if (!c) return std::nullopt;
    if (markdown()) (*c)[0] = empty_attr();
    if (!(*c)[2].is_array() || (*c)[2].empty() || !(*c)[2][0].is_string()) return std::nullopt;
    const std::string url = (*c)[2][0].get<std::string>();
    auto caption = [&] {
      std::vector<Json> out;
      if ((*c)[1].is_array())
        for (auto& i : (*c)[1]) out.push_back(i);
      return out;
    };
    // Pandoc reads a file: address like a path; only the web's addresses stay as they are.
    const bool local_url = url.size() >= 5 && (url.compare(0, 5, "file:") == 0 || url.compare(0, 5, "FILE:") == 0);
    if (local_url && rw.may_read) {
      refused.insert(url);
      return caption();
    }
    if (url.empty() || url.find("://") != std::string::npos || url.starts_with("data:")) return std::nullopt;
    auto file = resolve_image(url);
    if (!file) {
      not_found.insert(url);
      // Left to Pandoc, it would look the name up along its resource path,
      // from the stage folder too: no climbing out of it.
      if (rw.may_read) {
        for (const auto& part : fs::path(url))
          if (part == "..") return caption();
      }
      // Typst stops at the first image it cannot read: the PDF gets a marked
      // placeholder in its place, as the other formats show a broken image.
      if (rw.format == ExportFormat::Pdf) return std::vector<Json>{missing_image_placeholder(url)};
      return std::nullopt;
    }
    if (rw.may_read && !rw.may_read(*file)) {
      refused.insert(url);
      return caption();
    }
    if (lower_ext(*file) == "pdf" && rw.rasterize_pdf_figures) {
      ++figures;
      const fs::path png = rw.stage_dir / ("figure-" + std::to_string(figures) + ".png");
      if (render_first_page(*file, png).empty()) {
        file = png;
      } else {
        unconverted.insert(url);
      }
    }
    const std::string ext = lower_ext(*file);
    if (rw.format == ExportFormat::Pdf) {
      static const std::set<std::string> kHeld = {"png", "jpg", "jpeg", "gif", "svg", "webp", "pdf"};
      if (!kHeld.contains(ext)) {
        pdf_cannot_hold.insert(url);
        std::vector<Json> out;
        if ((*c)[1].is_array())
          for (auto& i : (*c)[1]) out.push_back(i);
        return out;
      }
    } else if (rw.format != ExportFormat::Latex && (ext == "eps" || ext == "ps")) {
      eps.insert(url);
    }
    if (!rw.media_dir.empty() && (rw.format == ExportFormat::Latex || markdown())) {
      // The output names its pictures beside it; a stage copy would be gone
      // once the export ends.
      auto address = place(*file);
      if (!address) {
        copy_failed(url, address.error(), true);
        return caption();
      }
      (*c)[2][0] = *address;
      return std::nullopt;
    }
    if (rw.copy_images_to_stage) {
      // Typst may read only inside the stage folder: the image goes there.
      if (fs::path(*file).parent_path() == rw.stage_dir) {
        (*c)[2][0] = uni::sanitize(file->filename().string());
        return std::nullopt;
      }
      auto name = stage_copy(*file);
      if (name) {
        (*c)[2][0] = uni::sanitize(("images/" + *name));
        return std::nullopt;
      }
      copy_failed(url, name.error(), true);
      return caption();
    } else if (rw.may_read && !rw.stage_dir.empty() && fs::path(*file).parent_path() != rw.stage_dir) {
      // Pandoc would read the picture by its name after it was judged; it
      // reads the stage's copy, made from the very file that was judged.
      auto name = stage_copy(*file);
      if (name) {
        (*c)[2][0] = uni::sanitize((rw.stage_dir / "images" / *name).string());
        return std::nullopt;
      }
      copy_failed(url, name.error(), true);
      return caption();
    }
    (*c)[2][0] = uni::sanitize(file->string());
    return std::nullopt;
  }

  // Whether every file a raw piece of HTML or CSS names may be read.
  bool raw_may_stay(const std::string& raw) const {
    for (const auto& ref : raw_references(raw)) {
      if (names_no_file(ref)) continue;
      std::string_view r = ref;
      std::string lower(ref.substr(0, 7));
      for (auto& ch : lower)
        if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
      if (lower.starts_with("file:")) {
        r.remove_prefix(5);
        while (r.starts_with("//")) r.remove_prefix(1);
        if (!r.starts_with('/')) return false;
      } else if (lower.find(':') != std::string::npos || ref.find('\\') != std::string::npos ||
                 ref.find('&') != std::string::npos || ref.starts_with('~')) {
        return false;  // another scheme, or an escape left undecoded
      }
      const fs::path p(percent_decode(r));
      const fs::path at = p.is_absolute() ? p : rw.base_dir / p;
      if (rw.may_read && !rw.may_read(at)) return false;
    }
    return true;
  }

  std::optional<std::vector<Json>> rule(Json& e) {
    if (!e.is_object()) return std::nullopt;
    auto t = e.find("t");
    if (t == e.end() || !t->is_string()) return std::nullopt;
    const std::string& type = t->get_ref<const std::string&>();
    if (type == "Div") {
      Json* c = contents(e, 2);
      if (markdown() && c && (*c)[1].is_array()) return std::vector<Json>((*c)[1].begin(), (*c)[1].end());
    } else if (type == "Span") {
      Json* c = contents(e, 2);
      if (markdown() && c && (*c)[1].is_array() && !has_class((*c)[0], "mark"))
        return std::vector<Json>((*c)[1].begin(), (*c)[1].end());
    } else if (type == "Header") {
      if (Json* c = contents(e, 3); markdown() && c) (*c)[1] = empty_attr();
    } else if (type == "Figure" || type == "Table") {
      if (Json* c = contents(e, 1); markdown() && c) (*c)[0] = empty_attr();
    } else if (type == "CodeBlock") {
      Json* c = contents(e, 2);
      if (!c) return std::nullopt;
      if (has_class((*c)[0], "math") && (*c)[1].is_string()) {
        return std::vector<Json>{Json{{"t", "Para"},
                                      {"c", Json::array({Json{{"t", "Math"},
                                                              {"c", Json::array({Json{{"t", "DisplayMath"}}, (*c)[1]})}}})}}};
      }
      if (markdown()) {
        Json classes = (*c)[0].is_array() && (*c)[0].size() > 1 ? (*c)[0][1] : Json::array();
        (*c)[0] = Json::array({"", classes, Json::array()});
      }
    } else if (type == "RawInline" || type == "RawBlock") {
      Json* c = contents(e, 2);
      if (c && (*c)[0].is_string() && (*c)[1].is_string() && raw_web((*c)[0].get_ref<const std::string&>()) &&
          !raw_may_stay((*c)[1].get_ref<const std::string&>())) {
        // Embedded by Pandoc, or read by the browser that opens the export:
        // a raw element that names a file no page may read goes.
        ++raw_refused;
        return std::vector<Json>{};
      }
      if (c && (*c)[0].is_string() && (*c)[1].is_string() && (*c)[0].get_ref<const std::string&>() == "html" &&
          unknown_tag((*c)[1].get_ref<const std::string&>())) {
        Json text = str_node(std::string(uni::trim((*c)[1].get_ref<const std::string&>())));
        if (type == "RawInline") return std::vector<Json>{std::move(text)};
        return std::vector<Json>{Json{{"t", "Para"}, {"c", Json::array({std::move(text)})}}};
      }
    } else if (type == "Cite") {
      ++report.citations;
    } else if (type == "Link") {
      return link(e);
    } else if (type == "Image") {
      return image(e);
    }
    return std::nullopt;
  }

  void collect_ids(Json& blocks) {
    auto f = [&](Json& e) -> std::optional<std::vector<Json>> {
      if (!e.is_object() || !e.contains("t") || !e["t"].is_string()) return std::nullopt;
      const std::string& t = e["t"].get_ref<const std::string&>();
      static const std::set<std::string> kAt0 = {"Div", "Span", "Code", "Link", "Table", "Image", "Figure", "CodeBlock"};
      const Json* attr = nullptr;
      if (kAt0.contains(t)) {
        if (Json* c = contents(e, 1)) attr = &(*c)[0];
      } else if (t == "Header") {
        if (Json* c = contents(e, 2)) attr = &(*c)[1];
      }
      if (attr && attr->is_array() && !attr->empty() && (*attr)[0].is_string() && !(*attr)[0].get_ref<const std::string&>().empty())
        ids.insert((*attr)[0].get<std::string>());
      return std::nullopt;
    };
    walk(blocks, f);
  }
};

}  // namespace

bool is_relative_note_link(std::string_view url) {
  if (url.starts_with('#') || url.find("://") != std::string_view::npos || (url.size() > 6 && url.starts_with("mailto:")))
    return false;
  std::string part(url.substr(0, url.find('#')));
  if (part.empty()) return false;
  for (auto& c : part)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return part.ends_with(".md");
}

fs::path fs_root(const fs::path& path) { return path.root_path(); }

std::string render_first_page(const fs::path& pdf, const fs::path& png) {
  bool wrote = false;
  auto r = paperloom_core::pdf::render_pages_blocking(pdf, png, wrote, 200.0f);
  if (!r) return r.error().display();
  if (!wrote) return "empty PDF";
  return {};
}

RewriteReport Rewrite::run(Json& tree) const {
  Run r{*this, {}, {}, {}, 0, 0, {}, {}, {}, {}, {}, {}, {}, {}, {}};
  if (tree.is_object() && tree.contains("blocks")) {
    Json& blocks = tree["blocks"];
    // A note's properties, as an import keeps them: a ```yaml block first of
    // all. They describe the note; the exported document does not show them.
    if (format != ExportFormat::Markdown && blocks.is_array() && !blocks.empty() && is_type(blocks[0], "CodeBlock")) {
      const Json* c = contents(blocks[0], 2);
      if (c && has_class((*c)[0], "yaml")) blocks.erase(blocks.begin());
    }
    auto number = [&](Json& e) -> std::optional<std::vector<Json>> {
      if (!is_type(e, "Math")) return std::nullopt;
      Json* c = contents(e, 2);
      if (!c || !is_type((*c)[0], "DisplayMath") || !(*c)[1].is_string()) return std::nullopt;
      if (auto changed = r.equations.display((*c)[1].get_ref<const std::string&>())) (*c)[1] = std::move(*changed);
      return std::nullopt;
    };
    walk(blocks, number);
    r.collect_ids(blocks);
    auto rewrite = [&](Json& e) { return r.rule(e); };
    walk(blocks, rewrite);
  }
  for (const auto& u : r.not_found) r.report.warnings.push_back("Couldn't find the image " + u + ".");
  for (const auto& u : r.refused)
    r.report.warnings.push_back("The image " + u + " was left out: it is outside the library and the places picked in a file dialog.");
  for (const auto& [u, why] : r.uncopied)
    r.report.warnings.push_back("The image " + u + " was left out: it couldn't be copied into the export (" + why + ").");
  for (const auto& u : r.eps) r.report.warnings.push_back(u + " is an EPS figure, which this format can't show.");
  for (const auto& u : r.pdf_cannot_hold) {
    const fs::path p(u);
    const std::string name = p.has_filename() && p.filename() != "." && p.filename() != ".." ? p.filename().string() : u;
    r.report.warnings.push_back("The image " + name + " is in a format the PDF can't hold, so it was left out.");
  }
  for (const auto& u : r.unconverted) r.report.warnings.push_back("Couldn't turn the PDF figure " + u + " into an image.");
  for (const auto& u : r.files_not_found)
    r.report.warnings.push_back("Couldn't find the file " + u + ", so its link is plain text.");
  for (const auto& u : r.files_refused)
    r.report.warnings.push_back("The file " + u + " was left out: it is outside the library and the places picked in a file dialog.");
  for (const auto& [u, why] : r.files_uncopied)
    r.report.warnings.push_back("The file " + u + " was left out: it couldn't be copied into the export (" + why + ").");
  if (r.raw_refused > 0)
    r.report.warnings.push_back(std::to_string(r.raw_refused) +
                                " piece(s) of raw HTML or CSS were left out: they name files outside the library and the "
                                "places picked in a file dialog.");

  if (tree.is_object() && tree.contains("meta") && tree["meta"].is_object() && tree["meta"].contains("bibliography")) {
    Json value = tree["meta"]["bibliography"];
    tree["meta"].erase("bibliography");
    std::vector<Json> items;
    if (is_type(value, "MetaList") && value.contains("c") && value["c"].is_array()) {
      for (auto& i : value["c"]) items.push_back(i);
    } else {
      items.push_back(value);
    }
    for (const auto& item : items) {
      std::string text;
      if (is_type(item, "MetaString") && item.contains("c") && item["c"].is_string()) text = item["c"].get<std::string>();
      else if (is_type(item, "MetaInlines") && item.contains("c")) plain_text(item["c"], text);
      std::size_t pos = 0;
      for (;;) {
        const auto comma = text.find(',', pos);
        const std::string name(uni::trim(std::string_view(text).substr(pos, comma == std::string::npos ? std::string::npos : comma - pos)));
        if (!name.empty()) {
          fs::path file = name;
          if (!extension_of(file)) file += ".bib";
          if (!name.starts_with('/')) file = base_dir / file;
          if (regular(file)) r.report.bibliography.push_back(file);
          else r.report.warnings.push_back("Couldn't find the bibliography file " + name + ".");
        }
        if (comma == std::string::npos) break;
        pos = comma + 1;
      }
    }
  }
  return std::move(r.report);
}

}  // namespace paperloom_lib::commands::export_pandoc
