#include "platform/linux/base/GLibMainLoop.h"

#include <glib.h>

#include "platform/MainThread.h"

namespace vantrel::platform {

struct GLibMainLoop::State {
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::mutex mutex;
  std::deque<std::function<void()>> tasks;
  bool drainScheduled = false;
  std::atomic<std::size_t> delayed{0};
  std::atomic<std::size_t> queued{0};
};

namespace {

// One dispatch turn runs the tasks that were queued when it began; tasks
// they post wait for the next turn, so a notice posted "one turn later"
// really comes after the current work.
gboolean drainQueue(gpointer data) {
  auto* state = static_cast<GLibMainLoop::State*>(data);
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(state->mutex);
    batch.swap(state->tasks);
    state->drainScheduled = false;
  }
  for (auto& task : batch) {
    --state->queued;
    task();
  }
  return G_SOURCE_REMOVE;
}

struct DelayedTask {
  std::shared_ptr<GLibMainLoop::State> state;
  std::function<void()> task;
};

gboolean runDelayed(gpointer data) {
  auto* delayed = static_cast<DelayedTask*>(data);
  --delayed->state->delayed;
  delayed->task();
  return G_SOURCE_REMOVE;
}

}  // namespace

GLibMainLoop::GLibMainLoop() : state_(std::make_shared<State>()) {
  state_->context = g_main_context_ref_thread_default();
  state_->loop = g_main_loop_new(state_->context, FALSE);
}

GLibMainLoop::~GLibMainLoop() {
  g_main_loop_unref(state_->loop);
  g_main_context_unref(state_->context);
}

void GLibMainLoop::post(std::function<void()> task) {
  bool schedule = false;
  {
    std::lock_guard lock(state_->mutex);
    state_->tasks.push_back(std::move(task));
    ++state_->queued;
    schedule = !state_->drainScheduled;
    state_->drainScheduled = true;
  }
  if (!schedule) return;
  // The source holds a reference to the state so that a turn already
  // scheduled never touches freed memory.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  auto* keep = new std::shared_ptr<State>(state_);
  g_source_set_callback(
      source,
      [](gpointer data) { return drainQueue((*static_cast<std::shared_ptr<State>*>(data)).get()); },
      keep, [](gpointer data) { delete static_cast<std::shared_ptr<State>*>(data); });
  g_source_attach(source, state_->context);
  g_source_unref(source);
}

void GLibMainLoop::postDelayed(std::chrono::milliseconds delay, std::function<void()> task) {
  VANTREL_CHECK_ON_MAIN_THREAD();
  ++state_->delayed;
  GSource* source = g_timeout_source_new(static_cast<guint>(delay.count() < 0 ? 0 : delay.count()));
  g_source_set_callback(source, runDelayed, new DelayedTask{state_, std::move(task)},
                        [](gpointer data) { delete static_cast<DelayedTask*>(data); });
  g_source_attach(source, state_->context);
  g_source_unref(source);
}

std::size_t GLibMainLoop::pendingTaskCount() const {
  VANTREL_CHECK_ON_MAIN_THREAD();
  return state_->queued + state_->delayed;
}

void GLibMainLoop::run() {
  VANTREL_CHECK_ON_MAIN_THREAD();
  g_main_loop_run(state_->loop);
}

void GLibMainLoop::quit() {
  VANTREL_CHECK_ON_MAIN_THREAD();
  g_main_loop_quit(state_->loop);
}

bool GLibMainLoop::runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  VANTREL_CHECK_ON_MAIN_THREAD();
  const gint64 deadline = g_get_monotonic_time() + timeout.count() * 1000;
  while (!done()) {
    if (g_get_monotonic_time() >= deadline) return false;
    // Wake up at least every 10 ms so that the deadline is honoured even
    // when no source fires.
    GSource* tick = g_timeout_source_new(10);
    g_source_set_callback(
        tick, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
    g_source_attach(tick, state_->context);
    g_main_context_iteration(state_->context, TRUE);
    g_source_destroy(tick);
    g_source_unref(tick);
  }
  return true;
}

}  // namespace vantrel::platform
