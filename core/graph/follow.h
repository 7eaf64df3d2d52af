// The fingerprint's file stamps of a library kept up to date by a watch of its
// folder, so that a cached graph costs no look-up per note or per paper's note
// while nothing changed.
//
// The kernel queues a change within the very call that makes it, whichever
// process makes it (this program's own writes, an editor, a git pull), and a
// look-up first reads what the watch's queue holds: a stamp is reused only when
// no change below its folder has been queued since it was taken. The watch
// cannot vouch for everything: when its queue overflowed or it lost a folder,
// when the library folder was replaced, for paths outside the library, for
// links, and for folders it does not watch, the stamps are looked up as a full
// fingerprint looks them up. Libraries on network file systems, which other
// machines change without telling this one's kernel, are not followed at all.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/graph/stamps.h"
#include "core/graph/types.h"

namespace paperloom_core::graph::follow {

struct Followed;

// While a handle lives, the library at `root_path` is followed; handles of one
// library share one watch, which ends with the last of them.
class Follow {
 public:
  Follow() = default;
  explicit Follow(std::shared_ptr<Followed> f) : f_(std::move(f)) {}
  explicit operator bool() const { return f_ != nullptr; }

 private:
  std::shared_ptr<Followed> f_;
};

// Starts following (walks the library once to watch its folders). An empty
// handle when the library cannot be followed: every fingerprint then looks its
// stamps up.
Follow follow(const std::string& root_path);

// The stamps a fingerprint hashes: the notes below the library's "notes" folder
// in path order, each as text with its stamp, and the stamp of each paper's own
// note, in the order of `papers`.
struct InputStamps {
  std::vector<std::pair<std::string, stamps::FileStamp>> notes;
  std::vector<stamps::FileStamp> papers;
};

// The stamps of every file looked up now.
InputStamps look_up(const std::string& root_path, const std::vector<const types::PaperBrief*>& papers);
// The same stamps, from the library's watch where it vouches for them.
InputStamps input_stamps(const std::string& root_path, const std::vector<const types::PaperBrief*>& papers);

// Tests: makes every followed library take all its stamps afresh at its next
// fingerprint.
void forget_for_tests();

}  // namespace paperloom_core::graph::follow
