// The typed JSON reader every command argument and stored file goes through.
//
// A record is declared once with its field table:
//
//   struct PaperFilter { std::optional<std::string> tag, author; std::optional<std::int32_t> year; };
//   template <> struct paperloom_core::json::Record<PaperFilter> {
//     static constexpr std::string_view name = "PaperFilter";
//     static constexpr auto fields = std::make_tuple(
//         field("tag", &PaperFilter::tag), field("author", &PaperFilter::author),
//         field("year", &PaperFilter::year));
//   };
//
// and read with `read<PaperFilter>(value)` or `read_text<PaperFilter>(text)`.
//
// Rules, shared by every record so the front end always sees the same texts:
// - an object is read by exact key; unknown keys are skipped without looking at them;
// - `field` is required unless its member is std::optional (absent or null: empty);
//   `opt_field` keeps the record's default member value when the key is absent;
// - a field marked `.lenient()` (or declared with `lenient_field`) reads a value of a
//   type its member cannot take as absent; for a std::vector member, elements that do
//   not read are left out. This is for files and answers written by others, where one
//   odd member must not cost the rest;
// - a record may also come as an array of its fields in declaration order (unless the
//   record sets `static constexpr bool sequence_form = false;`); missing trailing
//   elements are allowed only for optional and defaulted fields;
// - types are strict: no number for a text, no fraction or out-of-range number for a
//   whole number, null only where the member is std::optional;
// - a known field given twice in one object (only visible when reading from text) is
//   refused; `Duplicates::AllRefused` refuses any repeated key while parsing.
// Messages: "missing field `k`", "duplicate field `k`", "invalid type: F, expected E",
// "invalid value: F, expected E", "unknown variant `v`, expected ...", "invalid length N, expected ...";
// reading from text adds " at line L column C".
#pragma once

#include <array>
#include <cstring>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json/output.h"

namespace paperloom_core::json {

// The one JSON value type of the program: member order is kept as written, which
// is what answers, events and stored files with a fixed key order need.
using Json = nlohmann::ordered_json;

struct ReadError {
  std::string message;
  std::size_t line = 0;  // 0: no position (read from an in-memory value)
  std::size_t column = 0;

  std::string display() const;
  Error to_error() const { return Error::json(message, line, column); }
};

template <class T>
using ReadResult = std::expected<T, ReadError>;

// Where each value of a parsed text ended, and which keys an object repeated.
// Mirrors the shape of the parsed value: children line up with array elements
// and object members (in document order).
struct Node {
  std::size_t line = 0;
  std::size_t column = 0;
  std::vector<Node> children;
  std::vector<std::string> duplicate_keys;
};

enum class Duplicates {
  FieldsRefused,  // a repeated key fails only when a record reads it as a field
  AllRefused,     // any repeated key fails the parse
  LastWins,       // repeated keys are accepted everywhere; the later value counts
};

struct ParseOptions {
  Duplicates duplicates = Duplicates::FieldsRefused;
};

class Document {
 public:
  const Json& value() const { return value_; }
  Json& value() { return value_; }
  const Node& node() const { return node_; }
  Duplicates duplicates() const { return duplicates_; }

 private:
  friend ReadResult<Document> parse(std::string_view, ParseOptions);
  Json value_;
  Node node_;
  Duplicates duplicates_ = Duplicates::FieldsRefused;
};

// Parses one JSON document: blanks around it are fine, anything else after it is
// "trailing characters"; an empty text is "EOF while parsing a value"; arrays and
// objects nested more than 127 deep are "recursion limit exceeded".
ReadResult<Document> parse(std::string_view text, ParseOptions options = {});

// Plain parse into a value, for callers that need no record (errors still carry positions).
ReadResult<Json> parse_value(std::string_view text, ParseOptions options = {});

// ---- descriptions used in messages ----
std::string describe(const Json& v);  // "null", "boolean `true`", "integer `5`", "string \"x\"", "sequence", "map"
std::string one_of(const std::string_view* names, std::size_t count);  // "`a`", "`a` or `b`", "one of `a`, `b`, `c`"

// ---- reading context ----
struct Ctx {
  const Node* node = nullptr;  // null when reading an in-memory value
  Duplicates duplicates = Duplicates::FieldsRefused;

