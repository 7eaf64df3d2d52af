// The table of commands that take a path, an address or a folder
// (app/commands/path_commands.md) against the command table the program is
// built with: a command whose arguments name such a thing, and has no row or
// a row that leaves one of them out, fails here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <utility>
#include <string>
#include <vector>

#include "app/commands/command.h"
#include "core/json/shape.h"
#include "testing/fixtures.h"

namespace paperloom_lib::commands {
namespace {

// The words of an argument's name ("destDir" -> dest, dir; "data_dir" -> data, dir).
std::vector<std::string> name_words(const std::string& key) {
  std::vector<std::string> out;
  std::string word;
  auto flush = [&] {
    if (!word.empty()) out.push_back(word);
    word.clear();
  };
  for (std::size_t i = 0; i < key.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(key[i]);
    if (!std::isalnum(c)) {
      flush();
      continue;
    }
    // A capital starts a word, except inside a run of capitals ("URL").
    if (std::isupper(c) && !word.empty() && !(std::isupper(static_cast<unsigned char>(key[i - 1])) &&
                                              (i + 1 == key.size() || !std::islower(static_cast<unsigned char>(key[i + 1]))))) {
      flush();
    }
    word.push_back(static_cast<char>(std::tolower(c)));
  }
  flush();
  return out;
}

// A text argument (or a list or map of texts) named by one of these words is
// taken to be a path, an address or a folder.
bool names_a_place(const std::string& key) {
  static const std::set<std::string> kWords = {"path",   "paths",  "file",      "files",       "folder", "folders",
                                               "dir",    "dirs",   "directory", "root",        "url",    "urls",
                                               "uri",    "cwd",    "vault",     "repo",        "remote", "dest",
                                               "source", "target", "location",  "destination", "sources", "endpoint",
                                               "to"};
  for (const auto& w : name_words(key)) {
    if (kWords.contains(w)) return true;
  }
  return false;
}

bool texty(const Json& t) {
  const std::string type = t.value("type", "");
  if (type == "string") return true;
  if (type == "array") return texty(t.at("items"));
  if (type == "map") return t.contains("values") && texty(t.at("values"));
  return false;
}

// A text the command's own record marks as naming a file or a folder
// ("path": true, core/json/shape.h), whatever its name.
bool marked_path(const Json& t) {
  const std::string type = t.value("type", "");
  if (type == "string") return t.value("path", false);
  if (type == "array") return marked_path(t.at("items"));
  if (type == "map") return t.contains("values") && marked_path(t.at("values"));
  return false;
}

void walk(const Json& t, const std::string& prefix, std::vector<std::string>& out) {
  const std::string type = t.value("type", "");
  if (type == "record") {
    for (const auto& f : t.at("fields")) {
      const std::string key = f.at("key");
      if (marked_path(f.at("type")) || (texty(f.at("type")) && names_a_place(key))) out.push_back(prefix + key);
      walk(f.at("type"), prefix + key + ".", out);
    }
  } else if (type == "array") {
    walk(t.at("items"), prefix, out);
  } else if (type == "map" && t.contains("values")) {
    walk(t.at("values"), prefix, out);
  } else if (type == "union") {
    for (const auto& v : t.at("variants")) walk(v, prefix, out);
  }
}

// Every text argument of a record, at any depth, as "a.b.c".
void walk_texts(const Json& t, const std::string& prefix, std::vector<std::string>& out) {
  const std::string type = t.value("type", "");
  if (type == "record") {
    for (const auto& f : t.at("fields")) {
      const std::string key = f.at("key");
      if (texty(f.at("type"))) out.push_back(prefix + key);
      walk_texts(f.at("type"), prefix + key + ".", out);
    }
  } else if (type == "array") {
    walk_texts(t.at("items"), prefix, out);
  } else if (type == "map" && t.contains("values")) {
    walk_texts(t.at("values"), prefix, out);
  } else if (type == "union") {
    for (const auto& v : t.at("variants")) walk_texts(v, prefix, out);
  }
}

// The text arguments listed as naming no place: "command argument" lines.
std::set<std::pair<std::string, std::string>> text_arguments() {
  const std::string text = paperloom_testing::read_file(paperloom_testing::source_dir() / "app/commands/text_arguments.txt");
  std::set<std::pair<std::string, std::string>> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.empty() || line.front() == '#') continue;
    const std::size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    out.emplace(line.substr(0, space), line.substr(space + 1));
  }
  return out;
}

