// Reading a command's named arguments through the typed JSON reader, with the
// shell's texts for a missing or unreadable argument.
//
// A command is a function of its argument record, made into a table entry by
// `command<&fn>` (or `blocking_command<&fn>`, whose body runs on the blocking pool):
//
//   struct RenameArgs { std::string old_path, new_path; };   // with its Record<RenameArgs>
//   Result<Json> fs_rename(CommandContext&, const RenameArgs&);
//   {"fs_rename", Mode::Async, blocking_command<&fs_rename>},
//
// Each field of the record is one top-level key of the call's payload, read in
// field order: a missing required key, or a value of the wrong type, fails with
// the texts below and the command does not run. A defaulted field (`opt_field`)
// keeps its default when the key is absent or null. A function of `const Json&`
// takes its payload as it comes (free-form arguments); `InArgs<A>` is the payload
// that carries its record under the one key "args".
//
// The answer is a type the JSON writer writes (an answer record declared with
// PL_ANSWER_RECORD, a list, an optional, std::nullptr_t for a bare null), so the
// manifest and the front end's bridge know its shape. `OpenJson` is an answer that
// is any JSON value on purpose (a stored file passed through, a value the front end
// owns); a bare Json answer is free-form and undescribed.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "app/commands/blocking.h"
#include "app/commands/command.h"
#include "core/json/record.h"
#include "core/json/output.h"
#include "core/json/shape.h"

namespace paperloom_lib::commands {

Error missing_arg(std::string_view command, std::string_view key);
Error bad_arg(std::string_view command, std::string_view key, std::string_view reason);

namespace detail {
// The member `key` of an object payload, or null. (Compiled once, in args.cc, as
// are the shape builders below: every command's reader and description use them.)
const Json* payload_member(const Json& payload, std::string_view key);
Json command_shape(Json args, Json answer);  // {"args": A, "answer": R}
}  // namespace detail

// A required argument: absent (or the payload is no object) is the missing-key
// error; null reads as null, so only std::optional arguments accept it.
template <class T>
Result<T> arg(const Json& args, std::string_view command, std::string_view key) {
  if (!args.is_object()) return std::unexpected(missing_arg(command, key));
  const Json* it = detail::payload_member(args, key);
  if (!it) {
    if constexpr (paperloom_core::json::is_optional<T>::value) {
      return T{};
    } else {
      return std::unexpected(missing_arg(command, key));
    }
  }
  auto r = paperloom_core::json::read<T>(*it);
  if (!r) return std::unexpected(bad_arg(command, key, r.error().display()));
  return std::move(*r);
}

// An optional argument: absent or null gives nothing.
template <class T>
Result<std::optional<T>> opt_arg(const Json& args, std::string_view command, std::string_view key) {
  return arg<std::optional<T>>(args, command, key);
}

// The field list of an argument record, written at the global scope after the record:
//   PL_ARGS_RECORD(paperloom_lib::commands::tasks::TaskCancelArgs, field("id", &T::id));
#define PL_ARGS_RECORD(Type, ...) PL_JSON_RECORD(Type, __VA_ARGS__)

// The field list of an answer record, written the same way. The writer writes the
// fields in this order, an empty optional as null unless its field is
// `.omit_if_absent()`, in which case the key is left out.
#define PL_ANSWER_RECORD(Type, ...) PL_ARGS_RECORD(Type, __VA_ARGS__)

// An answer that is any JSON value on purpose.
struct OpenJson {
  Json value;
};

// An answer of raw bytes: the shell hands them to the page as a Uint8Array.
struct Bytes {
  std::vector<std::uint8_t> data;
};

// An object whose keys keep the order they were added in, each value a V as the
// writer writes it (a std::map would sort them).
template <class V>
struct KeyedJson {
  Json value = Json::object();
};

// An answer of type T whose JSON text the command wrote itself (a page of the
// library list, written straight from the index); spliced into the reply as it is
// and described as T.
template <class T>
struct JsonTextOf {
  std::string text;
};

// A command without arguments (whatever the payload holds is not looked at).
struct NoArgs {};

// The payload {"args": A}.
template <class A>
struct InArgs {
  A args;
};

}  // namespace paperloom_lib::commands