  Ctx child(std::size_t i) const {
    if (node && i < node->children.size()) return Ctx{&node->children[i], duplicates};
    return Ctx{nullptr, duplicates};
  }
  ReadError error(std::string message) const {
    return node ? ReadError{std::move(message), node->line, node->column} : ReadError{std::move(message)};
  }
};

std::unexpected<ReadError> type_error(const Ctx& ctx, const Json& v, std::string_view expected);
std::unexpected<ReadError> value_error(const Ctx& ctx, const Json& v, std::string_view expected);

// ---- value readers ----
// Specialise ValueReader<T> for a type of your own with
//   static ReadResult<T> read(const Json&, const Ctx&);  static std::string expected();
template <class T, class Enable = void>
struct ValueReader;

// Records: specialise Record<T> (see the top of this file).
template <class T>
struct Record;

// Enumerations read from and written as texts: specialise Variants<T> with
//   static constexpr std::string_view name = "TaskStatus";
//   static constexpr std::array<std::pair<std::string_view, T>, N> values = {...};
template <class T>
struct Variants;

template <class T, class = void>
struct is_record : std::false_type {};
template <class T>
struct is_record<T, std::void_t<decltype(Record<T>::fields)>> : std::true_type {};

template <class T, class = void>
struct is_variants : std::false_type {};
template <class T>
struct is_variants<T, std::void_t<decltype(Variants<T>::values)>> : std::true_type {};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <>
struct ValueReader<std::string> {
  static ReadResult<std::string> read(const Json& v, const Ctx& ctx) {
    if (!v.is_string()) return type_error(ctx, v, expected());
    return v.get_ref<const std::string&>();
  }
  static std::string expected() { return "a string"; }
};

template <>
struct ValueReader<bool> {
  static ReadResult<bool> read(const Json& v, const Ctx& ctx) {
    if (!v.is_boolean()) return type_error(ctx, v, expected());
    return v.get<bool>();
  }
  static std::string expected() { return "a boolean"; }
};

template <class T>
constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  else if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
  else if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  else return "integer";
}

template <class T>
struct ValueReader<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static ReadResult<T> read(const Json& v, const Ctx& ctx) {
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return value_error(ctx, v, expected());
      return static_cast<T>(u);
    }
    if (v.is_number_integer()) {
      auto i = v.get<std::int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (i < 0 || static_cast<std::uint64_t>(i) > std::numeric_limits<T>::max()) return value_error(ctx, v, expected());
      } else {
        if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max()) return value_error(ctx, v, expected());
      }
      return static_cast<T>(i);
    }
    return type_error(ctx, v, expected());
  }
  static std::string expected() { return std::string(int_name<T>()); }
};

template <class T>
struct ValueReader<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static ReadResult<T> read(const Json& v, const Ctx& ctx) {
    if (!v.is_number()) return type_error(ctx, v, expected());
    return v.get<T>();
  }
  static std::string expected() { return sizeof(T) == 4 ? "f32" : "f64"; }
};

template <>
struct ValueReader<Json> {
  static ReadResult<Json> read(const Json& v, const Ctx&) { return v; }
  static std::string expected() { return "any valid JSON value"; }
};

template <class T>
struct ValueReader<std::optional<T>> {
  static ReadResult<std::optional<T>> read(const Json& v, const Ctx& ctx) {
    if (v.is_null()) return std::optional<T>{};
    auto r = ValueReader<T>::read(v, ctx);
    if (!r) return std::unexpected(std::move(r.error()));
    return std::optional<T>(std::move(*r));
  }
  static std::string expected() { return "option"; }
};

template <class T>
struct ValueReader<std::vector<T>> {
  static ReadResult<std::vector<T>> read(const Json& v, const Ctx& ctx) {
    if (!v.is_array()) return type_error(ctx, v, expected());
    std::vector<T> out;
    out.reserve(v.size());
    std::size_t i = 0;
    for (const auto& e : v) {
      auto r = ValueReader<T>::read(e, ctx.child(i++));
      if (!r) return std::unexpected(std::move(r.error()));
      out.push_back(std::move(*r));
    }
    return out;
  }
  static std::string expected() { return "a sequence"; }
};

