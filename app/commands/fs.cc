// The front end's file commands: each passes its paths through the guards of
// app/files/fs.h, then runs the room's operation on the blocking pool.
#include "app/commands/args.h"
#include "app/commands/blocking.h"
#include "app/commands/confirm.h"
#include "app/files/fs.h"
#include "app/files/operations.h"
#include "core/fs/beneath.h"
#include "core/fs/chosen_roots.h"
#include "core/fs/scope.h"

#include <sys/stat.h>

#include <cerrno>

template <>
struct paperloom_core::json::Record<paperloom_lib::commands::fs::ListDirTreeOptions> {
  using T = paperloom_lib::commands::fs::ListDirTreeOptions;
  static constexpr std::string_view name = "ListDirTreeOptions";
  static constexpr auto fields = std::make_tuple(
      field("maxEntries", &T::max_entries), field("maxDepth", &T::max_depth),
      field("ignoreDirs", &T::ignore_dirs), field("includeHidden", &T::include_hidden));
};

PL_ANSWER_RECORD(paperloom_lib::commands::fs::DirEntry, field("name", &T::name), field("isDirectory", &T::is_directory),
                 field("path", &T::path));
PL_ANSWER_RECORD(paperloom_lib::commands::fs::DirTreeNode, field("name", &T::name), field("path", &T::path),
                 field("isDirectory", &T::is_directory), field("children", &T::children).omit_if_absent());

