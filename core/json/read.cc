/*
 * Turns JSON text into values and records by two routes that must agree. parse() runs nlohmann's
 * SAX parser over a counting iterator into a Builder, which fills a value tree and a parallel tree
 * of end positions; read_record() then fills a record from these and words its errors.
 * quick_read() parses with simdjson instead, and quick_record() and quick_json() read its tape.
 * They give no messages, so any answer but Ok means the first route has to read the text again. A
 * reading rule changed in one route has to change in the other too.
 */
#include "core/json/read.h"

#include <fmt/format.h>
#include <simdjson.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <memory>
#include <unordered_map>
#include <unordered_set>

namespace paperloom_core::json {

std::string ReadError::display() const {
  if (line != 0) return fmt::format("{} at line {} column {}", message, line, column);
  return message;
}

namespace {

// Counts the characters the parser has taken, so every value can be given the
// line and column where it ended.
struct CountingIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* p = nullptr;
  // Shared by all copies of the iterator: the parser works on its own copy, and the Builder still
  // sees the count move.
  std::size_t* consumed = nullptr;

  reference operator*() const { return *p; }
  CountingIterator& operator++() {
    ++p;
    ++*consumed;
    return *this;
  }
  CountingIterator operator++(int) {
    auto tmp = *this;
    ++*this;
    return tmp;
  }
  bool operator==(const CountingIterator& o) const { return p == o.p; }
  bool operator!=(const CountingIterator& o) const { return p != o.p; }
};

struct Position {
  std::size_t line;
  std::size_t column;
};

// Line and column of byte offsets, for offsets asked in (almost) increasing
// order: each answer continues from the previous one, so giving every value of a
// document its position costs one pass over the text instead of one per value.
class LineCounter {
 public:
  explicit LineCounter(std::string_view text) : text_(text) {}

  Position at(std::size_t offset) {
    // The parser may report an error one past the end of the text; the clamp keeps the scans below
    // inside it.
    offset = std::min(offset, text_.size());
    if (offset >= offset_) {
      const char* p = text_.data() + offset_;
      const char* end = text_.data() + offset;
      while (const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p))) {
        ++line_;
        p = static_cast<const char*>(nl) + 1;
        line_start_ = static_cast<std::size_t>(p - text_.data());
      }
    } else {
      // A step back (the end of a number, an error at an earlier character).
      const auto crossed = std::count(text_.begin() + static_cast<std::ptrdiff_t>(offset),
                                      text_.begin() + static_cast<std::ptrdiff_t>(offset_), '\n');
      // Without a newline in between, the line and its start still hold and only the offset moves.
      if (crossed > 0) {
        line_ -= static_cast<std::size_t>(crossed);
        const auto before = text_.substr(0, offset).rfind('\n');
        line_start_ = before == std::string_view::npos ? 0 : before + 1;
      }
    }
    offset_ = offset;
    return {line_, offset - line_start_};
  }

 private:
  std::string_view text_;
  std::size_t offset_ = 0;
  std::size_t line_ = 1;
  std::size_t line_start_ = 0;
};

// Arrays and objects may nest 127 levels deep.
constexpr std::size_t kMaxDepth = 128;

// Builds the value tree and the Node tree together from parser events. Frames point straight into
// both trees. This holds because only the innermost open container grows: a parent gets its next
// child after the frame of the previous one is popped, so no reallocation moves a value that a
// frame points to.
class Builder : public nlohmann::json_sax<Json> {
 public:
  Builder(std::string_view text, const std::size_t* consumed, Duplicates dup, Json& root, Node& root_node)
      : text_(text), lines_(text), consumed_(consumed), dup_(dup), root_(root), root_node_(root_node) {}

