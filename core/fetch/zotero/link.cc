/*
 * Keeps the sync record in a paper folder's `zotero.json` and merges local and Zotero fields
 * against the bases stored in it. Reading tries PlainJson, then the JSON library's parser, both
 * feeding LinkEvents, and last a typed reader that supplies the error message. These readers and
 * render share one set of member names and types, so a new member has to be added to all of them
 * together. merge returns new values along with new bases for the next merge, and write_link
 * leaves the file alone when only the time would change.
 */
#include "core/fetch/zotero/link.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <iterator>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/fs/read.h"
#include "core/json/read.h"
#include "core/pipeline/atomic.h"
#include "core/text/unicode.h"
#include "core/text/utf8.h"

namespace paperloom_core::fetch::zotero::link {

namespace {

namespace uni = text::unicode;
using json::Json;

// Used by both render and compact_json. The names must match those in read_view and LinkEvents: a
// name changed only here would be skipped as unknown on reading, and its value lost.
Json view_json(const FieldView& v) {
  Json j = Json::object();
  j["title"] = v.title;
  j["authors"] = v.authors;
  j["abstract"] = v.abstract;
  j["date"] = v.date;
  j["venue"] = v.venue;
  j["doi"] = v.doi;
  j["url"] = v.url;
  j["tags"] = v.tags;
  j["collections"] = v.collections;
  return j;
}

Error wrong_type(std::string_view key) { return Error::msg(fmt::format("invalid type for `{}`", key)); }

Status get_text(const Json& v, std::string_view key, std::string& out) {
  if (!v.is_string()) return std::unexpected(wrong_type(key));
  out = v.get<std::string>();
  return {};
}

// The list is emptied first and a non-text element stops the loop half-way, so out is meaningful
// only on success.
Status get_list(const Json& v, std::string_view key, std::vector<std::string>& out) {
  if (!v.is_array()) return std::unexpected(wrong_type(key));
  out.clear();
  for (const auto& e : v) {
    if (!e.is_string()) return std::unexpected(wrong_type(key));
    out.push_back(e.get<std::string>());
  }
  return {};
}

// The JSON library tells signed from unsigned integers, so a signed one that is not negative is
// let in too. The range check comes before the cast: with a 32-bit N, 4294967295 passes, while
// 4294967296 is refused instead of wrapping to 0. Negative numbers and floats such as 1.0 are
// wrong types.
template <class N>
Status get_number(const Json& v, std::string_view key, N& out) {
  if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0)) return std::unexpected(wrong_type(key));
  auto n = v.get<std::uint64_t>();
  if (n > std::numeric_limits<N>::max()) return std::unexpected(wrong_type(key));
  out = static_cast<N>(n);
  return {};
}

// Because out is reset first, members missing from the object end up at their defaults and not at
// values from an earlier read. Unknown members are skipped without an error.
Status read_view(const Json& v, std::string_view key, FieldView& out) {
  if (!v.is_object()) return std::unexpected(wrong_type(key));
  out = FieldView{};
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& k = it.key();
    if (k == "title") PL_TRY(get_text(*it, k, out.title));
    else if (k == "authors") PL_TRY(get_list(*it, k, out.authors));
    else if (k == "abstract") PL_TRY(get_text(*it, k, out.abstract));
    else if (k == "date") PL_TRY(get_text(*it, k, out.date));
    else if (k == "venue") PL_TRY(get_text(*it, k, out.venue));
    else if (k == "doi") PL_TRY(get_text(*it, k, out.doi));
    else if (k == "url") PL_TRY(get_text(*it, k, out.url));
    else if (k == "tags") PL_TRY(get_list(*it, k, out.tags));
    else if (k == "collections") PL_TRY(get_list(*it, k, out.collections));
  }
  return {};
}

std::string now_rfc3339() {
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(now);
  auto frac = std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs).count();
  std::time_t t = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  // gmtime_r writes into the local tm and not into a shared buffer, and it gives UTC, which is
  // what makes the fixed offset at the end true.
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  // The fraction takes the shortest of three, six or nine digits that loses nothing, and is left
  // out when zero. 120000000 ns gives .120, 120500000 ns gives .120500, and 120500001 ns gives
  // .120500001.
  if (frac != 0) {
    if (frac % 1000000 == 0) out += fmt::format(".{:03}", frac / 1000000);
    else if (frac % 1000 == 0) out += fmt::format(".{:06}", frac / 1000);
    else out += fmt::format(".{:09}", frac);
  }
  return out + "+00:00";
}