// Each row's command and the text of its "takes" cell.
std::map<std::string, std::string> table_rows() {
  const std::string text = paperloom_testing::read_file(paperloom_testing::source_dir() / "app/commands/path_commands.md");
  std::map<std::string, std::string> rows;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with("| `")) continue;
    const std::size_t name_end = line.find('`', 3);
    const std::size_t cell_start = line.find('|', name_end);
    const std::size_t cell_end = line.find('|', cell_start + 1);
    if (name_end == std::string::npos || cell_end == std::string::npos) continue;
    rows[line.substr(3, name_end - 3)] = line.substr(cell_start + 1, cell_end - cell_start - 1);
  }
  return rows;
}

// Whatever its name, every text a command's record takes is either taken in
// the command's row (a path, an address or a folder) or listed as plain text
// in app/commands/text_arguments.txt: a new argument is classified when it is
// added, and a listed one that is gone or also in a row fails.
TEST(PathCommandTable, EveryTextArgumentIsTakenInARowOrListedAsText) {
  const auto rows = table_rows();
  const auto listed = text_arguments();
  ASSERT_GT(listed.size(), 0u);
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& spec : all_commands()) {
    if (spec.shape == nullptr) continue;
    const Json args = spec.shape().at("args");
    if (args.value("type", "") != "record") continue;
    std::vector<std::string> keys;
    walk_texts(args, "", keys);
    const std::string name(spec.name);
    const auto row = rows.find(name);
    for (const auto& k : keys) {
      const bool in_row = row != rows.end() && row->second.find("`" + k + "`") != std::string::npos;
      const bool as_text = listed.contains({name, k});
      seen.emplace(name, k);
      if (in_row && as_text) {
        ADD_FAILURE() << name << " " << k << " is both in its row of path_commands.md and listed as text";
      } else if (!in_row && !as_text) {
        ADD_FAILURE() << name << " takes the text " << k
                      << ": give it its place in the command's row of app/commands/path_commands.md, or list it in "
                         "app/commands/text_arguments.txt when it names no path, address or folder";
      }
    }
  }
  for (const auto& entry : listed) {
    EXPECT_TRUE(seen.contains(entry)) << entry.first << " " << entry.second << " is listed as text but is no argument";
  }
}

TEST(PathCommandTable, TheRuleFindsTheWordsOfAnArgumentsName) {
  struct Case {
    const char* key;
    bool place;
  };
  const Case cases[] = {{"filePath", true}, {"destDir", true},  {"repoUrl", true},  {"data_dir", true},
                        {"cwd", true},      {"copyOursTo", true}, {"baseURL", true}, {"folderId", true},
                        {"title", false},   {"paperId", false}, {"ids", false},     {"rootless", false},
                        {"token", false},   {"urlOrId", true}};
  for (const auto& c : cases) EXPECT_EQ(names_a_place(c.key), c.place) << c.key;
}

// The paths a record marks are taken whatever their names, at any depth, in
// a union's variants too; an unmarked text with a plain name is not.
TEST(PathCommandTable, TheRuleTakesEveryPathTheRecordMarks) {
  namespace json = paperloom_core::json;
  const Json inner = json::record_shape("Inner", {json::field_shape("output", "required", json::path_text_shape()),
                                                  json::field_shape("title", "optional", json::detail::type_shape("string"))});
  const Json variant = json::tagged_variant("kind", "one", json::record_shape("One", {json::field_shape("style", "required", json::path_text_shape())}));
  const Json shape = json::record_shape(
      "Outer", {json::field_shape("args", "required", inner),
                json::field_shape("source", "required", json::union_shape("Source", "kind", {variant})),
                json::field_shape("referenceDocs", "required", json::detail::items_shape("array", "items", json::path_text_shape()))});
  std::vector<std::string> keys;
  walk(shape, "", keys);
  EXPECT_EQ(keys, (std::vector<std::string>{"args.output", "source.style", "referenceDocs"}));
}