template <class T>
struct ValueReader<std::map<std::string, T>> {
  static ReadResult<std::map<std::string, T>> read(const Json& v, const Ctx& ctx) {
    if (!v.is_object()) return type_error(ctx, v, expected());
    std::map<std::string, T> out;
    std::size_t i = 0;
    for (const auto& [k, e] : v.items()) {
      auto r = ValueReader<T>::read(e, ctx.child(i++));
      if (!r) return std::unexpected(std::move(r.error()));
      out.insert_or_assign(k, std::move(*r));
    }
    return out;
  }
  static std::string expected() { return "a map"; }
};

template <class T>
struct ValueReader<T, std::enable_if_t<is_variants<T>::value>> {
  static ReadResult<T> read(const Json& v, const Ctx& ctx) {
    if (!v.is_string()) return type_error(ctx, v, expected());
    const auto& s = v.get_ref<const std::string&>();
    for (const auto& [name, value] : Variants<T>::values) {
      if (name == s) return value;
    }
    std::array<std::string_view, Variants<T>::values.size()> names{};
    for (std::size_t i = 0; i < names.size(); ++i) names[i] = Variants<T>::values[i].first;
    return std::unexpected(ctx.error("unknown variant `" + s + "`, expected " + one_of(names.data(), names.size())));
  }
  static std::string expected() { return "variant identifier"; }
};

template <class T>
std::string_view variant_name(T value) {
  for (const auto& [name, v] : Variants<T>::values) {
    if (v == value) return name;
  }
  return {};
}

// ---- record fields ----
enum class Presence : std::uint8_t { Required, Optional, Defaulted };

template <class C, class M>
struct FieldDef {
  std::string_view key;
  M C::*member;
  Presence presence;
  bool omit_absent = false;  // writing: leave an empty optional out instead of writing null
  bool wrong_type_absent = false;  // reading: a value that does not read counts as absent

  constexpr FieldDef omit_if_absent() const {
    FieldDef f = *this;
    f.omit_absent = true;
    return f;
  }
  constexpr FieldDef lenient() const {
    FieldDef f = *this;
    f.wrong_type_absent = true;
    return f;
  }
};

// Required, unless the member is std::optional.
template <class C, class M>
constexpr FieldDef<C, M> field(std::string_view key, M C::*member) {
  return {key, member, is_optional<M>::value ? Presence::Optional : Presence::Required};
}

// Absent: the record's default member value stays.
template <class C, class M>
constexpr FieldDef<C, M> opt_field(std::string_view key, M C::*member) {
  return {key, member, is_optional<M>::value ? Presence::Optional : Presence::Defaulted};
}

// Absent or of another type: the record's default member value stays.
template <class C, class M>
constexpr FieldDef<C, M> lenient_field(std::string_view key, M C::*member) {
  return opt_field(key, member).lenient();
}

namespace detail {
bool contains(const std::vector<std::string>& keys, std::string_view key);

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

// The lenient reading of one value: nothing when it does not read as M.
template <class M>
std::optional<M> read_lenient(const Json& v, const Ctx& ctx) {
  if constexpr (is_vector<M>::value) {
    if (!v.is_array()) return std::nullopt;
    using E = typename M::value_type;
    M out;
    out.reserve(v.size());
    std::size_t i = 0;
    for (const auto& e : v) {
      if (auto r = ValueReader<E>::read(e, ctx.child(i++))) out.push_back(std::move(*r));
    }
    return out;
  } else {
    auto r = ValueReader<M>::read(v, ctx);
    if (!r) return std::nullopt;
    return std::move(*r);
  }
}

template <class T>
constexpr bool sequence_form() {
  if constexpr (requires { Record<T>::sequence_form; }) {
    return Record<T>::sequence_form;
  } else {
    return true;
  }
}

// Reads field `index` of T into `out`: true when stored, false when a lenient field
// took the value as absent.
template <class T, std::size_t I = 0>
ReadResult<bool> read_field_at(T& out, std::size_t index, const Json& v, const Ctx& ctx) {
  constexpr auto& fields = Record<T>::fields;
  if constexpr (I < std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>) {
    if (index == I) {
      const auto& f = std::get<I>(fields);
      using M = std::remove_cvref_t<decltype(out.*(f.member))>;
      if constexpr (std::get<I>(fields).wrong_type_absent) {
        auto r = read_lenient<M>(v, ctx);
        if (!r) return false;
        out.*(f.member) = std::move(*r);
        return true;
      } else {
        auto r = ValueReader<M>::read(v, ctx);
        if (!r) return std::unexpected(std::move(r.error()));
        out.*(f.member) = std::move(*r);
        return true;
      }
    }
    return read_field_at<T, I + 1>(out, index, v, ctx);
  } else {
    return false;
  }
}

template <class T>
constexpr auto field_keys() {
  constexpr auto& fields = Record<T>::fields;
  constexpr std::size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<std::string_view, n>{std::get<I>(fields).key...};
  }(std::make_index_sequence<n>{});
}

