// The save dialog of `save_recording`: the desktop's save-file chooser, attached to the main
// window, with the export settings (proposed name, one "Audio MP3" filter).
//
// `ask` is called on a worker thread: it shows the dialog on the main thread and blocks that
// worker until the user answers. The test setting QUORELLA_TEST_SAVE_PATH (a path, or "cancel")
// answers without a dialog so that automated tests can run the command.
#pragma once

#include <gtk/gtk.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>

#include "audio/commands/router.hpp"

namespace quorella::shell {

inline constexpr const char* kSaveDialogTitle = "Guardar archivo";

class GtkSaveDialog final : public SaveDialog {
 public:
  GtkSaveDialog() = default;
  ~GtkSaveDialog() override;
  GtkSaveDialog(const GtkSaveDialog&) = delete;
  GtkSaveDialog& operator=(const GtkSaveDialog&) = delete;

  std::optional<std::filesystem::path> ask(std::string_view proposed_name, std::string_view filter_name,
                                           std::string_view filter_extension) override;

  // Main thread. The window the dialog is attached to (may be null).
  void set_parent(GtkWindow* parent) { parent_ = parent; }
  // Main thread, before the router goes away: every open and later question is answered as
  // cancelled, so no worker stays blocked.
  void close();

  struct Question;

 private:
  static int show_cb(void* data);

  GtkWindow* parent_ = nullptr;
  std::mutex mutex_;
  std::set<std::shared_ptr<Question>> open_;
  bool closed_ = false;
};

}  // namespace quorella::shell
