/*
 * Parses JSON text into a nlohmann value while counting open arrays and objects. The library's
 * parser reports events to BoundedBuilder, which hands them to the library's own tree builder; a
 * false return ends the parse. The reason is kept as a message, which parse_outside returns and
 * parse_outside_or_discarded drops.
 */
#include "core/json/bounded.h"

#include <exception>
#include <string_view>
#include <nlohmann/json.hpp>
#include <utility>

namespace paperloom_core::json {

namespace {

// nlohmann's own DOM builder behind a count of open arrays and objects: the
// parse ends at the first one past the bound.
template <class J>
class BoundedBuilder {
 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;

  // The false turns off exceptions in the tree builder, so its failures come back as return
  // values.
  BoundedBuilder(J& root, std::size_t max_nesting) : dom_(root, false), max_(max_nesting) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) { return dom_.number_float(v, s); }
  bool string(string_t& v) { return dom_.string(v); }
  bool binary(binary_t& v) { return dom_.binary(v); }
  bool key(string_t& v) { return dom_.key(v); }
  // The count comes first, so a container past the bound isn't added to the tree.
  bool start_object(std::size_t n) { return open() && dom_.start_object(n); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return open() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  // Also receives numbers too large for a double, such as 1e999, whose message has a bracketed
  // prefix of its own. The first message is kept.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    // Without nlohmann's "[json.exception.parse_error.101] " in front.
    std::string_view what = ex.what();
    if (what.starts_with('[')) {
      if (const auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    if (error_.empty()) error_ = std::string(what);
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  // Counts open levels, not containers: with a bound of 2, "[[],[]]" passes because the first
  // inner array is closed before the second opens, and "[[[" stops at its third bracket.
  bool open() {
    if (++depth_ > max_) {
      error_ = "JSON nested more than " + std::to_string(max_) + " levels deep";
      return false;
    }
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<J> dom_;
  std::size_t max_;
  std::size_t depth_ = 0;
  std::string error_;
};

}  // namespace

template <class J>
std::expected<J, std::string> parse_outside(std::string_view text, std::size_t max_nesting) {
  J root;
  BoundedBuilder<J> builder(root, max_nesting);
  bool ok = false;
  try {
    // Text after the value is an error too, as sax_parse is strict by default.
    ok = J::sax_parse(text.begin(), text.end(), &builder);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  // On failure the partly built root is dropped, and a refusal that left no message gets a general
  // one.
  if (!ok) return std::unexpected(builder.error().empty() ? std::string("invalid JSON") : builder.error());
  return root;
}

template <class J>
J parse_outside_or_discarded(std::string_view text, std::size_t max_nesting) {
  auto parsed = parse_outside<J>(text, max_nesting);
  if (!parsed) return J(J::value_t::discarded);
  return std::move(*parsed);
}

// The templates are defined in this file, so a further J needs its own lines here and in the
// header, or it won't link.
template std::expected<nlohmann::json, std::string> parse_outside<nlohmann::json>(std::string_view, std::size_t);
template std::expected<nlohmann::ordered_json, std::string> parse_outside<nlohmann::ordered_json>(std::string_view,
                                                                                                std::size_t);
template nlohmann::json parse_outside_or_discarded<nlohmann::json>(std::string_view, std::size_t);
template nlohmann::ordered_json parse_outside_or_discarded<nlohmann::ordered_json>(std::string_view, std::size_t);

}  // namespace paperloom_core::json
