// The anchor of the headless launch: the least a GLib program that answers
// a line does. It starts, reads one line from standard input on a GLib main
// loop, writes one line of JSON and exits. It links the shell's base
// libraries, GLib and the C++ runtime, and nothing of the shell.

#include <glib.h>

#include <iostream>

namespace {

gboolean answer(GIOChannel* input, GIOCondition, gpointer data) {
  gchar* line = nullptr;
  const GIOStatus status = g_io_channel_read_line(input, &line, nullptr, nullptr, nullptr);
  if (status == G_IO_STATUS_NORMAL)
    std::cout << R"({"id":"c1","status":"OK","message":"0","keepCallback":false})" << std::endl;
  g_free(line);
  g_main_loop_quit(static_cast<GMainLoop*>(data));
  return G_SOURCE_REMOVE;
}

}  // namespace

int main() {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  GIOChannel* input = g_io_channel_unix_new(0);
  g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), answer, loop);
  g_main_loop_run(loop);
  g_io_channel_unref(input);
  g_main_loop_unref(loop);
  return 0;
}