namespace paperloom_lib::commands::fs {
namespace {

namespace ops = paperloom_lib::files;

// The room's status as the command's null answer.
Result<std::nullptr_t> done(Status st) {
  if (!st) return std::unexpected(std::move(st.error()));
  return nullptr;
}

using paperloom_core::files::judge_beneath;
using paperloom_core::files::LastEntry;
using paperloom_core::files::Reach;

Result<std::nullptr_t> write_bytes(const std::string& file_path, std::string_view bytes) {
  PL_ASSIGN_OR_RETURN(auto at, judge_beneath(file_path, Reach::Write));
  return on_blocking_pool([&]() -> Result<std::nullptr_t> { return done(ops::write_file(at, bytes)); });
}

struct FsReadTextArgs {
  std::string file_path;
};

// Judged once, where it is opened (read_front_file): by where the descriptor
// leads, its refusal before any error of the system.
Result<std::string> fs_read_text(CommandContext&, const FsReadTextArgs& args) {
  return on_blocking_pool([&]() -> Result<std::string> {
    auto bytes = ops::read_file(args.file_path);
    if (!bytes) return std::unexpected(bytes.error());
    return decode_text_bytes(*bytes);
  });
}

// The bytes travel as a binary answer; the shell hands them to the page raw.
struct FsReadBinaryArgs {
  std::string file_path;
};

Result<Bytes> fs_read_binary(CommandContext&, const FsReadBinaryArgs& args) {
  return on_blocking_pool([&]() -> Result<Bytes> {
    auto bytes = ops::read_file(args.file_path);
    if (!bytes) return std::unexpected(bytes.error());
    return Bytes{std::vector<std::uint8_t>(bytes->begin(), bytes->end())};
  });
}

struct FsWriteTextArgs {
  std::string file_path;
  std::string contents;
};

Result<std::nullptr_t> fs_write_text(CommandContext&, const FsWriteTextArgs& args) {
  return write_bytes(args.file_path, args.contents);
}

struct FsWriteBinaryArgs {
  std::string file_path;
  std::vector<std::uint8_t> data;
};

Result<std::nullptr_t> fs_write_binary(CommandContext&, const FsWriteBinaryArgs& args) {
  return write_bytes(args.file_path,
                     std::string_view(reinterpret_cast<const char*>(args.data.data()), args.data.size()));
}

struct FsExistsArgs {
  std::string file_path;
};

Result<bool> fs_exists(CommandContext&, const FsExistsArgs& args) {
  PL_ASSIGN_OR_RETURN(auto at, judge_beneath(args.file_path, Reach::Read));
  return on_blocking_pool([&]() -> Result<bool> { return ops::exists(at); });
}

struct FsListDirArgs {
  std::string dir_path;
};

Result<std::vector<DirEntry>> fs_list_dir(CommandContext&, const FsListDirArgs& args) {
  PL_ASSIGN_OR_RETURN(auto at, judge_beneath(args.dir_path, Reach::Read));
  return on_blocking_pool([&]() -> Result<std::vector<DirEntry>> { return list_dir(at, args.dir_path); });
}

struct FsListDirTreeArgs {
  std::string root_path;
  std::optional<ListDirTreeOptions> opts;
};

Result<std::optional<DirTreeNode>> fs_list_dir_tree(CommandContext&, const FsListDirTreeArgs& args) {
  PL_ASSIGN_OR_RETURN(auto at, judge_beneath(args.root_path, Reach::Read));
  return on_blocking_pool([&]() -> Result<std::optional<DirTreeNode>> {
    return list_dir_tree(at, args.root_path, args.opts.value_or(ListDirTreeOptions{}));
  });
}

struct FsCreateFileArgs {
  std::string file_path;
};

Result<std::nullptr_t> fs_create_file(CommandContext&, const FsCreateFileArgs& args) {
  PL_ASSIGN_OR_RETURN(auto at, judge_beneath(args.file_path, Reach::Write));
  return on_blocking_pool([&]() -> Result<std::nullptr_t> { return done(ops::create_file(at)); });
}

struct FsCreateDirArgs {
  std::string dir_path;
};

Result<std::nullptr_t> fs_create_dir(CommandContext&, const FsCreateDirArgs& args) {
  PL_ASSIGN_OR_RETURN(auto at, judge_beneath(args.dir_path, Reach::Write));
  return on_blocking_pool([&]() -> Result<std::nullptr_t> { return done(ops::create_dir(at)); });
}

struct FsEnsureDirArgs {
  std::string dir_path;
};

// A new folder is judged once, as a library's folder may be (the picker's
// new library): where the native side saw the researcher choose its place
// (inside a folder picked in a folder dialog, a library, the program's area
// for libraries) it is made there; a new folder the page's places hold is
// simply made; a place merely typed is made only once the researcher says so
// in the window. The folder this call made for a library is then theirs.
// What exists already keeps to the page's places.
Result<std::nullptr_t> fs_ensure_dir(CommandContext& ctx, const FsEnsureDirArgs& args) {
  namespace pf = paperloom_core::files;
  struct stat st {};
  const bool fresh_name = stdfs::path(args.dir_path).is_absolute() && args.dir_path.find('\0') == std::string::npos &&
                          ::lstat(args.dir_path.c_str(), &st) != 0 && errno == ENOENT;
  if (!fresh_name) {
    PL_ASSIGN_OR_RETURN(auto at, judge_beneath(args.dir_path, Reach::Write));
    return on_blocking_pool([&]() -> Result<std::nullptr_t> { return done(ops::ensure_dir(at)); });
  }
  auto fresh = pf::judge_new_library_folder(args.dir_path);
  auto make = [&](const pf::NewFolder& folder) -> Result<std::nullptr_t> {
    return on_blocking_pool([&]() -> Result<std::nullptr_t> {
      PL_ASSIGN_OR_RETURN(bool made, ops::make_new_folder(folder));
      // Made here, empty, where the researcher chose: their new library. A
      // folder that was there already is not this call's to choose.
      if (made) pf::choose_root(folder.made());
      return nullptr;
    });
  };
  if (fresh && fresh->seen) return make(*fresh);
  // Not seen as a library's place: a folder the page's own places hold.
  auto at = judge_beneath(args.dir_path, Reach::Write);
  if (at) return on_blocking_pool([&]() -> Result<std::nullptr_t> { return done(ops::ensure_dir(*at)); });
  if (!fresh) {
    // A new folder where no library may be says why in those words; one
    // inside a library keeps the guard's own.
    const bool in_library = pf::library_root(stdfs::path(args.dir_path).parent_path()).has_value();
    const bool library_words = fresh.error().display().find(pf::kRootRefusalMark) != std::string::npos;
    return std::unexpected(library_words && !in_library ? fresh.error() : at.error());
  }
  const std::string place = fresh->made().native();
  PL_ASSIGN_OR_RETURN(bool yes, on_blocking_pool([&]() -> Result<bool> {
                        return confirm_in_window(ctx, "New library", "Make a new library at " + place + "?",
                                                 "_Make library");
                      }));
  if (!yes) {
    return std::unexpected(Error::msg(
        "No library was made at " + place +
        ": you did not confirm that place. To make a library in a folder of your choice, pick the folder above it "
        "with Browse… in the library picker, or confirm the place when Orvanta asks."));
  }
  // Made where it was judged: the folders on the way are opened by their real
  // names with no link followed, so one swapped in during the wait refuses it.
  return make(*fresh);
}

struct FsRenameArgs {
  std::string old_path;
  std::string new_path;
};

Result<std::nullptr_t> fs_rename(CommandContext&, const FsRenameArgs& args) {
  PL_ASSIGN_OR_RETURN(auto from, judge_beneath(args.old_path, Reach::Write, LastEntry::Itself));
  PL_ASSIGN_OR_RETURN(auto to, judge_beneath(args.new_path, Reach::Write, LastEntry::Itself));
  return on_blocking_pool([&]() -> Result<std::nullptr_t> { return done(ops::rename_no_replace(from, to)); });
}

struct FsTrashArgs {
  std::string target_path;
};

Result<std::nullptr_t> fs_trash(CommandContext&, const FsTrashArgs& args) {
  PL_ASSIGN_OR_RETURN(auto at, judge_beneath(args.target_path, Reach::Write, LastEntry::Itself));
  return on_blocking_pool([&]() -> Result<std::nullptr_t> {
    PL_TRY(trash_judged(at));
    return nullptr;
  });
}

struct FsStageDroppedFileArgs {
  std::string name;
  std::string data;
};

Result<std::string> fs_stage_dropped_file(CommandContext&, const FsStageDroppedFileArgs& args) {
  return on_blocking_pool([&]() -> Result<std::string> {
    PL_ASSIGN_OR_RETURN(auto staged, stage_dropped_file(args.name, args.data));
    return staged;
  });
}

struct FsWatchArgs {
  std::string file_path;
};

Result<std::uint64_t> fs_watch(CommandContext& ctx, const FsWatchArgs& args) {
  if (auto g = guard_front_read(args.file_path); !g) return std::unexpected(g.error());
  PL_ASSIGN_OR_RETURN(auto id, watch_file(args.file_path, ctx.events));
  return id;
}

struct FsUnwatchArgs {
  std::uint64_t id;
};

Result<std::nullptr_t> fs_unwatch(CommandContext&, const FsUnwatchArgs& args) {
  PL_TRY(unwatch_file(args.id));
  return nullptr;
}

}  // namespace

}  // namespace paperloom_lib::commands::fs