template <class T>
constexpr auto field_presence() {
  constexpr auto& fields = Record<T>::fields;
  constexpr std::size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<Presence, n>{std::get<I>(fields).presence...};
  }(std::make_index_sequence<n>{});
}
}  // namespace detail

namespace detail {
// A text parsed by simdjson (its DOM's tape, read here so that no file needs its
// header): every value is one 64-bit word with its kind in the top byte, a
// number one more word with its bits; an array or object word gives the index
// after its end, a string word the offset of its length and bytes.
struct Tape {
  const std::uint64_t* words;
  const std::uint8_t* strings;

  char kind(std::size_t i) const { return static_cast<char>(words[i] >> 56); }
  std::uint64_t payload(std::size_t i) const { return words[i] & 0x00FFFFFFFFFFFFFFull; }
  // The index just after the value at `i`.
  std::size_t after(std::size_t i) const {
    switch (kind(i)) {
      case '[':
      case '{': return static_cast<std::size_t>(payload(i) & 0xFFFFFFFFu);
      case 'l':
      case 'u':
      case 'd': return i + 2;
      default: return i + 1;
    }
  }
  // The end index of the array or object at `i` (its closing word).
  std::size_t end(std::size_t i) const { return after(i) - 1; }
  std::string_view str(std::size_t i) const {
    const std::uint8_t* p = strings + payload(i);
    std::uint32_t n;
    std::memcpy(&n, p, sizeof n);
    return {reinterpret_cast<const char*>(p + sizeof n), n};
  }
  std::int64_t i64(std::size_t i) const {
    std::int64_t v;
    std::memcpy(&v, &words[i + 1], sizeof v);
    return v;
  }
  std::uint64_t u64(std::size_t i) const { return words[i + 1]; }
  double f64(std::size_t i) const {
    double v;
    std::memcpy(&v, &words[i + 1], sizeof v);
    return v;
  }
};

// The quick reading of a value: read; taken as absent by a lenient field; does
// not read as the type (the full reader fails the same way); or cannot tell
// here (the full reader decides).
enum class Quick : std::uint8_t { Ok, Absent, Mismatch, Bail };

// The value at `i` as the JSON value the full parser would build; Bail when an
// object repeats a key.
Quick quick_json(const Tape& t, std::size_t i, Json& out);

// Parses `text` with simdjson and hands the root to `read`: true when the text
// is valid JSON the full reader takes whole (nesting within its bound) and
// `read` answered Ok.
bool quick_read(std::string_view text, Quick (*read)(const Tape&, std::size_t, void*), void* out);
}  // namespace detail

template <class T, class Enable = void>
struct QuickReader;