  bool null() override { return scalar(Json(nullptr)); }
  bool boolean(bool v) override { return scalar(Json(v)); }
  bool number_integer(number_integer_t v) override { return number(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return number(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return number(Json(v)); }
  bool string(string_t& v) override { return scalar(Json(std::move(v))); }
  // JSON text has no binary values; the SAX interface demands the method.
  bool binary(binary_t&) override { return scalar(Json(nullptr)); }

  bool start_object(std::size_t) override { return open(Json::object()); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    // The parser reports keys only inside an open object, so the stack is not empty here.
    Frame& f = stack_.back();
    auto& members = f.value->get_ref<Json::object_t&>();
    const std::size_t found = f.find(members, k);
    if (found != members.size()) {
      if (dup_ == Duplicates::AllRefused) {
        fail("duplicate field `" + k + "`");
        return false;
      }
      // Noted once however often the key comes back. The parse goes on; read_record() decides
      // later whether the repeat matters.
      if (!detail::contains(f.node->duplicate_keys, k)) f.node->duplicate_keys.push_back(k);
      // The later value takes the earlier slot: {"a":1,"b":2,"a":3} ends as a=3, b=2, in that
      // order.
      f.pending_slot = found;
    } else {
      f.pending_slot = members.size();
      // Once the index exists it must learn each new key, or find() would miss a later repeat.
      if (f.index) f.index->emplace(k, members.size());
      // Straight onto the member list: the ordered map's own insert searches
      // every member again, which makes an object of n keys cost n squared.
      static_cast<Json::object_t::Container&>(members).emplace_back(k, nullptr);
      // One Node per member, added in the same step, keeps child i of the node in line with member
      // i of the object.
      f.node->children.emplace_back();
    }
    f.pending_key = std::move(k);
    return true;
  }

  // Translates the library's fault into the reader's own wording by searching its message text, so
  // the tests depend on the library's phrases. Their order matters: the end of the text and
  // surplus text are recognised first, before the phrases about what was expected.
  bool parse_error(std::size_t position, const std::string& last_token, const nlohmann::detail::exception& ex) override {
    std::string what = ex.what();
    std::string message;
    // Word the faults the way users of the settings files and commands see them.
    bool at_end = position > text_.size() || last_token.empty() || what.find("unexpected end of input") != std::string::npos;
    if (at_end && !started_) {
      message = "EOF while parsing a value";
    } else if (at_end) {
      // The innermost open container names the fault: "[1," gives the list wording, and {"a":1 the
      // object wording.
      message = stack_.empty() ? "EOF while parsing a value"
                               : (stack_.back().value->is_object() ? "EOF while parsing an object" : "EOF while parsing a list");
    } else if (complete_) {
      // The root value is finished, so whatever the parser stumbled over comes after it, as the x
      // in "{} x".
      message = "trailing characters";
    } else if (what.find("object key") != std::string::npos) {
      // Also the answer to a comma before the closing brace, as in {"a":1,}, where the parser
      // wants another key.
      message = "key must be a string";
    } else if (what.find("object separator") != std::string::npos) {
      message = "expected `:`";
    } else if (!stack_.empty() && what.find("expected '}'") != std::string::npos) {
      message = "expected `,` or `}`";
    } else if (!stack_.empty() && what.find("expected ']'") != std::string::npos) {
      message = "expected `,` or `]`";
    } else if (what.find("invalid string") != std::string::npos) {
      message = "invalid string";
    } else if (what.find("invalid number") != std::string::npos || what.find("invalid literal") != std::string::npos) {
      message = "expected value";
    } else {
      message = "expected value";
    }
    fail(std::move(message), std::min(position, text_.size()));
    // False stops the parser; parse() then picks up the stored error.
    return false;
  }

  // Set by fail() before an event handler answers false.
  std::optional<ReadError> error;

 private:
  // One open array or object, with its node and, for an object, where the next value belongs.
  struct Frame {
    Json* value;
    Node* node;
    std::string pending_key;
    // Set by key() and used by slot() for the value that follows.
    std::size_t pending_slot = 0;
    // Key -> member position, built once an object has more members than a
    // linear search is worth.
    std::unique_ptr<std::unordered_map<std::string, std::size_t>> index;

    // The position of member `k`, or members.size() when it is new.
    std::size_t find(const Json::object_t& object, const std::string& k) {
      const auto& members = static_cast<const Json::object_t::Container&>(object);
      constexpr std::size_t kLinear = 16;
      // Up to 16 members are compared one by one. The first lookup with 17 or more builds the
      // index from the members so far; from then on key() keeps it current.
      if (!index && members.size() > kLinear) {
        index = std::make_unique<std::unordered_map<std::string, std::size_t>>();
        index->reserve(members.size() * 2);
        for (std::size_t i = 0; i < members.size(); ++i) index->emplace(members[i].first, i);
      }
      if (index) {
        auto it = index->find(k);
        return it == index->end() ? members.size() : it->second;
      }
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (members[i].first == k) return i;
      }
      return members.size();
    }
  };

  // The slot the next value goes into: the root, the next array element, or the
  // member whose key was just read.
  std::pair<Json*, Node*> slot() {
    // No open container means this value is the document itself.
    if (stack_.empty()) return {&root_, &root_node_};
    Frame& f = stack_.back();
    if (f.value->is_array()) {
      // The null is a placeholder the caller overwrites; value and node grow together so their
      // indices stay equal.
      f.value->push_back(nullptr);
      f.node->children.emplace_back();
      return {&f.value->back(), &f.node->children.back()};
    }
    auto& members = f.value->get_ref<Json::object_t&>();
    // For a new key this is the slot key() has just appended, for a repeated one the slot of its
    // first occurrence.
    Node* n = &f.node->children[f.pending_slot];
    *n = Node{};  // a repeated key replaces the earlier value and its positions
    return {&(members.begin() + static_cast<std::ptrdiff_t>(f.pending_slot))->second, n};
  }

  void mark(Node* n, std::size_t offset) {
    auto p = lines_.at(offset);
    n->line = p.line;
    n->column = p.column;
  }
  void mark(Node* n) { mark(n, *consumed_); }

  bool scalar(Json v) { return scalar(std::move(v), *consumed_); }

  bool scalar(Json v, std::size_t end) {
    // Lets parse_error() tell an empty text from one that breaks off later.
    started_ = true;
    auto [value, node] = slot();
    *value = std::move(v);
    mark(node, end);
    // A scalar at the top is a whole document; inside a container, completion waits for close().
    if (stack_.empty()) complete_ = true;
    return true;
  }

  // The lexer only knows a number has ended once it has read the character after
  // it; that character belongs to what follows. A number always ends in a digit.
  bool number(Json v) {
    std::size_t end = std::min(*consumed_, text_.size());
    // In "[12,3]" the lexer has taken 4 characters when it reports 12. Byte 3 is the comma, so the
    // end steps back to 3. For the text "12" the last byte taken is a digit and nothing is taken
    // off.
    if (end > 0 && (text_[end - 1] < '0' || text_[end - 1] > '9')) --end;
    return scalar(std::move(v), end);
  }

  bool open(Json v) {
    // Nesting deeper than any real document would make every later walk of the
    // value (copies, sorting, writing, destruction) recurse until the stack ends.
    if (stack_.size() + 1 >= kMaxDepth) {
      // With 126 containers open the 127th still fits, as 127 is below 128; with 127 open the next
      // one is refused.
      fail("recursion limit exceeded");
      return false;
    }
    started_ = true;
    auto [value, node] = slot();
    *value = std::move(v);
    // Pushed after slot() has picked the place, since slot() looks at the parent's frame on top of
    // the stack.
    stack_.push_back(Frame{value, node, {}, 0, nullptr});
    return true;
  }

  bool close() {
    // The closing bracket has just been consumed, so a container's position is its end, as for
    // scalars. It has to be marked before the frame goes.
    mark(stack_.back().node);
    stack_.pop_back();
    if (stack_.empty()) complete_ = true;
    return true;
  }

  // Only records the error; the handler that calls it must still return false to stop the parse.
  void fail(std::string message, std::size_t offset) {
    auto p = lines_.at(offset);
    error = ReadError{std::move(message), p.line, p.column};
  }
  void fail(std::string message) { fail(std::move(message), *consumed_); }

  std::string_view text_;
  LineCounter lines_;
  // The counter lives in parse() and is advanced by the iterators.
  const std::size_t* consumed_;
  Duplicates dup_;
  Json& root_;
  Node& root_node_;
  std::vector<Frame> stack_;
  bool started_ = false;
  bool complete_ = false;
};

}  // namespace

