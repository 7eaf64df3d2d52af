#include "core/yaml/load.h"

#include <fmt/format.h>

#include <exception>
#include <sstream>
#include <string>
#include <unordered_map>

#include <yaml-cpp/eventhandler.h>

namespace paperloom_core::yaml {

namespace {

struct Refused {
  std::string why;
};

struct Size {
  std::size_t nodes = 0;
  std::size_t bytes = 0;
};

// Walks the parser's events once, without building nodes, and adds up what each
// alias would repeat: the expanded size of the node its anchor names, aliases
// inside that node included.
class AliasBudget : public YAML::EventHandler {
 public:
  // yaml-cpp's parser gives a document for a token no document can start with
  // (a stray ",", "]" or ": " at the top) without taking that token, so the
  // next document starts at the same place and a loop over documents never ends.
  void OnDocumentStart(const YAML::Mark& mark) override {
    if (documents_ > 0 && mark.pos == last_start_) {
      throw Refused{fmt::format("yaml-cpp: error at line {}, column {}: unexpected token at the top of a document",
                                mark.line + 1, mark.column + 1)};
    }
    ++documents_;
    last_start_ = mark.pos;
    anchors_.clear();
  }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override { leaf(anchor, 0); }
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t anchor, const std::string& value) override {
    leaf(anchor, value.size());
  }
  void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
    for (const Open& o : open_) {
      if (o.anchor == anchor) throw Refused{"a YAML alias refers to the node that contains it"};
    }
    auto it = anchors_.find(anchor);
    const Size s = it == anchors_.end() ? Size{1, 0} : it->second;
    total_.nodes += s.nodes;
    total_.bytes += s.bytes;
    repeated_.nodes += s.nodes;
    repeated_.bytes += s.bytes;
    if (repeated_.nodes > kAliasNodes || repeated_.bytes > kAliasBytes) {
      throw Refused{fmt::format("its YAML aliases repeat more than {} nodes or {} bytes", kAliasNodes, kAliasBytes)};
    }
  }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor, YAML::EmitterStyle::value) override {
    start(anchor);
  }
  void OnSequenceEnd() override { end(); }
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor, YAML::EmitterStyle::value) override {
    start(anchor);
  }
  void OnMapEnd() override { end(); }

 private:
  struct Open {
    YAML::anchor_t anchor;
    Size before;
  };

  void leaf(YAML::anchor_t anchor, std::size_t bytes) {
    ++total_.nodes;
    total_.bytes += bytes;
    if (anchor != YAML::NullAnchor) anchors_[anchor] = Size{1, bytes};
  }
  void start(YAML::anchor_t anchor) {
    open_.push_back(Open{anchor, total_});
    ++total_.nodes;
  }
  void end() {
    if (open_.empty()) return;
    const Open o = open_.back();
    open_.pop_back();
    if (o.anchor != YAML::NullAnchor) {
      anchors_[o.anchor] = Size{total_.nodes - o.before.nodes, total_.bytes - o.before.bytes};
    }
  }

  std::unordered_map<YAML::anchor_t, Size> anchors_;
  std::size_t documents_ = 0;
  int last_start_ = -1;
  std::vector<Open> open_;
  Size total_;
  Size repeated_;
};

Error refusal(std::string text, std::string_view source) {
  Error e = Error::yaml(std::move(text));
  if (source.empty()) return e;
  return Error::context(std::string(source), std::move(e));
}

// Throws Refused when the aliases would repeat too much or a document would
// never end; the parser's own exceptions pass through. With `every_document`
// false only the first document is read after the pass, and a text without
// an alias needs no pass at all.
void check_aliases(std::string_view text, bool every_document) {
  // An alias needs a '*'; most sidecars have none and skip the extra pass.
  if (!every_document && text.find('*') == std::string_view::npos) return;
  std::istringstream in{std::string(text)};
  YAML::Parser parser(in);
  AliasBudget budget;
  while (parser.HandleNextDocument(budget)) {
  }
}

template <class T, class F>
Result<T> guarded(std::string_view text, std::string_view source, bool every_document, F&& load) {
  try {
    check_aliases(text, every_document);
    return load();
  } catch (const Refused& r) {
    return std::unexpected(refusal(r.why, source));
  } catch (const std::exception& e) {
    return std::unexpected(refusal(e.what(), source));
  }
}

}  // namespace

Result<YAML::Node> load(std::string_view text, std::string_view source) {
  return guarded<YAML::Node>(text, source, false, [&] { return YAML::Load(std::string(text)); });
}

Result<std::vector<YAML::Node>> load_all(std::string_view text, std::string_view source) {
  return guarded<std::vector<YAML::Node>>(text, source, true, [&] { return YAML::LoadAll(std::string(text)); });
}

}  // namespace paperloom_core::yaml