namespace detail {
// What the record reader needs of a record type, so that the reading itself (key
// lookup, repeated and missing fields, the array form, the messages) is compiled
// once, in read.cc, instead of once per record type in every file that reads one.
struct RecordLayout {
  const std::string_view* keys;
  const Presence* presence;
  std::size_t count;
  bool sequence_form;
  std::string (*expected)();
  // Reads field `index` into the record at `out`: true when stored, false when a
  // lenient field took the value as absent.
  ReadResult<bool> (*read_field)(void* out, std::size_t index, const Json& v, const Ctx& ctx);
  // The same from a parsed text's tape.
  Quick (*quick_field)(void* out, std::size_t index, const Tape& t, std::size_t i);
};

std::optional<ReadError> read_record(const RecordLayout& layout, void* out, const Json& v, const Ctx& ctx);
Quick quick_record(const RecordLayout& layout, void* out, const Tape& t, std::size_t i);

// Field `index` of T from the tape, lenient fields as read_field_at reads them.
template <class T, std::size_t I = 0>
Quick quick_field_at(T& out, std::size_t index, const Tape& t, std::size_t i) {
  constexpr auto& fields = Record<T>::fields;
  if constexpr (I < std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>) {
    if (index == I) {
      const auto& f = std::get<I>(fields);
      using M = std::remove_cvref_t<decltype(out.*(f.member))>;
      if constexpr (std::get<I>(fields).wrong_type_absent) {
        if constexpr (is_vector<M>::value) {
          if (t.kind(i) != '[') return Quick::Absent;
          using E = typename M::value_type;
          M v;
          for (std::size_t e = i + 1, end = t.end(i); e < end; e = t.after(e)) {
            E x{};
            Quick q = QuickReader<E>::read(t, e, x);
            if (q == Quick::Ok) v.push_back(std::move(x));
            else if (q == Quick::Bail) return q;
          }
          out.*(f.member) = std::move(v);
          return Quick::Ok;
        } else {
          M v{};
          Quick q = QuickReader<M>::read(t, i, v);
          if (q == Quick::Mismatch) return Quick::Absent;
          if (q == Quick::Ok) out.*(f.member) = std::move(v);
          return q;
        }
      } else {
        return QuickReader<M>::read(t, i, out.*(f.member));
      }
    }
    return quick_field_at<T, I + 1>(out, index, t, i);
  } else {
    return Quick::Bail;
  }
}

}  // namespace detail

template <class T>
struct ValueReader<T, std::enable_if_t<is_record<T>::value>> {
  // A record may name what its messages call it (`static constexpr std::string_view expected = "a map";`).
  static std::string expected() {
    if constexpr (requires { Record<T>::expected; }) {
      return std::string(Record<T>::expected);
    } else {
      return "struct " + std::string(Record<T>::name);
    }
  }

  static ReadResult<T> read(const Json& v, const Ctx& ctx) {
    static constexpr auto keys = detail::field_keys<T>();
    static constexpr auto presence = detail::field_presence<T>();
    static constexpr detail::RecordLayout layout{
        keys.data(), presence.data(), keys.size(), detail::sequence_form<T>(), &expected,
        [](void* out, std::size_t index, const Json& value, const Ctx& c) {
          return detail::read_field_at<T>(*static_cast<T*>(out), index, value, c);
        },
        [](void* out, std::size_t index, const detail::Tape& t, std::size_t i) {
          return detail::quick_field_at<T>(*static_cast<T*>(out), index, t, i);
        }};
    T out{};
    if (auto failed = detail::read_record(layout, &out, v, ctx)) return std::unexpected(std::move(*failed));
    return out;
  }
};

// ---- quick readers: the same rules over a parsed text's tape ----
// Types without one of their own (those with a ValueReader of their own) are
// read from the value the full parser would build.
template <class T, class Enable>
struct QuickReader {
  static detail::Quick read(const detail::Tape& t, std::size_t i, T& out) {
    Json v;
    if (auto q = detail::quick_json(t, i, v); q != detail::Quick::Ok) return q;
    auto r = ValueReader<T>::read(v, Ctx{});
    if (!r) return detail::Quick::Bail;
    out = std::move(*r);
    return detail::Quick::Ok;
  }
};

template <>
struct QuickReader<std::string> {
  static detail::Quick read(const detail::Tape& t, std::size_t i, std::string& out) {
    if (t.kind(i) != '"') return detail::Quick::Mismatch;
    out.assign(t.str(i));
    return detail::Quick::Ok;
  }
};

template <>
struct QuickReader<bool> {
  static detail::Quick read(const detail::Tape& t, std::size_t i, bool& out) {
    char k = t.kind(i);
    if (k != 't' && k != 'f') return detail::Quick::Mismatch;
    out = k == 't';
    return detail::Quick::Ok;
  }
};

