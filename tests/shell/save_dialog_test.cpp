// The save dialog on a real display (labelled `window`): a worker asks, the dialog shows on the
// main thread, xdotool answers it like a person would.
#include "shell/save_dialog.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace quorella::shell {
namespace {

class SaveDialogTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display"; }

  void SetUp() override {
    unsetenv("QUORELLA_TEST_SAVE_PATH");
    dir_ = std::filesystem::temp_directory_path() / ("quorella-save-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), "Quorella");
    gtk_widget_show_all(window_);
    dialog_.set_parent(GTK_WINDOW(window_));
  }
  void TearDown() override {
    gtk_widget_destroy(window_);
    std::filesystem::remove_all(dir_);
  }

  // Asks from a worker thread while `keys` (xdotool arguments after the dialog is found) answer.
  std::optional<std::filesystem::path> ask_and_answer(const std::string& keys) {
    std::atomic<bool> finished = false;
    std::optional<std::filesystem::path> got;
    std::thread worker([&] {
      got = dialog_.ask("Quorella-grabacion-abc-1.mp3", "Audio MP3", "mp3");
      finished = true;
      g_main_context_wakeup(nullptr);
    });
    std::thread person([&] {
      std::string cmd = "timeout 20 xdotool search --sync --onlyvisible --name '^Guardar archivo$' windowfocus --sync " + keys;
      driver_status_ = std::system(cmd.c_str());
      if (driver_status_ != 0) {  // the dialog never showed or took the keys: do not hang
        g_usleep(2 * G_USEC_PER_SEC);
        dialog_.close();
      }
    });
    while (!finished) g_main_context_iteration(nullptr, TRUE);
    worker.join();
    person.join();
    return got;
  }

  std::filesystem::path dir_;
  GtkWidget* window_ = nullptr;
  GtkSaveDialog dialog_;
  int driver_status_ = -1;
};

TEST_F(SaveDialogTest, ProposesTheNameAndAnswersTheChosenPath) {
  auto target = dir_ / "acta.mp3";
  auto got = ask_and_answer("key --delay 50 ctrl+a type --delay 20 '" + target.string() + "' && sleep 0.3 && xdotool key Return");
  EXPECT_EQ(driver_status_, 0);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, target);
}

TEST_F(SaveDialogTest, ReturnKeepsTheProposedName) {
  auto got = ask_and_answer("sleep 0.3 key Return");
  EXPECT_EQ(driver_status_, 0);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->filename(), "Quorella-grabacion-abc-1.mp3");
}

TEST_F(SaveDialogTest, CancelAnswersNothing) {
  auto got = ask_and_answer("key Escape");
  EXPECT_EQ(driver_status_, 0);
  EXPECT_FALSE(got);
}

TEST_F(SaveDialogTest, TestSettingBypassesTheDialog) {
  setenv("QUORELLA_TEST_SAVE_PATH", "/tmp/x.mp3", 1);
  EXPECT_EQ(dialog_.ask("a.mp3", "Audio MP3", "mp3"), std::filesystem::path("/tmp/x.mp3"));
  setenv("QUORELLA_TEST_SAVE_PATH", "cancel", 1);
  EXPECT_FALSE(dialog_.ask("a.mp3", "Audio MP3", "mp3"));
  unsetenv("QUORELLA_TEST_SAVE_PATH");
}

TEST_F(SaveDialogTest, ClosingAnswersWaitingWorkersAsCancelled) {
  std::optional<std::filesystem::path> got = std::filesystem::path("unset");
  std::atomic<bool> finished = false;
  std::thread worker([&] {
    got = dialog_.ask("a.mp3", "Audio MP3", "mp3");
    finished = true;
  });
  // Let the dialog appear (the main loop shows it), then close the shell's side.
  std::atomic<bool> shown = false;
  std::thread person([&] {
    std::system("timeout 20 xdotool search --sync --onlyvisible --name '^Guardar archivo$' >/dev/null");
    shown = true;
    g_main_context_wakeup(nullptr);
  });
  while (!shown) g_main_context_iteration(nullptr, TRUE);
  person.join();
  dialog_.close();
  worker.join();
  EXPECT_TRUE(finished);
  EXPECT_FALSE(got);
}

}  // namespace
}  // namespace quorella::shell