namespace detail {
bool contains(const std::vector<std::string>& keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// Fills the record behind the untyped pointer, which must be of the type the layout was made for.
// Nothing returned means success; after an error the record may be partly filled and is not to be
// used.
std::optional<ReadError> read_record(const RecordLayout& layout, void* out, const Json& v, const Ctx& ctx) {
  const std::size_t n = layout.count;
  const std::string_view* keys = layout.keys;
  const Presence* presence = layout.presence;
  if (v.is_object()) {
    // An in-memory value has no node, so repeats cannot be seen there. Repeated keys that are not
    // fields of this record pass.
    if (ctx.node && ctx.duplicates == Duplicates::FieldsRefused && !ctx.node->duplicate_keys.empty()) {
      for (std::size_t i = 0; i < n; ++i) {
        if (contains(ctx.node->duplicate_keys, keys[i])) {
          return ctx.error("duplicate field `" + std::string(keys[i]) + "`");
        }
      }
    }
    std::vector<bool> seen(n, false);
    // Counts skipped members too, because the child nodes line up with all members and not just
    // with the known fields.
    std::size_t member = 0;
    for (auto it = v.begin(); it != v.end(); ++it, ++member) {
      std::size_t idx = n;
      for (std::size_t i = 0; i < n; ++i) {
        if (keys[i] == it.key()) {
          idx = i;
          break;
        }
      }
      if (idx == n) continue;
      auto r = layout.read_field(out, idx, it.value(), ctx.child(member));
      if (!r) return std::move(r.error());
      // False when a lenient field took the value as absent; a required field then counts as
      // missing below.
      seen[idx] = *r;
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (!seen[i] && presence[i] == Presence::Required) {
        return ctx.error("missing field `" + std::string(keys[i]) + "`");
      }
    }
    return std::nullopt;
  }
  if (v.is_array() && layout.sequence_form) {
    // The array form gives fields by place, so an element beyond the last field has nowhere to go.
    if (v.size() > n) {
      return ctx.error("invalid length " + std::to_string(v.size()) + ", expected fewer elements in array");
    }
    for (std::size_t i = 0; i < n; ++i) {
      // A short array is fine as long as the fields left over are not required: with three fields
      // and two elements, only the third is tested here.
      if (i >= v.size()) {
        if (presence[i] == Presence::Required) {
          return ctx.error("invalid length " + std::to_string(v.size()) + ", expected " + layout.expected() + " with " +
                           std::to_string(n) + (n == 1 ? " element" : " elements"));
        }
        continue;
      }
      auto r = layout.read_field(out, i, v[i], ctx.child(i));
      if (!r) return std::move(r.error());
      if (!*r && presence[i] == Presence::Required) {
        return ctx.error("missing field `" + std::string(keys[i]) + "`");
      }
    }
    return std::nullopt;
  }
  return type_error(ctx, v, layout.expected()).error();
}

// The counterpart of read_record() on the tape. It reports only that something did not fit, and
// out may be partly filled unless the answer is Ok.
Quick quick_record(const RecordLayout& layout, void* out, const Tape& t, std::size_t i) {
  const std::size_t n = layout.count;
  const std::string_view* keys = layout.keys;
  const Presence* presence = layout.presence;
  const char kind = t.kind(i);
  if (kind == '{') {
    // At most 64 fields are tracked here; a larger record goes to the full reader.
    if (n > 64) return Quick::Bail;
    // One bit per field: given marks keys met, seen marks values stored. A lenient field whose
    // value did not fit is in given but not in seen, so a required one still fails below.
    std::uint64_t given = 0, seen = 0;
    // A key takes one word and its value follows at k + 1. For {"a":1,"b":2} at index 1, the keys
    // are at 2 and 5, because the number at 3 takes two words, and the closing word at 8 ends the
    // loop.
    for (std::size_t k = i + 1, end = t.end(i); k < end; k = t.after(k + 1)) {
      std::string_view key = t.str(k);
      std::size_t idx = n;
      for (std::size_t f = 0; f < n; ++f) {
        if (keys[f] == key) {
          idx = f;
          break;
        }
      }
      if (idx == n) continue;
      const std::uint64_t bit = std::uint64_t{1} << idx;
      if (given & bit) return Quick::Bail;  // a repeated field: the full reader refuses it
      given |= bit;
      Quick q = layout.quick_field(out, idx, t, k + 1);
      if (q == Quick::Ok) {
        seen |= bit;
      } else if (q != Quick::Absent) {
        // Mismatch or Bail: going on is pointless, as the whole text is read again anyway.
        return q;
      }
    }
    for (std::size_t f = 0; f < n; ++f) {
      if (!(seen & (std::uint64_t{1} << f)) && presence[f] == Presence::Required) return Quick::Mismatch;
    }
    return Quick::Ok;
  }
  if (kind == '[' && layout.sequence_form) {
    std::size_t count = 0;
    const std::size_t end = t.end(i);
    // Counted by walking the elements, since the length must be known before any field is read.
    for (std::size_t e = i + 1; e < end; e = t.after(e)) ++count;
    if (count > n) return Quick::Mismatch;
    std::size_t e = i + 1;
    for (std::size_t f = 0; f < n; ++f) {
      if (f >= count) {
        if (presence[f] == Presence::Required) return Quick::Mismatch;
        continue;
      }
      Quick q = layout.quick_field(out, f, t, e);
      if (q == Quick::Absent) {
        if (presence[f] == Presence::Required) return Quick::Mismatch;
      } else if (q != Quick::Ok) {
        return q;
      }
      // Steps over the whole element, however deeply nested, to the start of the next.
      e = t.after(e);
    }
    return Quick::Ok;
  }
  return Quick::Mismatch;
}

// Builds the value in place and recurses into arrays and objects; the depth limit given to the
// simdjson parser bounds the recursion.
Quick quick_json(const Tape& t, std::size_t i, Json& out) {
  switch (t.kind(i)) {
    case 'n': out = nullptr; return Quick::Ok;
    case 't': out = true; return Quick::Ok;
    case 'f': out = false; return Quick::Ok;
    // As the full parser: a whole number without a sign is unsigned.
    case 'l': {
      std::int64_t v = t.i64(i);
      if (v >= 0) {
        // Signedness matters to later readers: 5 is stored as unsigned, -5 as signed.
        out = static_cast<std::uint64_t>(v);
      } else {
        out = v;
      }
      return Quick::Ok;
    }
    case 'u': out = t.u64(i); return Quick::Ok;
    case 'd': out = t.f64(i); return Quick::Ok;
    case '"': out = std::string(t.str(i)); return Quick::Ok;
    case '[': {
      out = Json::array();
      auto& elements = out.get_ref<Json::array_t&>();
      // The container word holds its length in the 24 bits above the end index. The count stops at
      // 0xFFFFFF, so that value means at least so many, and no space is reserved for it.
      std::size_t n = static_cast<std::size_t>((t.payload(i) >> 32) & 0xFFFFFFu);
      if (n < 0xFFFFFFu) elements.reserve(n);
      for (std::size_t e = i + 1, end = t.end(i); e < end; e = t.after(e)) {
        // Filled in place; the array does not grow again until this element is done, so the
        // reference holds.
        elements.emplace_back();
        if (Quick q = quick_json(t, e, elements.back()); q != Quick::Ok) return q;
      }
      return Quick::Ok;
    }
    case '{': {
      out = Json::object();
      auto& members = static_cast<Json::object_t::Container&>(out.get_ref<Json::object_t&>());
      std::size_t n = static_cast<std::size_t>((t.payload(i) >> 32) & 0xFFFFFFu);
      if (n < 0xFFFFFFu) members.reserve(n);
      // Keys as the tape holds them (members' own keys move as the list grows).
      std::unique_ptr<std::unordered_set<std::string_view>> index;
      for (std::size_t k = i + 1, end = t.end(i); k < end; k = t.after(k + 1)) {
        std::string_view key = t.str(k);
        // A repeated key: the full parser's rule for which value stays.
        constexpr std::size_t kLinear = 16;
        if (!index && members.size() > kLinear) {
          index = std::make_unique<std::unordered_set<std::string_view>>();
          // Takes in the keys before k only; the insert below adds k itself and fails if it was
          // there already.
          for (std::size_t j = i + 1; j < k; j = t.after(j + 1)) index->insert(t.str(j));
        }
        if (index) {
          if (!index->insert(key).second) return Quick::Bail;
        } else {
          for (const auto& m : members) {
            if (m.first == key) return Quick::Bail;
          }
        }
        members.emplace_back(std::string(key), nullptr);
        if (Quick q = quick_json(t, k + 1, members.back().second); q != Quick::Ok) return q;
      }
      return Quick::Ok;
    }
    default: return Quick::Bail;
  }
}

namespace {
// One parser per thread keeps its buffers between texts; a text larger than
// this gets a parser of its own, so no thread keeps a huge buffer.
constexpr std::size_t kKeptParserBytes = std::size_t{16} << 20;
// The full reader refuses nesting of 128 levels; simdjson, given this bound,
// reads 127 and refuses 128 too.
constexpr std::size_t kQuickDepth = kMaxDepth;

// Parses the text with the given parser and runs read on the result. False means the quick route
// has no answer, which says nothing yet about whether the text is valid.
bool quick_with(simdjson::dom::parser& parser, std::string_view text, Quick (*read)(const Tape&, std::size_t, void*),
                void* out) {
  // True for a fresh parser or for a text longer than its buffers. The larger of the two sizes is
  // asked for, so a call never shrinks them.
  if (parser.max_depth() != kQuickDepth || parser.capacity() < text.size()) {
    if (parser.allocate(std::max(text.size(), parser.capacity()), kQuickDepth) != simdjson::SUCCESS) return false;
  }
  // simdjson reads a little past the end of its input; the last argument lets it copy the text
  // into a padded buffer where needed.
  auto root = parser.parse(text.data(), text.size(), true);
  if (root.error() != simdjson::SUCCESS) return false;
  // The tape borrows the parser's buffers, so it and its string views end with the next parse;
  // read has to copy what it keeps.
  Tape t{parser.doc.tape.get(), parser.doc.string_buf.get()};
  // Word 0 is the root marker, so the document's value starts at 1.
  return read(t, 1, out) == Quick::Ok;
}
}  // namespace

// Up to 16 MiB the thread's parser is reused. The read function must therefore not start another
// quick_read() itself, which would overwrite the tape it is walking.
bool quick_read(std::string_view text, Quick (*read)(const Tape&, std::size_t, void*), void* out) {
  try {
    if (text.size() > kKeptParserBytes) {
      simdjson::dom::parser own;
      return quick_with(own, text, read, out);
    }
    thread_local simdjson::dom::parser parser;
    return quick_with(parser, text, read, out);
  } catch (...) {
    return false;  // out of memory: the full reader tries
  }
}

// A key already present gets the new value in its old place; a new one goes to the end.
void put_member(Json& out, std::string_view key, Json&& value) { out[std::string(key)] = std::move(value); }

void push_element(Json& out, Json&& value) { out.push_back(std::move(value)); }
}  // namespace detail

ReadResult<Document> parse(std::string_view text, ParseOptions options) {
  Document doc;
  doc.duplicates_ = options.duplicates;
  // Shared by the iterators, which advance it, and the Builder, which reads it at each event.
  std::size_t consumed = 0;
  Builder builder(text, &consumed, options.duplicates, doc.value_, doc.node_);
  CountingIterator first{text.data(), &consumed};
  CountingIterator last{text.data() + text.size(), &consumed};
  bool ok = false;
  try {
    // The first flag demands that the text ends after the value, the second keeps comments an
    // error.
    ok = Json::sax_parse(first, last, &builder, nlohmann::detail::input_format_t::json, true, false);
  } catch (const std::exception& e) {
    // Exceptions thrown outside parse_error() carry no position, so none is given.
    return std::unexpected(ReadError{e.what()});
  }
  if (!ok) {
    if (builder.error) return std::unexpected(std::move(*builder.error));
    return std::unexpected(ReadError{"expected value"});
  }
  return doc;
}

ReadResult<Json> parse_value(std::string_view text, ParseOptions options) {
  auto doc = parse(text, options);
  if (!doc) return std::unexpected(std::move(doc.error()));
  // Moves the value out; the positions go with the document, so a later read of the value has none
  // in its errors.
  return std::move(doc->value());
}

namespace {
// Keeps floats apart from integers in messages: 5.0 formats as "5" and becomes "5.0", while
// "1e+20" has an exponent and stays. NaN and infinity are handled first, or they would get ".0" as
// well.
std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  std::string s = fmt::format("{}", d);
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}
}  // namespace

// Names what was found, for the first half of a type or value message; large or nested values are
// named by kind only.
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", float_text(v.get<double>()));
    case Json::value_t::string: return fmt::format("string \"{}\"", v.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    // Reached by kinds that JSON text does not produce, such as binary.
    default: return "unit value";
  }
}

// Builds the list of allowed names; names must point to at least count entries.
std::string one_of(const std::string_view* names, std::size_t count) {
  if (count == 0) return "there are no variants";
  if (count == 1) return fmt::format("`{}`", names[0]);
  if (count == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

// For a value of the wrong kind, such as a string where a number belongs.
std::unexpected<ReadError> type_error(const Ctx& ctx, const Json& v, std::string_view expected) {
  return std::unexpected(ctx.error(fmt::format("invalid type: {}, expected {}", describe(v), expected)));
}

// For the right kind but out of range: 300 read as u8 gives "invalid value: integer `300`,
// expected u8".
std::unexpected<ReadError> value_error(const Ctx& ctx, const Json& v, std::string_view expected) {
  return std::unexpected(ctx.error(fmt::format("invalid value: {}, expected {}", describe(v), expected)));
}


}  // namespace paperloom_core::json