// The export's record is read by hand: its shape still names each path it
// takes, so its row cannot leave one out.
TEST(PathCommandTable, TheExportsRecordNamesEveryPathItTakes) {
  const CommandSpec* spec = find_command("export_document");
  ASSERT_NE(spec, nullptr);
  ASSERT_NE(spec->shape, nullptr);
  std::vector<std::string> keys;
  walk(spec->shape().at("args"), "", keys);
  for (const char* key : {"args.output", "args.style", "args.referenceDoc", "args.source.path", "args.source.mainFile",
                          "args.source.baseDir", "args.source.stageDir"}) {
    EXPECT_NE(std::find(keys.begin(), keys.end(), key), keys.end()) << key;
  }
  // The BibTeX entries travel as text.
  EXPECT_EQ(std::find(keys.begin(), keys.end(), "args.bibtex"), keys.end());
}

TEST(PathCommandTable, EveryCommandThatTakesAPlaceHasItsRow) {
  const auto rows = table_rows();
  ASSERT_GT(rows.size(), 0u);
  std::set<std::string> known;
  for (const auto& spec : all_commands()) {
    known.insert(std::string(spec.name));
    const auto row = rows.find(std::string(spec.name));
    // Arguments read by hand cannot be looked through: such a command needs its row.
    const bool opaque = spec.shape == nullptr || spec.shape().at("args").value("type", "") != "record";
    if (opaque) {
      EXPECT_NE(row, rows.end()) << spec.name << " reads its arguments by hand and has no row in app/commands/path_commands.md";
      continue;
    }
    std::vector<std::string> keys;
    walk(spec.shape().at("args"), "", keys);
    if (keys.empty()) continue;
    if (row == rows.end()) {
      ADD_FAILURE() << spec.name << " takes " << keys.front() << " and has no row in app/commands/path_commands.md";
      continue;
    }
    for (const auto& k : keys) {
      EXPECT_NE(row->second.find("`" + k + "`"), std::string::npos) << spec.name << ": its row leaves out `" << k << "`";
    }
  }
  // No row for a command that is gone.
  for (const auto& [name, takes] : rows) EXPECT_TRUE(known.contains(name)) << name << " has a row but is no command";
}

// A command's whole row, by its name.
std::string whole_row(const std::string& command) {
  const std::string text = paperloom_testing::read_file(paperloom_testing::source_dir() / "app/commands/path_commands.md");
  const std::string start = "| `" + command + "` |";
  const std::size_t at = text.find(start);
  if (at == std::string::npos) return {};
  return text.substr(at, text.find('\n', at) - at);
}

// The commands that make a folder that may become a library say where: the
// places the native side saw chosen, a typed place only once confirmed in the
// window, never where no library may be, made below a held folder.
TEST(PathCommandTable, TheRowsOfNewLibraryFoldersSayWhereTheyMayBeMade) {
  struct Case {
    const char* command;
    const char* question;
  };
  for (const Case c : {Case{"fs_ensure_dir", "Make a new library at …?"}, Case{"git_clone", "Clone … into …?"},
                       Case{"git_clone_no_history", "Clone … into …?"}}) {
    const std::string row = whole_row(c.command);
    ASSERT_FALSE(row.empty()) << c.command;
    for (const std::string& words : std::vector<std::string>{"inside a folder picked in a folder dialog", "inside an open library", "the program's area for libraries",
          "`in_chosen_place`", "confirms it in a dialog of the window naming the whole path", "`confirm_in_window`",
          std::string("\"") + c.question + "\"", "refused in the program's words if cancelled", "`guard_library_root`",
          "the search folders of the researcher's own tools", "another account", "`mkdirat` below the held folder"}) {
      EXPECT_NE(row.find(words), std::string::npos) << c.command << ": its row does not say " << words;
    }
  }
  EXPECT_NE(whole_row("git_clone").find("only what it made"), std::string::npos);
  EXPECT_NE(whole_row("git_clone_no_history").find("only what it made"), std::string::npos);
  EXPECT_NE(whole_row("fs_ensure_dir").find("becomes a chosen root"), std::string::npos);
}

}  // namespace
}  // namespace paperloom_lib::commands
