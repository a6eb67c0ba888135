/*
 * Keeps one running copy per state folder through a GApplication registered on the session bus.
 * instance_name derives the bus name from the folder, claim registers it, and running_elsewhere
 * tells whether another process already owns it. The later copy calls show_running_copy; the owner
 * installs a callback with on_show_asked. The GApplication is owned and released by the
 * destructor, and moves transfer it with the callback.
 */
#include "platform/linux/single_instance.hpp"

#include <gio/gio.h>

#include <system_error>
#include <utility>

namespace dravik::platform {

std::string instance_name(std::string_view identifier, const std::filesystem::path& state_folder) {
    std::error_code error;
    // Canonicalising makes different spellings of one folder, relative or with "..", give the same
    // name; weakly_canonical also accepts a folder not yet created.
    std::filesystem::path folder = std::filesystem::weakly_canonical(state_folder, error);
    if (error) folder = std::filesystem::absolute(state_folder, error).lexically_normal();
    const std::string path = folder.string();
    // The hex SHA-256 digest is cut to its first 16 characters to keep the name short.
    gchar* digest =
        g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(path.data()), path.size());
    // A bus name's element may not begin with a digit.
    std::string name = std::string(identifier) + ".s" + std::string(digest, 16);
    g_free(digest);
    return name;
}

std::expected<SingleInstance, std::string> SingleInstance::claim(const std::string& name) {
    // The name is checked before g_application_new, which does not accept an invalid id.
    if (!g_application_id_is_valid(name.c_str())) return std::unexpected("not an application name: " + name);
    GApplication* application = g_application_new(name.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    GError* error = nullptr;
    // When another process owns the name, registration still succeeds and the application becomes
    // remote; it fails only when the bus cannot be used.
    if (!g_application_register(application, nullptr, &error)) {
        std::string text = error != nullptr ? error->message : "the application could not be registered";
        if (error != nullptr) g_error_free(error);
        g_object_unref(application);
        return std::unexpected(text);
    }
    return SingleInstance(application);
}

SingleInstance::SingleInstance(GApplication* application) : application_(application) {}

// The source is left null, so its destructor releases nothing.
SingleInstance::SingleInstance(SingleInstance&& other) noexcept
    : application_(std::exchange(other.application_, nullptr)), handler_(std::move(other.handler_)) {}

SingleInstance& SingleInstance::operator=(SingleInstance&& other) noexcept {
    std::swap(application_, other.application_);
    std::swap(handler_, other.handler_);
    return *this;
}

SingleInstance::~SingleInstance() {
    if (application_ == nullptr) return;
    // The callback is disconnected before handler_ is freed with this object, so no signal reaches
    // freed memory.
    if (handler_) g_signal_handlers_disconnect_by_data(application_, handler_.get());
    g_object_unref(application_);
}

bool SingleInstance::running_elsewhere() const { return g_application_get_is_remote(application_); }

void SingleInstance::show_running_copy() {
    g_application_activate(application_);
    if (GDBusConnection* bus = g_application_get_dbus_connection(application_)) {
        // The flush makes sure the activate request is sent before this process ends.
        g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    }
}

void SingleInstance::on_show_asked(std::function<void()> handler) {
    // Only the latest handler stays connected.
    if (handler_) g_signal_handlers_disconnect_by_data(application_, handler_.get());
    // The callback lives on the heap so its address, given to GLib, stays valid when the
    // SingleInstance is moved.
    handler_ = std::make_unique<std::function<void()>>(std::move(handler));
    g_signal_connect(application_, "activate",
                     G_CALLBACK(+[](GApplication*, gpointer data) { (*static_cast<std::function<void()>*>(data))(); }),
                     handler_.get());
}

}  // namespace dravik::platform
