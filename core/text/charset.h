// Text in a named character set, as web pages and mail declare it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace paperloom_core::text::charset {

// The bytes decoded from the charset a label names ("ISO-8859-1", "utf-8",
// "Shift_JIS"), undecodable bytes becoming U+FFFD. Labels read the way browsers
// read them: "iso-8859-1", "latin1" and "us-ascii" are windows-1252. An empty
// label or one nobody knows decodes as UTF-8.
std::string decode(std::string_view label, std::string_view bytes);

// The bytes decoded by the converter of exactly the charset `name` ("UTF-16LE",
// "WINDOWS-1252"; no browser reading of the label), malformed input becoming
// U+FFFD; nothing when no converter has that name or the conversion fails.
std::optional<std::string> convert(std::string_view name, std::string_view bytes);

// The charset parameter of a Content-Type value ("text/html; charset=latin1"
// gives "latin1"), without quotes; "" when it names none.
std::string of_content_type(std::string_view content_type);

// The charset an HTML page declares in its first 1024 bytes, by
// <meta charset="..."> or <meta http-equiv="Content-Type" content="...; charset=...">;
// "" when it declares none there.
std::string of_html_meta(std::string_view html);

}  // namespace paperloom_core::text::charset
