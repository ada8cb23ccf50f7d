#include "platform/linux/network/GioReachability.h"

#include <gio/gio.h>

#include <memory>

namespace vantrel::platform {

namespace {

// One check in flight: the connect attempt owns it and ends it.
struct Probe {
  GCancellable* cancellable = g_cancellable_new();
  GSource* timer = nullptr;
  std::function<void(bool)> done;

  ~Probe() {
    if (timer) {
      g_source_destroy(timer);
      g_source_unref(timer);
    }
    g_object_unref(cancellable);
  }
};

void connected(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Probe> probe(static_cast<Probe*>(data));
  GSocketConnection* connection =
      g_socket_client_connect_to_uri_finish(G_SOCKET_CLIENT(source), result, nullptr);
  const bool reachable = connection != nullptr;
  if (connection) {
    g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
    g_object_unref(connection);
  }
  g_object_unref(source);
  auto done = std::move(probe->done);
  probe.reset();
  done(reachable);
}

// Only web addresses count; the default port follows the scheme.
guint16 defaultPort(const std::string& url) {
  gchar* scheme = g_uri_parse_scheme(url.c_str());
  guint16 port = 0;
  if (scheme && g_ascii_strcasecmp(scheme, "http") == 0) port = 80;
  if (scheme && g_ascii_strcasecmp(scheme, "https") == 0) port = 443;
  g_free(scheme);
  return port;
}

}  // namespace

void GioReachability::checkServer(const std::string& url, std::chrono::milliseconds timeout,
                                  std::function<void(bool reachable)> done) {
  GMainContext* context = g_main_context_ref_thread_default();
  const guint16 port = defaultPort(url);
  if (port == 0) {
    // Answered on a later turn, as a real check would be.
    GSource* idle = g_idle_source_new();
    g_source_set_callback(
        idle,
        [](gpointer data) {
          (*static_cast<std::function<void(bool)>*>(data))(false);
          return G_SOURCE_REMOVE;
        },
        new std::function<void(bool)>(std::move(done)),
        [](gpointer data) { delete static_cast<std::function<void(bool)>*>(data); });
    g_source_attach(idle, context);
    g_source_unref(idle);
    g_main_context_unref(context);
    return;
  }

  auto* probe = new Probe;
  probe->done = std::move(done);
  // The time-out only cancels; the connect callback still answers, once.
  probe->timer =
      g_timeout_source_new(static_cast<guint>(timeout.count() < 0 ? 0 : timeout.count()));
  g_source_set_callback(
      probe->timer,
      [](gpointer data) {
        g_cancellable_cancel(static_cast<GCancellable*>(data));
        return G_SOURCE_REMOVE;
      },
      g_object_ref(probe->cancellable), g_object_unref);
  g_source_attach(probe->timer, context);
  g_main_context_unref(context);

  GSocketClient* client = g_socket_client_new();
  // The question is about our server itself, not about a proxy in between.
  g_socket_client_set_enable_proxy(client, FALSE);
  g_socket_client_connect_to_uri_async(client, url.c_str(), port, probe->cancellable, connected,
                                       probe);
}

}  // namespace vantrel::platform
