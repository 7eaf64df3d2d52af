#include "core/fs/chosen_roots.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include "core/fs/beneath.h"
#include "core/fs/scope.h"
#include "core/json/read.h"
#include "testing/fixtures.h"

namespace paperloom_core::files {
namespace {

namespace stdfs = std::filesystem;
using paperloom_testing::read_file;
using paperloom_testing::TempDir;
using paperloom_testing::write_file;

class ChosenEnvVar {
 public:
  ChosenEnvVar(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ChosenEnvVar() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A home of its own, with a private folder a page names and a library folder.
class ChosenRoots : public ::testing::Test {
 protected:
  ChosenRoots()
      : home_var("HOME", tmp.path().native()),
        config_var("XDG_CONFIG_HOME", std::nullopt),
        data_var("XDG_DATA_HOME", std::nullopt),
        cache_var("XDG_CACHE_HOME", std::nullopt) {
    write_file(tmp / "Documents" / "private" / "diary.md", "private");
    stdfs::create_directories(tmp / "Papers");
    reload_chosen_roots();
  }
  ~ChosenRoots() override { reload_chosen_roots(); }

  std::vector<std::string> kept() {
    auto doc = json::parse_value(read_file(*chosen_roots_file()));
    std::vector<std::string> out;
    if (doc && doc->contains("roots")) {
      for (const auto& v : (*doc)["roots"]) out.push_back(v.get<std::string>());
    }
    return out;
  }

  TempDir tmp;
  ChosenEnvVar home_var, config_var, data_var, cache_var;
};

// A choice is kept whole in the program's own record and counts after a new
// start; the folder is kept, and judged, by where it leads.
TEST_F(ChosenRoots, AChoiceIsKeptByWhereItLeadsAndCountsAfterARestart) {
  const stdfs::path papers = tmp / "Papers";
  stdfs::create_directory_symlink(papers, tmp / "papers-link");
  stdfs::create_directory_symlink(tmp / "Documents" / "private", tmp / "Papers-private-link");
  EXPECT_FALSE(is_chosen_root(papers));
  choose_root(tmp / "papers-link");
  ASSERT_TRUE(chosen_roots_file());
  EXPECT_EQ(chosen_roots_file(), tmp / ".local" / "share" / "paperloom" / "chosen-roots.json");
  EXPECT_EQ(kept(), std::vector<std::string>{stdfs::canonical(papers).native()});
  struct stat st {};
  ASSERT_EQ(::stat(chosen_roots_file()->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  reload_chosen_roots();  // as a new start
  EXPECT_TRUE(is_chosen_root(papers));
  EXPECT_TRUE(is_chosen_root(tmp / "papers-link"));
  EXPECT_TRUE(is_chosen_root(tmp / "Documents" / ".." / "Papers"));
  // Neither a folder inside a chosen one, nor one above it, nor a link to a
  // private folder was chosen.
  for (const stdfs::path& other : {tmp / "Papers" / "sub", tmp.path(), tmp / "Documents", tmp / "Documents" / "private",
                                   tmp / "Papers-private-link"}) {
    EXPECT_FALSE(is_chosen_root(other)) << other;
    auto refused = guard_chosen_root(other);
    ASSERT_FALSE(refused) << other;
    EXPECT_NE(refused.error().display().find(std::string(kNotChosenMark)), std::string::npos);
    EXPECT_NE(refused.error().display().find("\"Open a folder\""), std::string::npos) << refused.error().display();
  }
  // A choice of this run only is never kept.
  choose_root_for_run(tmp / "Documents");
  EXPECT_TRUE(is_chosen_root(tmp / "Documents"));
  EXPECT_EQ(kept(), std::vector<std::string>{stdfs::canonical(papers).native()});
  reload_chosen_roots();
  EXPECT_FALSE(is_chosen_root(tmp / "Documents"));
}

// The default library is chosen without a record; a damaged record keeps
// nothing, and the next choice writes it whole again.
TEST_F(ChosenRoots, TheDefaultLibraryCountsAndADamagedRecordKeepsNothing) {
  const stdfs::path program_data = tmp / ".local" / "share" / "com.paperloom";
  EXPECT_TRUE(is_chosen_root(program_data / "library"));
  EXPECT_FALSE(is_chosen_root(program_data / "other"));
  EXPECT_FALSE(is_chosen_root(program_data));

  choose_root(tmp / "Papers");
  write_file(*chosen_roots_file(), "{\"roots\": [\"" + (tmp / "Papers").native() + "\"");
  reload_chosen_roots();
  EXPECT_FALSE(is_chosen_root(tmp / "Papers"));
  choose_root(tmp / "Documents");
  EXPECT_EQ(kept(), std::vector<std::string>{(tmp / "Documents").native()});
}

// Another process of the program (the developer's command line, a second
// start) that keeps a choice is seen without a restart.
TEST_F(ChosenRoots, AChoiceKeptByAnotherProcessIsSeen) {
  EXPECT_FALSE(is_chosen_root(tmp / "Papers"));
  stdfs::create_directories(chosen_roots_file()->parent_path());
  write_file(*chosen_roots_file(), "{\"version\": 1, \"roots\": [\"" + (tmp / "Papers").native() + "\", 7, \"relative\"]}\n");
  EXPECT_TRUE(is_chosen_root(tmp / "Papers"));
  EXPECT_FALSE(is_chosen_root(stdfs::path("relative")));
}

// The record is read once and kept; whatever another writer does to it later
// (writes it over in place, replaces it whole, removes it) is seen at the next
// judgement, and a choice of this program's own reads nothing again.
TEST_F(ChosenRoots, TheKeptRecordFollowsEveryChangeOfTheFile) {
  const stdfs::path a = tmp / "Papers", b = tmp / "Documents";
  const auto record = [](const stdfs::path& root) { return "{\"version\": 1, \"roots\": [\"" + root.native() + "\"]}\n"; };
  choose_root(a);
  ASSERT_TRUE(is_chosen_root(a));
  reload_chosen_roots();  // as a new start: only the record chooses now
  ASSERT_TRUE(is_chosen_root(a));
  const stdfs::path file = *chosen_roots_file();
  struct Case {
    const char* change;
    std::function<void()> apply;
    bool a_chosen, b_chosen;
  };
  const Case cases[] = {
      {"written over in place",
       [&] {
         // The same file, opened and written again as an editor without a
         // staging file does.
         const int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC);
         ASSERT_GE(fd, 0);
         const std::string text = record(b);
         ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
         ::close(fd);
       },
       false, true},
      {"replaced whole",
       [&] {
         write_file(file.native() + ".new", record(a));
         stdfs::rename(file.native() + ".new", file);
       },
       true, false},
      {"removed", [&] { stdfs::remove(file); }, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    c.apply();
    EXPECT_EQ(is_chosen_root(a), c.a_chosen);
    EXPECT_EQ(is_chosen_root(b), c.b_chosen);
  }
  // A choice of its own is kept as written, and counts at once.
  choose_root(b);
  EXPECT_TRUE(is_chosen_root(b));
  EXPECT_EQ(kept(), std::vector<std::string>{b.native()});
}

// The recent list of an earlier version stays usable for the roots that hold a
// library's data folder, until the record is first written (which keeps them);
// a root added to the settings file after that counts for nothing.
TEST_F(ChosenRoots, AnEarlierVersionsRecentLibrariesStayUsable) {
  const stdfs::path old_lib = tmp / "Old Library", plain = tmp / "Documents", last = tmp / "Last";
  stdfs::create_directories(old_lib / ".paperloom");
  stdfs::create_directories(last / ".paperloom");
  write_file(tmp / ".config" / "paperloom" / "settings.json",
             "{\"recentRoots\": [\"" + old_lib.native() + "\", \"" + plain.native() + "\"], \"lastRoot\": \"" +
                 last.native() + "\", \"prefs\": {}}");
  reload_chosen_roots();
  EXPECT_TRUE(is_chosen_root(old_lib));
  EXPECT_TRUE(is_chosen_root(last));
  EXPECT_FALSE(is_chosen_root(plain));  // no library's data folder: never opened as one

  choose_root(tmp / "Papers");
  EXPECT_EQ(kept(), (std::vector<std::string>{old_lib.native(), last.native(), (tmp / "Papers").native()}));
  stdfs::create_directories(plain / ".paperloom");
  write_file(tmp / ".config" / "paperloom" / "settings.json",
             "{\"recentRoots\": [\"" + plain.native() + "\"], \"lastRoot\": \"" + plain.native() + "\"}");
  reload_chosen_roots();
  EXPECT_FALSE(is_chosen_root(plain));
  EXPECT_TRUE(is_chosen_root(old_lib));
}

// A data folder planted in a folder never chosen makes no library of it: what
// lies there is in no library, and what lies in a chosen library under such a
// folder stays in the chosen library.
TEST_F(ChosenRoots, APlantedDataFolderMakesNoLibrary) {
  const stdfs::path priv = tmp / "Documents" / "private";
  stdfs::create_directories(priv / ".paperloom");
  EXPECT_EQ(library_root(priv / "diary.md"), std::nullopt);
  EXPECT_FALSE(guard_front_read(priv / "diary.md"));
  EXPECT_FALSE(guard_front_write(priv / "new.md"));

  const stdfs::path lib = tmp / "Papers";
  stdfs::create_directories(lib / ".paperloom");
  stdfs::create_directories(lib / "inner" / ".paperloom");
  write_file(lib / "inner" / "note.md", "in the library");
  EXPECT_EQ(library_root(lib / "inner" / "note.md"), std::nullopt);
  choose_root(lib);
  EXPECT_EQ(library_root(lib / "inner" / "note.md"), stdfs::canonical(lib));
  EXPECT_TRUE(guard_front_read(lib / "inner" / "note.md"));
  // And a page's act there is placed in that library, not in the planted folder.
  for (const auto reach : {Reach::Read, Reach::Write}) {
    auto at = judge_beneath(lib / "inner" / "note.md", reach);
    ASSERT_TRUE(at) << at.error().display();
    EXPECT_EQ(at->place, stdfs::canonical(lib));
    EXPECT_EQ(at->below, (std::vector<std::string>{"inner", "note.md"}));
  }
}

}  // namespace
}  // namespace paperloom_core::files
