/*
 * Shows GTK's file dialogs and yes/no questions, and turns the response into a DialogAnswer or a
 * bool. On the main thread run and confirm use GTK's nested dialog loop. From another thread they
 * make an Open record, post the creation of the dialog and block on the record's future until a
 * signal handler fulfils it. The set open_, guarded by mu_, lists those records while their
 * dialogs are up, so cancel_all can answer and close them; once it has run, newly posted dialogs
 * are answered at once as cancelled.
 */
#include "app/shell/gtk/file_chooser.h"

#include <gtk/gtk.h>

#include <cctype>
#include <future>
#include <string>
#include <vector>

namespace paperloom_lib::shell::gtk {

const char* default_dialog_title(DialogKind kind) {
  switch (kind) {
    case DialogKind::OpenFile: return "Open File";
    case DialogKind::OpenFiles: return "Open Files";
    case DialogKind::Folder: return "Choose Folder";
    case DialogKind::Save: return "Save File";
  }
  // Reached only by a value outside the enumerators.
  return "Open File";
}

namespace {

// "*.pdf" matching Report.PDF too: each letter as a class of both cases. The
// extension "*" stands for every file (a filter "All files").
std::string extension_pattern(const std::string& ext) {
  if (ext == "*") return "*";
  std::string out = "*.";
  // "pdf" becomes "*.[pP][dD][fF]". The unsigned type matters: isalpha is undefined for a negative
  // char.
  for (unsigned char c : ext) {
    if (std::isalpha(c)) {
      out += '[';
      out += char(std::tolower(c));
      out += char(std::toupper(c));
      out += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']') {
      // A wildcard character in a class of its own is matched literally: "a*" gives "*.[aA][*]".
      out += '[';
      out += char(c);
      out += ']';
    } else {
      out += char(c);
    }
  }
  return out;
}

// The caller owns the returned dialog and releases it with g_object_unref.
GtkFileChooserNative* make_dialog(const DialogRequest& r) {
  GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
  if (r.kind == DialogKind::Folder) action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
  if (r.kind == DialogKind::Save) action = GTK_FILE_CHOOSER_ACTION_SAVE;
  const char* title = r.title ? r.title->c_str() : default_dialog_title(r.kind);
  GtkFileChooserNative* dlg = gtk_file_chooser_native_new(title, nullptr, action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dlg);
  gtk_file_chooser_set_select_multiple(chooser, r.kind == DialogKind::OpenFiles);
  if (r.kind == DialogKind::Folder) {
    // A folder is chosen from a folder's view ("Recent" lists files), the home
    // folder to start with; the button says what it does.
    gtk_file_chooser_native_set_accept_label(dlg, "_Select");
    gtk_file_chooser_set_current_folder(chooser, g_get_home_dir());
  }
  if (r.kind == DialogKind::Save) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (r.file_name) gtk_file_chooser_set_current_name(chooser, r.file_name->c_str());
  }
  for (const auto& f : r.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, extension_pattern(ext).c_str());
    gtk_file_chooser_add_filter(chooser, filter);
  }
  return dlg;
}

// What the user chose: each item as its local path, or as its URL where it has none.
std::vector<PickedItem> picked_items(GtkFileChooser* chooser) {
  std::vector<PickedItem> out;
  // The caller owns both the list and the files in it, hence the full free at the end.
  GSList* files = gtk_file_chooser_get_files(chooser);
  for (GSList* it = files; it; it = it->next) {
    GFile* f = G_FILE(it->data);
    if (char* path = g_file_get_path(f)) {
      out.push_back({path, false});
      g_free(path);
    } else {
      char* uri = g_file_get_uri(f);
      out.push_back({uri ? uri : "", true});
      g_free(uri);
    }
  }
  g_slist_free_full(files, g_object_unref);
  return out;
}

}  // namespace