// Both links are taken by value, so clearing the times does not touch the caller's records.
bool same_but_time(ZoteroLink a, ZoteroLink b) {
  a.synced_at.clear();
  b.synced_at.clear();
  return a == b;
}

}  // namespace

// Brings a view into the form in which equal content compares equal: texts trimmed, the DOI also
// in ASCII lower case. Other texts keep their case.
FieldView FieldView::normalized() const {
  FieldView v;
  v.title = std::string(uni::trim(title));
  v.abstract = std::string(uni::trim(abstract));
  v.date = std::string(uni::trim(date));
  v.venue = std::string(uni::trim(venue));
  v.url = std::string(uni::trim(url));
  v.doi = uni::ascii_lower(uni::trim(doi));
  // Author order carries meaning, so authors are trimmed and blanks dropped, but they are neither
  // sorted nor deduplicated.
  for (const auto& a : authors) {
    auto t = uni::trim(a);
    if (!t.empty()) v.authors.emplace_back(t);
  }
  // Tags and collections are sets, so the result is sorted and unique after trimming: " b", "a",
  // "b " and "" become "a", "b".
  auto clean_set = [](const std::vector<std::string>& in) {
    std::set<std::string> s;
    for (const auto& e : in) {
      auto t = uni::trim(e);
      if (!t.empty()) s.emplace(t);
    }
    return std::vector<std::string>(s.begin(), s.end());
  };
  v.tags = clean_set(tags);
  v.collections = clean_set(collections);
  return v;
}

// An indent of -1 puts everything on one line. The replace handler substitutes U+FFFD for invalid
// UTF-8, where the default handler would throw.
std::string FieldView::compact_json() const { return view_json(*this).dump(-1, ' ', false, Json::error_handler_t::replace); }

ZoteroLink ZoteroLink::make(std::string library, std::string key) {
  ZoteroLink l;
  l.schema = 1;
  l.library = std::move(library);
  l.key = std::move(key);
  return l;
}

// SHA-256 over the parts in order, returned as 64 lower-case hex digits. Each part is preceded by
// its length, so the borders between parts count: {"ab", "c"} and {"a", "bc"} hash differently
// although their joined bytes are the same.
std::string hash_hex(const std::vector<std::string>& parts) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  for (const auto& p : parts) {
    unsigned char len[8];
    std::uint64_t n = p.size();
    // The length goes in as eight bytes, lowest first, whatever the machine's byte order: 300
    // becomes 2c 01 and six zero bytes. Changing this layout would change the hash of any
    // non-empty list.
    for (int i = 0; i < 8; ++i) len[i] = static_cast<unsigned char>(n >> (8 * i));
    EVP_DigestUpdate(ctx, len, 8);
    EVP_DigestUpdate(ctx, p.data(), p.size());
  }
  unsigned char digest[32];
  unsigned int dl = 0;
  EVP_DigestFinal_ex(ctx, digest, &dl);
  EVP_MD_CTX_free(ctx);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < dl; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

namespace {

// Reads a well-formed link file straight from the parser's events into the
// record, with the typed reader's rules: every key at most once in each object
// (in values it does not use as well), each known member of its own type,
// other members skipped. A run reads every paper's link; anything this refuses
// goes to the typed reader, which gives the message of a file that fails.
class LinkEvents {
 public:
  // An event that returns false stops the read. The record may be half filled by then, so the
  // caller must discard it.
  explicit LinkEvents(ZoteroLink& out) : out_(out) {}

