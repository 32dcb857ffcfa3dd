/*
 * Blocks a worker thread on a question that the main thread asks through GTK's native file
 * chooser. `ask` shares one Question with an idle callback, which shows the chooser; the response
 * handler, or `close`, then stores the result through `finish` and wakes the worker. The owner's
 * mutex covers the set of open questions and the closed flag, while each question has its own
 * mutex for its answer. The first answer wins, so a shutdown and a late click can meet on the same
 * question.
 */
#include "shell/save_dialog.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace quorella::shell {

struct GtkSaveDialog::Question {
  GtkSaveDialog* owner = nullptr;
  std::string proposed_name, filter_name, filter_extension;
  std::mutex mutex;
  std::condition_variable answered_cv;
  bool answered = false;
  std::optional<std::filesystem::path> answer;
  GtkFileChooserNative* dialog = nullptr;

  // Later calls leave the answer alone: if `close` has already stored a cancel, a path the user
  // picks afterwards is dropped.
  void finish(std::optional<std::filesystem::path> path) {
    std::lock_guard lock(mutex);
    if (answered) return;
    answered = true;
    answer = std::move(path);
    answered_cv.notify_all();
  }
};

namespace {

// `data` is a heap-allocated shared_ptr that keeps the question alive even after the worker has
// left `ask`. This handler deletes it, so it may run only once per dialog.
void on_response(GtkNativeDialog* dialog, int response, gpointer data) {
  auto* holder = static_cast<std::shared_ptr<GtkSaveDialog::Question>*>(data);
  std::optional<std::filesystem::path> path;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (g_autoptr(GFile) file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog))) {
      if (g_autofree char* local = g_file_get_path(file)) {
        path = std::filesystem::path(local);
      } else {
        // Not a local file: the command reports that it cannot use this place.
        g_autofree char* uri = g_file_get_uri(file);
        path = std::filesystem::path(uri ? uri : "");
      }
    }
  }
  (*holder)->finish(std::move(path));
  (*holder)->dialog = nullptr;
  g_object_unref(dialog);
  delete holder;
}

}  // namespace

GtkSaveDialog::~GtkSaveDialog() { close(); }

int GtkSaveDialog::show_cb(void* data) {
  auto* holder = static_cast<std::shared_ptr<Question>*>(data);
  auto& q = **holder;
  {
    // `close` may have run since the callback was queued. Then no dialog is made, and with no
    // signal handler to free the holder, it is freed here.
    std::lock_guard lock(q.owner->mutex_);
    if (q.owner->closed_) {
      q.finish(std::nullopt);
      delete holder;
      return G_SOURCE_REMOVE;
    }
  }
  // GTK has no title of its own for the chooser (it would show the program's name).
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(kSaveDialogTitle, q.owner->parent_,
                                                             GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  gtk_file_chooser_set_current_name(chooser, q.proposed_name.c_str());
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, q.filter_name.c_str());
  std::string pattern = "*." + q.filter_extension;
  gtk_file_filter_add_pattern(filter, pattern.c_str());
  gtk_file_chooser_add_filter(chooser, filter);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  q.dialog = dialog;
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), holder);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  return G_SOURCE_REMOVE;
}

std::optional<std::filesystem::path> GtkSaveDialog::ask(std::string_view proposed_name, std::string_view filter_name,
                                                        std::string_view filter_extension) {
  if (const char* test = std::getenv("QUORELLA_TEST_SAVE_PATH"); test && *test) {
    if (std::string_view(test) == "cancel") return std::nullopt;
    return std::filesystem::path(test);
  }
  if (g_main_context_is_owner(g_main_context_default())) {
    // The dialog needs the main loop that this thread would block.
    std::fputs("[shell] el diálogo de guardar se pidió desde el hilo principal; se responde como cancelado\n", stderr);
    return std::nullopt;
  }
  auto q = std::make_shared<Question>();
  q->owner = this;
  q->proposed_name = proposed_name;
  q->filter_name = filter_name;
  q->filter_extension = filter_extension;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return std::nullopt;
    open_.insert(q);
  }
  // The chooser has to be built by the main loop, not by this worker; the new shared_ptr passes to
  // show_cb.
  g_idle_add_full(G_PRIORITY_DEFAULT, &GtkSaveDialog::show_cb, new std::shared_ptr<Question>(q), nullptr);
  std::optional<std::filesystem::path> answer;
  {
    std::unique_lock lock(q->mutex);
    // The predicate covers an answer stored before the wait starts, as well as spurious wake-ups.
    q->answered_cv.wait(lock, [&] { return q->answered; });
    answer = q->answer;
  }
  std::lock_guard lock(mutex_);
  open_.erase(q);
  return answer;
}

void GtkSaveDialog::close() {
  std::set<std::shared_ptr<Question>> open;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    // Working on a copy lets `finish` run without mutex_, while the woken workers erase their own
    // entries from open_.
    open = open_;
  }
  for (auto& q : open) q->finish(std::nullopt);
}

}  // namespace quorella::shell