// The state of one dialog that another thread waits for. The waiting call, the posted closure and
// each connected signal share it through OpenPtr, while the set holds bare pointers, so a record
// must be erased from the set before it dies. It shares the mutex and the set too, so they live as
// long as it does.
struct FileChooserDialogs::Open {
  std::promise<Result<DialogAnswer>> done;
  bool answered = false;
  GtkFileChooserNative* dlg = nullptr;
  GtkWidget* question = nullptr;  // a confirmation's message dialog
  std::shared_ptr<std::mutex> mu;
  std::shared_ptr<std::set<Open*>> open;

  // The first answer wins. A promise can be set only once and throws the second time, yet a
  // question that is answered and then destroyed arrives here twice.
  void finish(Result<DialogAnswer> answer) {
    if (answered) return;
    answered = true;
    done.set_value(std::move(answer));
  }
  // Main thread: forgets the dialog and lets it go.
  void close() {
    {
      // The lock must be released before the widgets go: destroying a question runs
      // on_question_destroyed, which takes the same mutex.
      std::lock_guard lock(*mu);
      open->erase(this);
    }
    // Both taken before either goes: letting the dialog go may drop the last
    // hold on this record.
    GtkWidget* q = std::exchange(question, nullptr);
    // Exchanging with null makes a second close harmless.
    if (GtkFileChooserNative* d = std::exchange(dlg, nullptr)) {
      gtk_native_dialog_hide(GTK_NATIVE_DIALOG(d));
      g_object_unref(d);  // drops the signal's hold on this record too
    }
    if (q) gtk_widget_destroy(q);
  }
};

namespace {

using OpenPtr = std::shared_ptr<FileChooserDialogs::Open>;

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  OpenPtr open = *static_cast<OpenPtr*>(data);  // a copy: closing frees the signal's
  DialogAnswer answer;
  if (response == GTK_RESPONSE_ACCEPT) answer = picked_items(GTK_FILE_CHOOSER(dialog));
  // Any response but ACCEPT leaves the answer empty, which means cancelled.
  open->finish(std::move(answer));
  open->close();
}

// GLib calls this when a signal connection goes away. It frees that connection's heap-held
// pointer, and the record itself only if this was the last hold.
void free_open(gpointer data, GClosure*) { delete static_cast<OpenPtr*>(data); }

// Yes is only the button that says so; closing the dialog, Escape or Cancel is no.
void on_question_response(GtkDialog*, gint response, gpointer data) {
  OpenPtr open = *static_cast<OpenPtr*>(data);
  DialogAnswer answer;
  // The empty item list only marks a yes; confirm looks at whether there is a value, not at what
  // it holds.
  if (response == GTK_RESPONSE_ACCEPT) answer.emplace();
  open->finish(std::move(answer));
  open->close();
}

// Gone with its window, unanswered: no.
void on_question_destroyed(GtkWidget*, gpointer data) {
  OpenPtr open = *static_cast<OpenPtr*>(data);
  // Does nothing when the question was already answered and close is destroying it; it counts when
  // the parent window took the question down.
  open->finish(DialogAnswer());
  std::lock_guard lock(*open->mu);
  open->open->erase(open.get());
  // The widget is going away, so a later close must not destroy it again.
  open->question = nullptr;
}

GtkWidget* make_question(const ConfirmRequest& r, GtkWindow* parent) {
  // The "%s" keeps a percent sign in the question from being read as a format.
  GtkWidget* dlg = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                          GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", r.question.c_str());
  gtk_window_set_title(GTK_WINDOW(dlg), r.title.c_str());
  gtk_dialog_add_button(GTK_DIALOG(dlg), "_Cancel", GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dlg), r.accept_label.empty() ? "_OK" : r.accept_label.c_str(), GTK_RESPONSE_ACCEPT);
  // A key pressed without reading the question says no.
  gtk_dialog_set_default_response(GTK_DIALOG(dlg), GTK_RESPONSE_CANCEL);
  return dlg;
}

}  // namespace