template <class T>
struct QuickReader<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static detail::Quick read(const detail::Tape& t, std::size_t i, T& out) {
    char k = t.kind(i);
    if (k == 'u' || (k == 'l' && t.i64(i) >= 0)) {
      std::uint64_t u = k == 'u' ? t.u64(i) : static_cast<std::uint64_t>(t.i64(i));
      if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return detail::Quick::Mismatch;
      out = static_cast<T>(u);
      return detail::Quick::Ok;
    }
    if (k == 'l') {
      std::int64_t v = t.i64(i);
      if constexpr (std::is_unsigned_v<T>) {
        return detail::Quick::Mismatch;
      } else {
        if (v < std::numeric_limits<T>::min()) return detail::Quick::Mismatch;
        out = static_cast<T>(v);
        return detail::Quick::Ok;
      }
    }
    return detail::Quick::Mismatch;
  }
};

template <class T>
struct QuickReader<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static detail::Quick read(const detail::Tape& t, std::size_t i, T& out) {
    switch (t.kind(i)) {
      case 'l': out = static_cast<T>(t.i64(i)); return detail::Quick::Ok;
      case 'u': out = static_cast<T>(t.u64(i)); return detail::Quick::Ok;
      case 'd': out = static_cast<T>(t.f64(i)); return detail::Quick::Ok;
      default: return detail::Quick::Mismatch;
    }
  }
};

template <>
struct QuickReader<Json> {
  static detail::Quick read(const detail::Tape& t, std::size_t i, Json& out) { return detail::quick_json(t, i, out); }
};

template <class T>
struct QuickReader<std::optional<T>> {
  static detail::Quick read(const detail::Tape& t, std::size_t i, std::optional<T>& out) {
    if (t.kind(i) == 'n') {
      out.reset();
      return detail::Quick::Ok;
    }
    T v{};
    auto q = QuickReader<T>::read(t, i, v);
    if (q == detail::Quick::Ok) out = std::move(v);
    return q;
  }
};

template <class T>
struct QuickReader<std::vector<T>> {
  static detail::Quick read(const detail::Tape& t, std::size_t i, std::vector<T>& out) {
    if (t.kind(i) != '[') return detail::Quick::Mismatch;
    out.clear();
    std::size_t n = static_cast<std::size_t>((t.payload(i) >> 32) & 0xFFFFFFu);
    if (n < 0xFFFFFFu) out.reserve(n);
    for (std::size_t e = i + 1, end = t.end(i); e < end; e = t.after(e)) {
      out.emplace_back();
      if (auto q = QuickReader<T>::read(t, e, out.back()); q != detail::Quick::Ok) return q;
    }
    return detail::Quick::Ok;
  }
};

template <class T>
struct QuickReader<std::map<std::string, T>> {
  static detail::Quick read(const detail::Tape& t, std::size_t i, std::map<std::string, T>& out) {
    if (t.kind(i) != '{') return detail::Quick::Mismatch;
    out.clear();
    for (std::size_t k = i + 1, end = t.end(i); k < end; k = t.after(k + 1)) {
      T v{};
      // A repeated key keeps only its last value there, which this pass cannot
      // see coming: any doubt goes to the full reader.
      if (QuickReader<T>::read(t, k + 1, v) != detail::Quick::Ok) return detail::Quick::Bail;
      if (!out.try_emplace(std::string(t.str(k)), std::move(v)).second) return detail::Quick::Bail;
    }
    return detail::Quick::Ok;
  }
};

template <class T>
struct QuickReader<T, std::enable_if_t<is_variants<T>::value>> {
  static detail::Quick read(const detail::Tape& t, std::size_t i, T& out) {
    if (t.kind(i) != '"') return detail::Quick::Mismatch;
    std::string_view s = t.str(i);
    for (const auto& [name, value] : Variants<T>::values) {
      if (name == s) {
        out = value;
        return detail::Quick::Ok;
      }
    }
    return detail::Quick::Mismatch;
  }
};

