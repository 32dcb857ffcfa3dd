/*
 * Carries events from any thread to the main loop in batches. emit validates the payload, queues
 * it under the mutex and schedules one idle callback; flush takes the whole queue and passes it to
 * deliver_. The mutex guards the queue, the scheduling flag, the source id and the closed flag.
 */
#include "shell/events.hpp"

#include <glib.h>

#include <cstdio>

#include <nlohmann/json.hpp>

namespace quorella::shell {
namespace {

// ensure_ascii keeps the text free of line separators and other characters that need care in a
// script.
std::string plain(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// Parsing reports errors as a discarded value instead of throwing. Empty can stand for "not JSON"
// because valid JSON never serialises to an empty string.
std::string page_json(std::string_view payload_json) {
  auto payload = nlohmann::ordered_json::parse(payload_json, nullptr, false);
  if (payload.is_discarded()) return {};
  return plain(payload);
}

std::string event_script(std::string_view event, std::string_view payload_json) {
  std::string payload = page_json(payload_json);
  if (payload.empty()) return {};
  return "window.dispatchEvent(new CustomEvent(\"quorella-bridge-event\",{detail:{event:" +
         plain(nlohmann::ordered_json(std::string(event))) + ",payload:" + payload + "}}));";
}

PageEvents::PageEvents(Deliver deliver) : deliver_(std::move(deliver)) {}

// Removing a pending source keeps flush_cb from running on a destroyed object.
PageEvents::~PageEvents() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  if (source_ != 0) g_source_remove(source_);
}

void PageEvents::emit(std::string_view event, std::string payload_json) {
  std::string payload = page_json(payload_json);
  if (payload.empty()) {
    std::fprintf(stderr, "[shell] evento «%.*s» descartado: su contenido no es JSON\n", static_cast<int>(event.size()),
                 event.data());
    return;
  }
  std::lock_guard lock(mutex_);
  if (closed_) return;
  queue_.push_back({std::string(event), std::move(payload)});
  // Events emitted before the flush runs join the batch already scheduled: three quick emits make
  // one callback.
  if (!flush_scheduled_) {
    flush_scheduled_ = true;
    source_ = g_idle_add_full(G_PRIORITY_DEFAULT, &PageEvents::flush_cb, this, nullptr);
  }
}

int PageEvents::flush_cb(void* self) {
  static_cast<PageEvents*>(self)->flush();
  return G_SOURCE_REMOVE;
}

void PageEvents::flush() {
  std::vector<PageEvent> batch;
  {
    std::lock_guard lock(mutex_);
    batch.swap(queue_);
    flush_scheduled_ = false;
    // The source ends when flush_cb returns, so its id is forgotten here and the destructor will
    // not remove it.
    source_ = 0;
    if (closed_) return;
  }
  // Called without the lock, so deliver_ may itself cause an emit without deadlocking.
  if (!batch.empty()) deliver_(std::move(batch));
}

void PageEvents::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  queue_.clear();
}

}  // namespace quorella::shell