PL_ARGS_RECORD(paperloom_lib::commands::fs::FsReadTextArgs, field("filePath", &T::file_path));
PL_ARGS_RECORD(paperloom_lib::commands::fs::FsReadBinaryArgs, field("filePath", &T::file_path));
PL_ARGS_RECORD(paperloom_lib::commands::fs::FsWriteTextArgs, field("filePath", &T::file_path), field("contents", &T::contents));
PL_ARGS_RECORD(paperloom_lib::commands::fs::FsWriteBinaryArgs, field("filePath", &T::file_path), field("data", &T::data));
PL_ARGS_RECORD(paperloom_lib::commands::fs::FsExistsArgs, field("filePath", &T::file_path));
PL_ARGS_RECORD(paperloom_lib::commands::fs::FsListDirArgs, field("dirPath", &T::dir_path));
PL_ARGS_RECORD(paperloom_lib::commands::fs::FsListDirTreeArgs, field("rootPath", &T::root_path), field("opts", &T::opts));
PL_ARGS_RECORD(paperloom_lib::commands::fs::FsCreateFileArgs, field("filePath", &T::file_path));
PL_ARGS_RECORD(paperloom_lib::commands::fs::FsCreateDirArgs, field("dirPath", &T::dir_path));
PL_ARGS_RECORD(paperloom_lib::commands::fs::FsEnsureDirArgs, field("dirPath", &T::dir_path));
PL_ARGS_RECORD(paperloom_lib::commands::fs::FsRenameArgs, field("oldPath", &T::old_path), field("newPath", &T::new_path));
PL_ARGS_RECORD(paperloom_lib::commands::fs::FsTrashArgs, field("targetPath", &T::target_path));
PL_ARGS_RECORD(paperloom_lib::commands::fs::FsStageDroppedFileArgs, field("name", &T::name), field("dataBase64", &T::data));
PL_ARGS_RECORD(paperloom_lib::commands::fs::FsWatchArgs, field("filePath", &T::file_path));
PL_ARGS_RECORD(paperloom_lib::commands::fs::FsUnwatchArgs, field("id", &T::id));

namespace paperloom_lib::commands::fs {

std::span<const CommandSpec> table() {
  static const CommandSpec t[] = {
      {"fs_read_text", Mode::Async, command<&fs_read_text>},
      {"fs_read_binary", Mode::Async, command<&fs_read_binary>},
      {"fs_write_text", Mode::Async, command<&fs_write_text>},
      {"fs_write_binary", Mode::Async, command<&fs_write_binary>},
      {"fs_exists", Mode::Async, command<&fs_exists>},
      {"fs_list_dir", Mode::Async, command<&fs_list_dir>},
      {"fs_list_dir_tree", Mode::Async, command<&fs_list_dir_tree>},
      {"fs_create_file", Mode::Async, command<&fs_create_file>},
      {"fs_create_dir", Mode::Async, command<&fs_create_dir>},
      {"fs_ensure_dir", Mode::Async, command<&fs_ensure_dir>},
      {"fs_rename", Mode::Async, command<&fs_rename>},
      {"fs_trash", Mode::Async, command<&fs_trash>},
      {"fs_stage_dropped_file", Mode::Async, command<&fs_stage_dropped_file>},
      {"fs_watch", Mode::Async, command<&fs_watch>},
      {"fs_unwatch", Mode::Async, command<&fs_unwatch>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::fs
