// HTML documents with CSS selectors, on libxml2's HTML parser.
//
// Any text parses into a document (the parser recovers from every fault);
// nothing is fetched while parsing: no network, no external entities.
// Selectors: comma-separated lists of compound selectors (a tag name or "*",
// ".class", "#id", "[attr]" and "[attr=value]" parts) joined by descendant
// combinators (white space).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

struct _xmlNode;
struct _xmlDoc;

namespace paperloom_core::html {

class Selector {
 public:
  static Result<Selector> parse(std::string_view text);
  ~Selector();
  Selector(Selector&&) noexcept;
  Selector& operator=(Selector&&) noexcept;

  struct Impl;

 private:
  Selector() = default;
  friend class Element;
  friend class Document;
  std::unique_ptr<Impl> impl_;
};

// A view of one element; valid while its Document lives.
class Element {
 public:
  explicit Element(_xmlNode* node) : node_(node) {}

  std::string_view name() const;
  std::optional<std::string> attr(std::string_view name) const;
  bool has_class(std::string_view token) const;
  bool matches(const Selector& selector) const;
  // Matching descendants (the element itself excluded), in document order.
  std::vector<Element> select(const Selector& selector) const;
  std::optional<Element> select_first(const Selector& selector) const;
  // Every text node below the element, concatenated in document order.
  std::string text() const;
  // Parent elements, nearest first, up to the document.
  std::vector<Element> ancestors() const;
  _xmlNode* raw() const { return node_; }

 private:
  _xmlNode* node_;
};

class Document {
 public:
  static Document parse(std::string_view html);
  ~Document();
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;

  // The root element (<html>); absent only for a document with no element at all.
  std::optional<Element> root() const;
  // Matching elements of the whole document, in document order.
  std::vector<Element> select(const Selector& selector) const;
  std::optional<Element> select_first(const Selector& selector) const;

 private:
  Document() = default;
  _xmlDoc* doc_ = nullptr;
};

}  // namespace paperloom_core::html
