// Answers the shell's folder pickers from inside a display test, the way a
// person would: the plain GTK dialog is shown (there is no portal on the
// test bus); the folder is set, and its button is pressed once the dialog has
// looked at that folder. Main thread only.
#pragma once

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace dravik::test {

// Runs `work` on the main loop after `ms` milliseconds.
inline void after_ms(unsigned ms, std::function<void()> work) {
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, ms,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(work)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// The folder pickers on the screen that no one has started to answer yet.
inline std::vector<GtkWidget*> waiting_pickers() {
    std::vector<GtkWidget*> found;
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item != nullptr; item = item->next) {
        auto* widget = GTK_WIDGET(item->data);
        if (GTK_IS_FILE_CHOOSER_DIALOG(widget) && gtk_widget_get_visible(widget) &&
            g_object_get_data(G_OBJECT(widget), "dravik-test-answered") == nullptr) {
            found.push_back(widget);
        }
    }
    g_list_free(windows);
    return found;
}

// Presses the button of `response` on `dialog` once it shows `folder` (at
// once for an empty folder, or after about ten seconds of trying).
inline void press_when_ready(GtkWidget* dialog, const std::filesystem::path& folder, int response, int tries = 0) {
    if (tries == 0) {
        g_object_set_data(G_OBJECT(dialog), "dravik-test-answered", GINT_TO_POINTER(1));
        g_object_ref(dialog);
        if (!folder.empty()) {
            // Not while the picker still draws its starting folder: GTK's path
            // bar asserts when a folder change overtakes the icons it is still
            // looking up (no person answers within a few milliseconds).
            after_ms(500, [dialog, folder, response] {
                gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), folder.c_str());
                press_when_ready(dialog, folder, response, 1);
            });
            return;
        }
    }
    char* current = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog));
    const bool ready = folder.empty() || (current != nullptr && folder == current) || tries >= 200;
    g_free(current);
    if (!ready) {
        after_ms(50, [dialog, folder, response, tries] { press_when_ready(dialog, folder, response, tries + 1); });
        return;
    }
    GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
    if (button != nullptr) {
        gtk_button_clicked(GTK_BUTTON(button));
    } else {
        gtk_dialog_response(GTK_DIALOG(dialog), response);
    }
    g_object_unref(dialog);
}

// Answers the next picker that appears with `folder` and `response`.
inline void answer_next_picker(const std::filesystem::path& folder, int response) {
    const auto pickers = waiting_pickers();
    if (pickers.empty()) {
        after_ms(100, [folder, response] { answer_next_picker(folder, response); });
        return;
    }
    press_when_ready(pickers.front(), folder, response);
}

// Answers the next picker as a person at the keyboard does, on whatever view
// it opens: once it is on the screen, Ctrl+L (xdotool through the X server),
// the folder's path into the location entry that the keys brought up, and
// Enter. The path is put in whole rather than typed key by key: on a busy
// machine the entry's completion, answering a prefix late, can take the
// place of the keys typed after it. A picker still open after `seconds` is
// cancelled, so the chooser's callback runs either way.
inline void type_into_next_picker(const std::filesystem::path& folder, int seconds = 30) {
    const auto pickers = waiting_pickers();
    if (pickers.empty() || !gtk_widget_get_mapped(pickers.front())) {
        after_ms(100, [folder, seconds] { type_into_next_picker(folder, seconds); });
        return;
    }
    GtkWidget* dialog = pickers.front();
    g_object_set_data(G_OBJECT(dialog), "dravik-test-answered", GINT_TO_POINTER(1));
    const auto window = gdk_x11_window_get_xid(gtk_widget_get_window(dialog));
    const std::string id = std::to_string(window);
    // Up to three tries while the picker is still on the screen: keys sent
    // before it had the keyboard (a busy machine) are lost, not wrong.
    const auto try_once = std::make_shared<std::function<void(int)>>();
    *try_once = [dialog, folder, id, try_once](int tries) {
        if (tries >= 3 || !gtk_widget_get_visible(dialog)) return;
        std::thread([dialog, folder, id, try_once, tries] {
            const std::string open_entry =
                "timeout 10 xdotool windowfocus --sync " + id + "; sleep 1; xdotool key ctrl+l; sleep 0.5";
            if (std::system(open_entry.c_str()) != 0) { /* tried again below while the picker stays */
            }
            after_ms(0, [dialog, folder, id, try_once, tries] {
                if (!*try_once || !gtk_widget_get_visible(dialog)) return;  // the picker's time is over
                GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(dialog));
                if (focus && GTK_IS_ENTRY(focus)) {
                    gtk_entry_set_text(GTK_ENTRY(focus), folder.c_str());
                    gtk_editable_set_position(GTK_EDITABLE(focus), -1);
                }
                std::thread([dialog, id, try_once, tries] {
                    const std::string enter = "sleep 0.5; xdotool key Return; sleep 5";
                    if (std::system(enter.c_str()) != 0) { /* the picker stays open and is tried again */
                    }
                    after_ms(0, [try_once, tries] {
                        if (*try_once) (*try_once)(tries + 1);
                    });
                }).detach();
            });
        }).detach();
    };
    (*try_once)(0);
    g_object_ref(dialog);
    after_ms(static_cast<unsigned>(seconds) * 1000u, [dialog, try_once] {
        if (gtk_widget_get_visible(dialog)) gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
        g_object_unref(dialog);
        *try_once = nullptr;  // the tries' circle ends with the picker
    });
}

}  // namespace dravik::test
