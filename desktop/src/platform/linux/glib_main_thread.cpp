#include "platform/linux/gtk_services.hpp"

#include <glib.h>

namespace dravik::platform {

namespace {

gboolean run_once(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void forget(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

GlibMainThread::GlibMainThread() : loop_(g_main_loop_new(nullptr, FALSE)), owner_(std::this_thread::get_id()) {}

GlibMainThread::~GlibMainThread() { g_main_loop_unref(loop_); }

void GlibMainThread::post(std::function<void()> work) {
    // Attaching a source to the default context is safe from any thread.
    g_idle_add_full(G_PRIORITY_DEFAULT, run_once, new std::function<void()>(std::move(work)), forget);
}

void GlibMainThread::invoke(std::function<void()> work) {
    // Not g_main_context_invoke alone: before the loop runs it would run the
    // work on whichever thread asks first.
    if (is_main_thread()) {
        work();
    } else {
        post(std::move(work));
    }
}

bool GlibMainThread::is_main_thread() const { return std::this_thread::get_id() == owner_; }

int GlibMainThread::run() {
    g_main_loop_run(loop_);
    return code_.load();
}

void GlibMainThread::quit(int code) {
    code_.store(code);
    // Queued, so a quit asked for before the loop runs still ends it.
    GMainLoop* loop = loop_;
    post([loop] { g_main_loop_quit(loop); });
}

}  // namespace dravik::platform