template <class T>
struct QuickReader<T, std::enable_if_t<is_record<T>::value>> {
  static detail::Quick read(const detail::Tape& t, std::size_t i, T& out) {
    static constexpr auto keys = detail::field_keys<T>();
    static constexpr auto presence = detail::field_presence<T>();
    static constexpr detail::RecordLayout layout{
        keys.data(), presence.data(), keys.size(), detail::sequence_form<T>(), &ValueReader<T>::expected,
        [](void* o, std::size_t index, const Json& value, const Ctx& c) {
          return detail::read_field_at<T>(*static_cast<T*>(o), index, value, c);
        },
        [](void* o, std::size_t index, const detail::Tape& tape, std::size_t at) {
          return detail::quick_field_at<T>(*static_cast<T*>(o), index, tape, at);
        }};
    return detail::quick_record(layout, &out, t, i);
  }
};

// ---- entry points ----
template <class T>
ReadResult<T> read(const Json& v) {
  return ValueReader<T>::read(v, Ctx{});
}

template <class T>
ReadResult<T> read(const Document& doc) {
  return ValueReader<T>::read(doc.value(), Ctx{&doc.node(), doc.duplicates()});
}

// A text is read straight from simdjson's parse when that gives the record;
// anything else (an error, a repeated key, a value of another type) is read
// again by the full reader, whose answer and messages are the reader's.
template <class T>
ReadResult<T> read_text(std::string_view text, ParseOptions options = {}) {
  if constexpr (std::is_default_constructible_v<T>) {
    if (options.duplicates == Duplicates::FieldsRefused) {
      T out{};
      if (detail::quick_read(
              text,
              [](const detail::Tape& t, std::size_t i, void* o) { return QuickReader<T>::read(t, i, *static_cast<T*>(o)); },
              &out)) {
        return out;
      }
    }
  }
  auto doc = parse(text, options);
  if (!doc) return std::unexpected(std::move(doc.error()));
  return read<T>(*doc);
}

// The member `key` of an object read as T: nothing when `v` is no object, has no
// such member, or its value does not read as T (the lenient field policy, for
// callers that pick one member out of an outside answer).
template <class T>
std::optional<T> member(const Json& v, std::string_view key) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(key);
  if (it == v.end()) return std::nullopt;
  return detail::read_lenient<T>(*it, Ctx{});
}

// Same, as the core error (kind Json) for callers that work with Result.
template <class T>
Result<T> read_or_error(const Json& v) {
  auto r = read<T>(v);
  if (!r) return std::unexpected(r.error().to_error());
  return std::move(*r);
}

template <class T>
Result<T> read_text_or_error(std::string_view text, ParseOptions options = {}) {
  auto r = read_text<T>(text, options);
  if (!r) return std::unexpected(r.error().to_error());
  return std::move(*r);
}

// ---- writing records ----
namespace detail {
// out[key] = value, compiled once.
void put_member(Json& out, std::string_view key, Json&& value);
void push_element(Json& out, Json&& value);
}  // namespace detail

template <class T, class Enable = void>
struct ValueWriter {
  static Json write(const T& v) { return Json(v); }
};

template <class T>
Json write(const T& v) {
  return ValueWriter<T>::write(v);
}

template <class T>
struct ValueWriter<std::optional<T>> {
  static Json write(const std::optional<T>& v) { return v ? ValueWriter<T>::write(*v) : Json(nullptr); }
};

template <class T>
struct ValueWriter<std::vector<T>> {
  static Json write(const std::vector<T>& v) {
    Json out = Json::array();
    for (const auto& e : v) detail::push_element(out, ValueWriter<T>::write(e));
    return out;
  }
};

template <class T>
struct ValueWriter<T, std::enable_if_t<is_variants<T>::value>> {
  static Json write(const T& v) { return Json(std::string(variant_name(v))); }
};

template <class T>
struct ValueWriter<T, std::enable_if_t<is_record<T>::value>> {
  // Members in declaration order; empty optionals as null unless the field omits them.
  static Json write(const T& v) {
    Json out = Json::object();
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                const auto& m = v.*(f.member);
                using M = std::remove_cvref_t<decltype(m)>;
                if constexpr (is_optional<M>::value) {
                  if (!m && f.omit_absent) return;
                }
                detail::put_member(out, f.key, ValueWriter<M>::write(m));
              }(),
              ...);
        },
        Record<T>::fields);
    return out;
  }
};

}  // namespace paperloom_core::json
