#include "platform/linux/gtk_services.hpp"

#include <gtk/gtk.h>

namespace dravik::platform {

namespace {

using Done = std::function<void(std::optional<std::string>)>;

void responded(GtkNativeDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<Done> done(static_cast<Done*>(data));
    std::optional<std::string> chosen;
    if (response == GTK_RESPONSE_ACCEPT) {
        // No file name means the choice is not a local folder.
        char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
        if (name != nullptr) {
            char* text = g_utf8_make_valid(name, -1);
            chosen = std::string(text);
            g_free(text);
            g_free(name);
        }
    }
    g_object_unref(dialog);
    (*done)(std::move(chosen));
}

}  // namespace

GtkFolderPicker::GtkFolderPicker(MainThread& main_thread, GtkWindow* parent) : main_(main_thread), parent_(parent) {}

void GtkFolderPicker::choose(std::function<void(std::optional<std::string>)> done) {
    main_.invoke([this, done = std::move(done)]() mutable {
        GtkFileChooserNative* dialog =
            gtk_file_chooser_native_new(nullptr, parent_, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
        gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
        // On the home folder, not the chooser's own start, Recent: there a
        // typed path (Ctrl+L, the path, Enter) is not taken and Open stays
        // disabled.
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), g_get_home_dir());
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
        g_signal_connect(dialog, "response", G_CALLBACK(responded), new Done(std::move(done)));
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    });
}

}  // namespace dravik::platform
