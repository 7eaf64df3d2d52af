// The desktop's file chooser behind the shell's Dialogs interface. Toolkit-free, so
// that the shell and its tests can hold one without including GTK.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "app/shell/host.h"

namespace paperloom_lib::shell::gtk {

// The title a dialog gets when its request names none, by kind ("Open File",
// "Open Files", "Choose Folder", "Save File"): what a person (or a test driving the
// chooser) sees it by.
const char* default_dialog_title(DialogKind kind);

class FileChooserDialogs final : public Dialogs {
 public:
  // `post_main` queues a job on the main thread; `on_main` tells whether the
  // caller already is there.
  // `window_of` finds a window's GtkWindow by its label (nothing: none), on the
  // main thread, for a question to belong to.
  FileChooserDialogs(std::function<void(std::function<void()>)> post_main, std::function<bool()> on_main,
                     std::function<void*(const std::string&)> window_of = {});
  ~FileChooserDialogs() override;

  // From another thread: the dialog is shown without a nested main loop and the
  // caller waits for its answer, so any number of dialogs may be open at once and
  // the main loop goes on serving everything else. On the main thread itself
  // (a shell service answering from there) the dialog runs modally.
  Result<DialogAnswer> run(const DialogRequest& request) override;
  // A message dialog of the window, modal to it, "Cancel" its default answer.
  Result<bool> confirm(const ConfirmRequest& request) override;

  // Answers every open dialog as cancelled and closes it: the event loop is
  // ending, and nobody must wait for an answer that can no longer come.
  void cancel_all();

  struct Open;  // one dialog being shown

 private:
  std::function<void(std::function<void()>)> post_main_;
  std::function<bool()> on_main_;
  std::function<void*(const std::string&)> window_of_;
  std::shared_ptr<std::mutex> mu_ = std::make_shared<std::mutex>();
  std::shared_ptr<std::set<Open*>> open_ = std::make_shared<std::set<Open*>>();
  bool closing_ = false;
};

}  // namespace paperloom_lib::shell::gtk