namespace paperloom_core::json {
template <>
struct Record<paperloom_lib::commands::NoArgs> {
  static constexpr std::string_view name = "NoArgs";
  static constexpr auto fields = std::tuple<>();
};
template <class A>
struct Record<paperloom_lib::commands::InArgs<A>> {
  static constexpr std::string_view name = "InArgs";
  static constexpr auto fields = std::make_tuple(field("args", &paperloom_lib::commands::InArgs<A>::args));
};
template <>
struct ValueWriter<paperloom_lib::commands::OpenJson> {
  static Json write(const paperloom_lib::commands::OpenJson& v) { return v.value; }
  static Json take(paperloom_lib::commands::OpenJson&& v) { return std::move(v.value); }
  static Json shape() { return Json{{"type", "json"}, {"open", true}}; }
};
template <class V>
struct ValueWriter<paperloom_lib::commands::KeyedJson<V>> {
  static Json write(const paperloom_lib::commands::KeyedJson<V>& v) { return v.value; }
  static Json take(paperloom_lib::commands::KeyedJson<V>&& v) { return std::move(v.value); }
  static Json shape() { return Json{{"type", "map"}, {"values", written_shape<V>()}}; }
};
template <class T>
struct ValueWriter<paperloom_lib::commands::JsonTextOf<T>> {
  static Json write(const paperloom_lib::commands::JsonTextOf<T>& v) { return json_text(v.text); }
  static Json take(paperloom_lib::commands::JsonTextOf<T>&& v) { return json_text(std::move(v.text)); }
  static Json shape() { return written_shape<T>(); }
};
template <>
struct ValueWriter<paperloom_lib::commands::Bytes> {
  static Json write(const paperloom_lib::commands::Bytes& v) { return Json::binary(v.data); }
  static Json take(paperloom_lib::commands::Bytes&& v) { return Json::binary(std::move(v.data)); }
  static Json shape() { return Json{{"type", "bytes"}}; }
};
}  // namespace paperloom_core::json

namespace paperloom_lib::commands {

namespace detail {

template <class F>
struct command_traits;
template <class A, class R>
struct command_traits<Result<R> (*)(CommandContext&, const A&)> {
  using Args = A;
  using Answer = R;
};

template <class A>
Result<A> read_args(std::string_view command, const Json& payload) {
  namespace json = paperloom_core::json;
  if constexpr (std::is_same_v<A, Json>) {
    return payload;
  } else {
    A out{};
    std::optional<Error> failed;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                if (failed) return;
                using M = std::remove_cvref_t<decltype(out.*(f.member))>;
                if (!payload.is_object()) {
                  failed = missing_arg(command, f.key);
                  return;
                }
                const Json* it = payload_member(payload, f.key);
                const bool absent = !it;
                if (absent || (f.presence == json::Presence::Defaulted && it->is_null())) {
                  if (f.presence == json::Presence::Required) failed = missing_arg(command, f.key);
                  return;
                }
                auto r = json::read<M>(*it);
                if (!r) {
                  failed = bad_arg(command, f.key, r.error().display());
                  return;
                }
                out.*(f.member) = std::move(*r);
              }(),
              ...);
        },
        json::Record<A>::fields);
    if (failed) return std::unexpected(std::move(*failed));
    return out;
  }
}

template <class A>
Json args_shape() {
  if constexpr (std::is_same_v<A, Json>) {
    return paperloom_core::json::detail::type_shape("json");
  } else {
    return paperloom_core::json::shape<A>();
  }
}

template <auto Fn>
Result<Json> run(CommandContext& ctx, const Json& payload) {
  using T = command_traits<decltype(Fn)>;
  auto a = read_args<typename T::Args>(ctx.command, payload);
  if (!a) return std::unexpected(std::move(a.error()));
  if constexpr (std::is_same_v<typename T::Answer, Json>) {
    return Fn(ctx, *a);
  } else if constexpr (requires(typename T::Answer v) {
                         paperloom_core::json::ValueWriter<typename T::Answer>::take(std::move(v));
                       }) {
    // An answer that is JSON already is moved, not copied.
    auto r = Fn(ctx, *a);
    if (!r) return std::unexpected(std::move(r.error()));
    return paperloom_core::json::ValueWriter<typename T::Answer>::take(std::move(*r));
  } else {
    auto r = Fn(ctx, *a);
    if (!r) return std::unexpected(std::move(r.error()));
    return paperloom_core::json::write(*r);
  }
}

template <auto Fn>
Result<Json> run_blocking(CommandContext& ctx, const Json& payload) {
  return on_blocking_pool([&]() -> Result<Json> { return run<Fn>(ctx, payload); });
}

template <auto Fn>
Json shape_of() {
  using T = command_traits<decltype(Fn)>;
  return command_shape(args_shape<typename T::Args>(), paperloom_core::json::written_shape<typename T::Answer>());
}

}  // namespace detail

template <auto Fn>
inline constexpr Handler command{&detail::run<Fn>, &detail::shape_of<Fn>};

template <auto Fn>
inline constexpr Handler blocking_command{&detail::run_blocking<Fn>, &detail::shape_of<Fn>};

}  // namespace paperloom_lib::commands