  bool null() { return value(Kind::Null); }
  bool boolean(bool b) {
    bool_ = b;
    return value(Kind::Bool);
  }
  bool number_integer(std::int64_t n) {
    // A negative number fits no known member, but it is still accepted inside skipped values and
    // under unknown names; hence a kind of its own and not an outright refusal.
    if (n < 0) return value(Kind::Other);
    number_ = static_cast<std::uint64_t>(n);
    return value(Kind::Number);
  }
  bool number_unsigned(std::uint64_t n) {
    number_ = n;
    return value(Kind::Number);
  }
  bool number_float(double, const std::string&) { return value(Kind::Other); }
  bool string(std::string& s) {
    // Only the address is kept. It is used, if at all, within the value call that follows, so it
    // need not outlive the event, and the text can be moved out instead of copied.
    text_ = &s;
    return value(Kind::Text);
  }
  bool binary(Json::binary_t&) { return false; }
  bool start_object(std::size_t) {
    if (frames_.size() >= 64) return false;
    // The role must be worked out before the push, while the parent is still the top frame and its
    // last key names this object.
    const Role role = pending_role();
    if (role == Role::List || role == Role::None) return false;
    Frame f{Frame::Object, role};
    // pending_role gives View for baseLocal and baseRemote only, so anything but the first is the
    // second.
    if (role == Role::View) f.view = current_key() == "baseLocal" ? &out_.base_local : &out_.base_remote;
    frames_.push_back(std::move(f));
    return true;
  }
  bool start_array(std::size_t) {
    // With no open frame the array would be the whole document, which must be an object.
    if (frames_.size() >= 64 || frames_.empty()) return false;
    const Role role = pending_role();
    if (role != Role::List && role != Role::Skip) return false;
    Frame f{Frame::Array, role};
    // Elements are appended without clearing the list first. That is sound because the record
    // starts fresh and key refuses a second member of the same name.
    if (role == Role::List) f.list = list_for(current_key());
    frames_.push_back(std::move(f));
    return true;
  }
  bool end_object() {
    frames_.pop_back();
    return true;
  }
  bool end_array() {
    frames_.pop_back();
    return true;
  }
  // Keys arrive with their escapes decoded, so two spellings of one name count as a repeat. The
  // key stays last in the frame's list, where current_key finds it when the value arrives.
  bool key(std::string& k) {
    Frame& f = frames_.back();
    for (const auto& seen : f.keys) {
      if (seen == k) return false;
    }
    f.keys.push_back(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  enum class Kind { Null, Bool, Number, Text, Other };
  // What the values inside a container (or at the top level) are for.
  enum class Role { None, Top, View, Annotations, List, Skip };
  // One open container. view is set only for role View and list only for role List; keys holds the
  // names seen so far in an object and stays empty in an array.
  struct Frame {
    enum Type { Object, Array } type;
    Role role;
    FieldView* view = nullptr;
    std::vector<std::string>* list = nullptr;
    std::vector<std::string> keys = {};
  };

  // Valid only inside an object after its key event. Array frames have role List or Skip, and
  // neither path asks for a key.
  const std::string& current_key() const { return frames_.back().keys.back(); }

  // The role a container that starts now takes in its parent.
  Role pending_role() const {
    if (frames_.empty()) return Role::Top;
    const Frame& p = frames_.back();
    // Skipping is inherited, so everything below an unknown member is skipped as well, though its
    // objects still pass the check for repeated keys.
    if (p.role == Role::Skip) return Role::Skip;
    // An array that is not skipped is a list of texts; a container inside it is refused through
    // None.
    if (p.type == Frame::Array) return Role::None;
    const std::string& k = current_key();
    if (p.role == Role::Top) {
      if (k == "baseLocal" || k == "baseRemote") return Role::View;
      if (k == "annotations") return Role::Annotations;
      if (k == "attachments" || k == "files") return Role::List;
      // A container under a name that must hold a scalar is a type error, not an unknown member to
      // skip.
      if (is_top_scalar(k)) return Role::None;
      return Role::Skip;
    }
    if (p.role == Role::View) {
      if (k == "authors" || k == "tags" || k == "collections") return Role::List;
      if (is_view_scalar(k)) return Role::None;
      return Role::Skip;
    }
    return Role::None;  // annotations hold texts only
  }

  // Must list the same names as the scalar branches of top_value. A name missing here would have
  // an object or array in its place silently skipped instead of refused.
  static bool is_top_scalar(const std::string& k) {
    return k == "schema" || k == "library" || k == "key" || k == "itemVersion" || k == "remoteHash" ||
           k == "notesHash" || k == "attachmentsHash" || k == "deletedRemote" || k == "syncedAt";
  }
  static bool is_view_scalar(const std::string& k) {
    return k == "title" || k == "abstract" || k == "date" || k == "venue" || k == "doi" || k == "url";
  }

  // Called only once pending_role has answered List, so the last name in each chain needs no test
  // of its own.
  std::vector<std::string>* list_for(const std::string& k) {
    const Frame& p = frames_.back();
    if (p.role == Role::Top) return k == "attachments" ? &out_.attachments : &out_.files;
    FieldView& v = *p.view;
    return k == "authors" ? &v.authors : k == "tags" ? &v.tags : &v.collections;
  }

  // Routes a scalar by the role of the container it stands in. text_, number_ and bool_ hold a
  // current value only for the matching kind, so the kind is checked before any of them is used.
  bool value(Kind kind) {
    if (frames_.empty()) return false;  // the file must hold an object
    Frame& f = frames_.back();
    switch (f.role) {
      case Role::Skip: return true;
      case Role::List:
        if (kind != Kind::Text) return false;
        f.list->push_back(std::move(*text_));
        return true;
      case Role::Annotations:
        if (kind != Kind::Text) return false;
        out_.annotations[current_key()] = std::move(*text_);
        return true;
      case Role::View: return view_value(*f.view, current_key(), kind);
      case Role::Top: return top_value(current_key(), kind);
      default: return false;
    }
  }

  bool view_value(FieldView& v, const std::string& k, Kind kind) {
    std::string* slot = k == "title" ? &v.title : k == "abstract" ? &v.abstract : k == "date" ? &v.date
                      : k == "venue" ? &v.venue : k == "doi" ? &v.doi : k == "url" ? &v.url : nullptr;
    if (!slot) {
      // Lists given as scalars are wrong; anything else unknown is skipped.
      return !(k == "authors" || k == "tags" || k == "collections");
    }
    if (kind != Kind::Text) return false;
    *slot = std::move(*text_);
    return true;
  }

  // Returns false for a known member of the wrong kind and true for an unknown one, which is
  // thereby skipped.
  bool top_value(const std::string& k, Kind kind) {
    auto text = [&](std::string& slot) {
      if (kind != Kind::Text) return false;
      slot = std::move(*text_);
      return true;
    };
    if (k == "schema") {
      // The range is checked before narrowing, as get_number does, so both readers refuse the same
      // schema values.
      if (kind != Kind::Number || number_ > std::numeric_limits<std::uint32_t>::max()) return false;
      out_.schema = static_cast<std::uint32_t>(number_);
      return true;
    }
    if (k == "itemVersion") {
      if (kind != Kind::Number) return false;
      out_.item_version = number_;
      return true;
    }
    if (k == "deletedRemote") {
      if (kind != Kind::Bool) return false;
      out_.deleted_remote = bool_;
      return true;
    }
    if (k == "library") return text(out_.library);
    if (k == "key") return text(out_.key);
    if (k == "remoteHash") return text(out_.remote_hash);
    if (k == "notesHash") return text(out_.notes_hash);
    if (k == "attachmentsHash") return text(out_.attachments_hash);
    if (k == "syncedAt") return text(out_.synced_at);
    // These members need an object or a list, so a scalar here, null included, is an error.
    if (k == "baseLocal" || k == "baseRemote" || k == "annotations" || k == "attachments" || k == "files") return false;
    return true;
  }

  ZoteroLink& out_;
  std::vector<Frame> frames_;
  std::string* text_ = nullptr;
  std::uint64_t number_ = 0;
  bool bool_ = false;
};

// A strict reader of the JSON the link writer produces: objects, arrays, texts
// (escapes included), unsigned integers, true, false and null. It hands the
// same events to the record as the library's parser would; anything it does not
// take (another number form, a lone surrogate, bytes that are not UTF-8) sends
// the text to that parser instead.
class PlainJson {
 public:
  // Holds only a view of the text and a reference to the events; both must outlive the reader.
  PlainJson(std::string_view text, LinkEvents& events) : s_(text), ev_(events) {}

  // True only if a single value fills the whole text, apart from white space around it. False
  // means "not taken here" and does not prove that the JSON is bad.
  bool read() {
    if (!value(0)) return false;
    space();
    return i_ == s_.size();
  }

 private:
  void space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\r' || s_[i_] == '\t')) ++i_;
  }
  bool literal(std::string_view word) {
    // substr stops at the end of the text, so a cut-off word such as "tru" compares unequal and
    // nothing is read past the end.
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }
  bool value(int depth) {
    // Bounds the recursion through object and array. It lies below the limit of 64 open frames in
    // LinkEvents, so this reader gives up first.
    if (depth > 60) return false;
    space();
    if (i_ >= s_.size()) return false;
    const char c = s_[i_];
    if (c == '{') return object(depth);
    if (c == '[') return array(depth);
    if (c == '"') {
      std::string t;
      return text(t) && ev_.string(t);
    }
    if (c == 't') return literal("true") && ev_.boolean(true);
    if (c == 'f') return literal("false") && ev_.boolean(false);
    if (c == 'n') return literal("null") && ev_.null();
    if (c >= '0' && c <= '9') return number();
    return false;
  }
  bool number() {
    const std::size_t start = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    const std::size_t len = i_ - start;
    // Nineteen digits always fit in 64 unsigned bits, since 9999999999999999999 is below
    // 18446744073709551615, so the sum below cannot overflow. Twenty digits might not fit and are
    // left to the library. A leading zero, as in 012, is not valid JSON.
    if (len > 19 || (len > 1 && s_[start] == '0')) return false;
    if (i_ < s_.size() && (s_[i_] == '.' || s_[i_] == 'e' || s_[i_] == 'E')) return false;
    std::uint64_t n = 0;
    for (std::size_t k = start; k < i_; ++k) n = n * 10 + static_cast<std::uint64_t>(s_[k] - '0');
    return ev_.number_unsigned(n);
  }
  // Reads exactly four hex digits in either case and moves on only if all four are good: "00e9"
  // gives 0xE9.
  bool hex4(std::uint32_t& out) {
    if (i_ + 4 > s_.size()) return false;
    out = 0;
    for (int k = 0; k < 4; ++k) {
      const char h = s_[i_ + k];
      const int v = h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : h >= 'A' && h <= 'F' ? h - 'A' + 10 : -1;
      if (v < 0) return false;
      out = out * 16 + static_cast<std::uint32_t>(v);
    }
    i_ += 4;
    return true;
  }
  // Appends the decoded text to out, starting at the opening quote and ending just past the
  // closing one. Each round copies a run of plain bytes in one go and then handles what stopped
  // it: the closing quote, an escape, or a control character, which JSON does not allow unescaped.
  bool text(std::string& out) {
    ++i_;  // the opening quote
    bool wide = false;
    for (;;) {
      const std::size_t run = i_;
      while (i_ < s_.size()) {
        const auto c = static_cast<unsigned char>(s_[i_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        // Notes any raw byte outside ASCII, so that pure ASCII texts skip the UTF-8 check at the
        // closing quote.
        wide = wide || c >= 0x80;
        ++i_;
      }
      out.append(s_.substr(run, i_ - run));
      if (i_ >= s_.size() || static_cast<unsigned char>(s_[i_]) < 0x20) return false;
      if (s_[i_] == '"') {
        ++i_;
        return !wide || text::is_valid_utf8(out);
      }
      if (++i_ >= s_.size()) return false;
      const char e = s_[i_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!hex4(cp)) return false;
          // A low half may only follow a high half; on its own it is no character.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t lo = 0;
            if (i_ + 2 > s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') return false;
            i_ += 2;
            if (!hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          text::append_utf8(out, static_cast<char32_t>(cp));
          break;
        }
        default: return false;
      }
    }
  }
  bool object(int depth) {
    ++i_;
    // The frame must be open before the first key event, because key writes into the top frame.
    if (!ev_.start_object(0)) return false;
    space();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      return ev_.end_object();
    }
    for (;;) {
      space();
      // A key is required in every round, also after a comma, so a trailing comma before the brace
      // is refused.
      if (i_ >= s_.size() || s_[i_] != '"') return false;
      std::string k;
      if (!text(k) || !ev_.key(k)) return false;
      space();
      if (i_ >= s_.size() || s_[i_] != ':') return false;
      ++i_;
      if (!value(depth + 1)) return false;
      space();
      if (i_ >= s_.size()) return false;
      if (s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (s_[i_] != '}') return false;
      ++i_;
      return ev_.end_object();
    }
  }
  bool array(int depth) {
    ++i_;
    if (!ev_.start_array(0)) return false;
    space();
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      return ev_.end_array();
    }
    for (;;) {
      // After a comma a value must follow; a closing bracket there is none, so a trailing comma
      // fails here too.
      if (!value(depth + 1)) return false;
      space();
      if (i_ >= s_.size()) return false;
      if (s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (s_[i_] != ']') return false;
      ++i_;
      return ev_.end_array();
    }
  }

  std::string_view s_;
  LinkEvents& ev_;
  std::size_t i_ = 0;
};

// Nothing is returned when neither fast way takes the text. That is no final verdict:
// parse_zotero_link then runs the typed reader, which decides.
std::optional<ZoteroLink> quick_link(std::string_view text) {
  ZoteroLink l;
  LinkEvents events(l);
  if (PlainJson(text, events).read()) return l;
  // Whatever the plain reader leaves (or refused half-way) starts afresh.
  l = ZoteroLink{};
  // A second LinkEvents is needed along with the cleared record, since the first may still hold
  // open frames and seen keys.
  LinkEvents again(l);
  try {
    // The last two arguments demand that the whole input is used and that comments are not
    // accepted.
    if (!Json::sax_parse(text.data(), text.data() + text.size(), &again, nlohmann::detail::input_format_t::json, true,
                         false)) {
      return std::nullopt;
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return l;
}

}  // namespace

// The result is a record or the message of the first problem found. Members missing from the file
// keep ZoteroLink's defaults, and unknown ones are ignored.
Result<ZoteroLink> parse_zotero_link(std::string_view text) {
  if (auto quick = quick_link(text)) return std::move(*quick);
  // Repeated keys are refused here as in LinkEvents; otherwise a file turned down by the fast way
  // could get through with one of the two values.
  auto doc = json::parse_value(text, json::ParseOptions{json::Duplicates::AllRefused});
  if (!doc) return std::unexpected(doc.error().to_error());
  if (!doc->is_object()) return std::unexpected(Error::msg("zotero.json is not an object"));
  ZoteroLink l;
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    const std::string& k = it.key();
    const Json& v = *it;
    if (k == "schema") PL_TRY(get_number(v, k, l.schema));
    else if (k == "library") PL_TRY(get_text(v, k, l.library));
    else if (k == "key") PL_TRY(get_text(v, k, l.key));
    else if (k == "itemVersion") PL_TRY(get_number(v, k, l.item_version));
    else if (k == "remoteHash") PL_TRY(get_text(v, k, l.remote_hash));
    else if (k == "baseLocal") PL_TRY(read_view(v, k, l.base_local));
    else if (k == "baseRemote") PL_TRY(read_view(v, k, l.base_remote));
    else if (k == "annotations") {
      if (!v.is_object()) return std::unexpected(wrong_type(k));
      for (auto a = v.begin(); a != v.end(); ++a) {
        if (!a->is_string()) return std::unexpected(wrong_type(k));
        l.annotations[a.key()] = a->get<std::string>();
      }
    } else if (k == "notesHash") PL_TRY(get_text(v, k, l.notes_hash));
    else if (k == "attachments") PL_TRY(get_list(v, k, l.attachments));
    else if (k == "attachmentsHash") PL_TRY(get_text(v, k, l.attachments_hash));
    else if (k == "files") PL_TRY(get_list(v, k, l.files));
    else if (k == "deletedRemote") {
      if (!v.is_boolean()) return std::unexpected(wrong_type(k));
      l.deleted_remote = v.get<bool>();
    } else if (k == "syncedAt") PL_TRY(get_text(v, k, l.synced_at));
  }
  return l;
}

// Every member is written, empty ones too. Texts outside ASCII stay unescaped, and invalid UTF-8
// is replaced so that the dump does not throw.
std::string render(const ZoteroLink& l) {
  Json j = Json::object();
  j["schema"] = l.schema;
  j["library"] = l.library;
  j["key"] = l.key;
  j["itemVersion"] = l.item_version;
  j["remoteHash"] = l.remote_hash;
  j["baseLocal"] = view_json(l.base_local);
  j["baseRemote"] = view_json(l.base_remote);
  Json ann = Json::object();
  for (const auto& [k, v] : l.annotations) ann[k] = v;
  j["annotations"] = std::move(ann);
  j["notesHash"] = l.notes_hash;
  j["attachments"] = l.attachments;
  j["attachmentsHash"] = l.attachments_hash;
  j["files"] = l.files;
  j["deletedRemote"] = l.deleted_remote;
  j["syncedAt"] = l.synced_at;
  return j.dump(2, ' ', false, Json::error_handler_t::replace);
}

// A missing file, one that does not parse and one with an empty key all give nothing; the caller
// cannot tell them apart.
std::optional<ZoteroLink> read_link(const fs::path& folder) {
  auto bytes = paperloom_core::files::read_regular(folder / "zotero.json");
  if (!bytes) return std::nullopt;
  auto l = parse_zotero_link(*bytes);
  if (!l || l->key.empty()) return std::nullopt;
  return std::move(*l);
}

Result<bool> write_link(const fs::path& folder, const ZoteroLink& link) {
  // The time is ignored in this comparison. If it counted, each sync would rewrite the file even
  // with nothing new. A stored file that read_link gives nothing for is written anew.
  if (auto stored = read_link(folder); stored && same_but_time(*stored, link)) return false;
  ZoteroLink copy = link;
  // The time in the caller's link is never stored; the copy is stamped with the moment of writing.
  copy.synced_at = now_rfc3339();
  if (auto st = pipeline::atomic::write_atomic(folder / "zotero.json", render(copy)); !st) {
    return std::unexpected(Error::context("write zotero.json", Error::io(std::move(st.error())), false));
  }
  return true;
}

// Each side is compared with its own base, so a lasting difference is no change: l = A, r = B with
// bases A and B leaves everything as it is. The results are, in order, local, remote, both new
// bases and a conflict if there is one.
ScalarMerge merge_scalar(const std::string& l, const std::string& r, const std::string& bl, const std::string& br,
                         bool local_wins, bool push) {
  const bool lc = l != bl, rc = r != br;
  // What Zotero's side becomes when the local value stands: the local value if pushing is allowed,
  // otherwise its own.
  const std::string& x = push ? l : r;
  if (!lc && !rc) return {l, r, bl, br, std::nullopt};
  if (!lc && rc) return {r, r, r, r, std::nullopt};
  // Only the local side changed. With l = A2 and the rest A, push gives A2 everywhere; without
  // push the remote value and its base stay A while the local base becomes A2, so a later merge
  // from these bases sees no change.
  if (lc && !rc) return {l, x, l, x, std::nullopt};
  // Both sides made the same edit, which is agreement and not a conflict.
  if (l == r) return {r, r, r, r, std::nullopt};
  if (local_wins) return {l, x, l, x, Conflict{l, r, "local"}};
  return {r, r, r, r, Conflict{l, r, "zotero"}};
}

// Merges element by element, so sets never conflict. With both bases {a, b}, local {a, c} and
// remote {a, b, d}, c was added and b removed locally, and d was added remotely; with push both
// sides become {a, c, d}.
SetMerge merge_set(const std::vector<std::string>& l, const std::vector<std::string>& r,
                   const std::vector<std::string>& bl, const std::vector<std::string>& br, bool push) {
  std::set<std::string> L(l.begin(), l.end()), R(r.begin(), r.end()), BL(bl.begin(), bl.end()), BR(br.begin(), br.end());
  auto minus = [](const std::set<std::string>& a, const std::set<std::string>& b) {
    std::set<std::string> out;
    // set_difference needs sorted input, which std::set guarantees.
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()));
    return out;
  };
  auto added_l = minus(L, BL), removed_l = minus(BL, L), added_r = minus(R, BR), removed_r = minus(BR, R);
  std::set<std::string> local = L;
  local.insert(added_r.begin(), added_r.end());
  for (const auto& e : removed_r) {
    // An element removed on one side but newly added on the other stays. This can arise only where
    // the two bases differ.
    if (!added_l.count(e)) local.erase(e);
  }
  std::set<std::string> remote = R;
  // Without push the remote result is exactly what came in, so local additions and removals stay
  // local.
  if (push) {
    remote.insert(added_l.begin(), added_l.end());
    for (const auto& e : removed_l) {
      if (!added_r.count(e)) remote.erase(e);
    }
  }
  return {{local.begin(), local.end()}, {remote.begin(), remote.end()}};
}

MergeOutcome merge(const MergeInput& in) {
  MergeOutcome out{in.local, in.remote, in.local, in.remote, {}};
  // The member pointer picks the same field in all four views, so one lambda serves every text
  // field.
  auto scalar = [&](const char* name, std::string FieldView::*m) {
    auto s = merge_scalar(in.local.*m, in.remote.*m, in.base_local.*m, in.base_remote.*m, in.local_wins, in.push);
    out.local.*m = s.local;
    out.remote.*m = s.remote;
    out.base_local.*m = s.base_local;
    out.base_remote.*m = s.base_remote;
    if (s.conflict) out.conflicts.push_back({name, s.conflict->local, s.conflict->remote, s.conflict->winner});
  };
  scalar("title", &FieldView::title);
  {
    // The author list is merged as one value by the rules of merge_scalar, because its order
    // matters: swapping two authors counts as a change. Keep the branches in step with that
    // function.
    const auto &l = in.local.authors, &r = in.remote.authors, &bl = in.base_local.authors, &br = in.base_remote.authors;
    const bool lc = l != bl, rc = r != br;
    const auto& x = in.push ? l : r;
    auto set4 = [&](const auto& a, const auto& b, const auto& c, const auto& d) {
      out.local.authors = a;
      out.remote.authors = b;
      out.base_local.authors = c;
      out.base_remote.authors = d;
    };
    auto joined = [](const std::vector<std::string>& v) {
      std::string s;
      for (const auto& e : v) s += (s.empty() ? "" : "; ") + e;
      return s;
    };
    if (!lc && !rc) set4(l, r, bl, br);
    else if (!lc) set4(r, r, r, r);
    else if (!rc) set4(l, x, l, x);
    else if (l == r) set4(r, r, r, r);
    else if (in.local_wins) {
      set4(l, x, l, x);
      out.conflicts.push_back({"authors", joined(l), joined(r), "local"});
    } else {
      set4(r, r, r, r);
      out.conflicts.push_back({"authors", joined(l), joined(r), "zotero"});
    }
  }
  scalar("abstract", &FieldView::abstract);
  scalar("date", &FieldView::date);
  scalar("venue", &FieldView::venue);
  scalar("doi", &FieldView::doi);
  scalar("url", &FieldView::url);
  // An empty title never replaces one that a side already had; it stays empty only if that side
  // came in without a title.
  if (out.local.title.empty()) out.local.title = in.local.title;
  if (out.remote.title.empty()) out.remote.title = in.remote.title;
  auto tags = merge_set(in.local.tags, in.remote.tags, in.base_local.tags, in.base_remote.tags, in.push);
  // The merged sets also become the bases, so the next merge counts additions and removals from
  // here.
  out.local.tags = out.base_local.tags = tags.local;
  out.remote.tags = out.base_remote.tags = tags.remote;
  // For tracked collections the local view decides; for the others the base does, so they show up
  // as neither added nor removed. With X tracked, local {X, N} and base {Y}, the list is {X, Y}: X
  // is an addition, Y is no removal, and N is ignored.
  std::vector<std::string> local_cols;
  for (const auto& c : in.local.collections) {
    if (in.tracked_collections.count(c)) local_cols.push_back(c);
  }
  for (const auto& c : in.base_local.collections) {
    if (!in.tracked_collections.count(c)) local_cols.push_back(c);
  }
  // Goes through a temporary view to reuse its trimming, sorting and removal of blanks for this
  // one list.
  FieldView tmp;
  tmp.collections = local_cols;
  local_cols = tmp.normalized().collections;
  auto cols = merge_set(local_cols, in.remote.collections, in.base_local.collections, in.base_remote.collections, in.push);
  out.local.collections = out.base_local.collections = cols.local;
  out.remote.collections = out.base_remote.collections = cols.remote;
  return out;
}

}  // namespace paperloom_core::fetch::zotero::link