FileChooserDialogs::FileChooserDialogs(std::function<void(std::function<void()>)> post_main,
                                       std::function<bool()> on_main,
                                       std::function<void*(const std::string&)> window_of)
    : post_main_(std::move(post_main)), on_main_(std::move(on_main)), window_of_(std::move(window_of)) {}

Result<bool> FileChooserDialogs::confirm(const ConfirmRequest& request) {
  // An unknown label, or no lookup function, gives a question without a parent.
  auto parent_of = [this](const std::string& label) -> GtkWindow* {
    void* w = window_of_ ? window_of_(label) : nullptr;
    return w ? GTK_WINDOW(w) : nullptr;
  };
  if (on_main_()) {
    GtkWidget* dlg = make_question(request, parent_of(request.window_label));
    // Runs a nested main loop until the response, since blocking on a future here would stop the
    // loop that serves the dialog.
    const gint res = gtk_dialog_run(GTK_DIALOG(dlg));
    gtk_widget_destroy(dlg);
    return res == GTK_RESPONSE_ACCEPT;
  }
  auto open = std::make_shared<Open>();
  open->mu = mu_;
  open->open = open_;
  auto answer = open->done.get_future();
  post_main_([this, open, request, parent_of] {
    {
      // The check and the insertion share one lock, so cancel_all either finds this record in the
      // set or has already set closing_ and no dialog opens.
      std::lock_guard lock(*mu_);
      if (closing_) return open->finish(DialogAnswer());
      open_->insert(open.get());
    }
    open->question = make_question(request, parent_of(request.window_label));
    // Each connection gets its own heap-held OpenPtr, which free_open deletes.
    g_signal_connect_data(open->question, "response", G_CALLBACK(on_question_response), new OpenPtr(open), free_open,
                          GConnectFlags(0));
    g_signal_connect_data(open->question, "destroy", G_CALLBACK(on_question_destroyed), new OpenPtr(open), free_open,
                          GConnectFlags(0));
    gtk_widget_show_all(open->question);
    gtk_window_present(GTK_WINDOW(open->question));
  });
  auto got = answer.get();
  if (!got) return std::unexpected(got.error());
  // An answer with a value is yes, one without is no.
  return got->has_value();
}

FileChooserDialogs::~FileChooserDialogs() = default;

Result<DialogAnswer> FileChooserDialogs::run(const DialogRequest& request) {
  if (on_main_()) {
    GtkFileChooserNative* dlg = make_dialog(request);
    // Nested loop again; the posted path below is for callers on other threads.
    const gint res = gtk_native_dialog_run(GTK_NATIVE_DIALOG(dlg));
    DialogAnswer out;
    if (res == GTK_RESPONSE_ACCEPT) out = picked_items(GTK_FILE_CHOOSER(dlg));
    g_object_unref(dlg);
    return out;
  }
  auto open = std::make_shared<Open>();
  open->mu = mu_;
  open->open = open_;
  auto answer = open->done.get_future();
  post_main_([this, open, request] {
    {
      std::lock_guard lock(*mu_);
      if (closing_) return open->finish(DialogAnswer());
      open_->insert(open.get());
    }
    open->dlg = make_dialog(request);
    g_signal_connect_data(open->dlg, "response", G_CALLBACK(on_response), new OpenPtr(open), free_open,
                          GConnectFlags(0));
    // Returns at once; on_response delivers the answer later.
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(open->dlg));
  });
  // Blocks until on_response or cancel_all has finished the record.
  return answer.get();
}

// Must run on the main thread, because it closes GTK dialogs.
void FileChooserDialogs::cancel_all() {
  std::vector<Open*> open;
  {
    std::lock_guard lock(*mu_);
    closing_ = true;
    // Works on a copy, since close takes the mutex and erases from the set.
    open.assign(open_->begin(), open_->end());
  }
  for (Open* o : open) {
    // Finishing wakes the waiting thread, which may drop its hold at once; the dialog's signal
    // connection keeps the record alive until close.
    o->finish(DialogAnswer());
    o->close();
  }
}

}  // namespace paperloom_lib::shell::gtk
