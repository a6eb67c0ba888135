#include "platform/linux/bridge_script.hpp"
#include "platform/linux/gtk_services.hpp"
#include "platform/linux/locale_languages.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <memory>

namespace dravik::platform {

namespace {

constexpr const char* kScheme = "dravik";

void trace_line(bool trace, const std::string& line) {
    if (trace) std::fprintf(stderr, "dravik: %s\n", line.c_str());
}

std::string answer_envelope(const CommandAnswer& answer) {
    nlohmann::json envelope = nlohmann::json::object();
    if (answer) {
        envelope["ok"] = *answer;
    } else {
        envelope["err"] = answer.error();
    }
    // Text that is not UTF-8 must not make the answer itself fail.
    return envelope.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// What a page call holds on to until it is answered: the reply alone. Held
// and released on the main thread, where WebKit's objects live.
struct PendingReply {
    WebKitScriptMessageReply* reply;

    explicit PendingReply(WebKitScriptMessageReply* r) : reply(webkit_script_message_reply_ref(r)) {}
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;
    ~PendingReply() { webkit_script_message_reply_unref(reply); }
};

// The script context the answers are built in. Not the context of the call's
// value: that one is WebKit's shared context, which WebKit expects every
// answer to come from and drops after some quiet seconds, so a slow answer (a
// folder picked after a while) would hold its last reference, build the
// answer in a context WebKit has given up and then tear that context's
// virtual machine down from here. This one is made once, on the main thread,
// and never released, so no answer ever ends a virtual machine.
JSCContext* answer_context() {
    static JSCContext* const context = jsc_context_new();
    return context;
}

// The page picks its language from navigator.language; hand it the person's
// locale even when that locale is not installed as such.
void set_page_languages(WebKitWebContext* context) {
    std::vector<std::string> names;
    for (const char* const* name = g_get_language_names(); *name != nullptr; ++name) names.emplace_back(*name);
    const std::vector<std::string> tags = language_tags(names);
    if (tags.empty()) return;
    std::vector<const char*> list;
    list.reserve(tags.size() + 1);
    for (const std::string& tag : tags) list.push_back(tag.c_str());
    list.push_back(nullptr);
    webkit_web_context_set_preferred_languages(context, list.data());
}

}  // namespace

// GObject signal handlers, kept in one place with access to the window.
struct WebKitWindow::Signals {
    static void serve(WebKitURISchemeRequest* request, gpointer self) {
        static_cast<WebKitWindow*>(self)->serve(request);
    }

    static gboolean message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                            gpointer data) {
        auto* self = static_cast<WebKitWindow*>(data);
        (void)answer_context();  // made here, on the main thread, before any answer
        auto pending = std::make_shared<PendingReply>(reply);
        MainThread* main = &self->main_;
        // The sink hands its only hold on `pending` to the main thread, so the
        // WebKit objects are released there.
        Reply answer([main, pending](CommandAnswer outcome) mutable {
            main->invoke([pending = std::move(pending), text = answer_envelope(outcome)]() {
                JSCValue* result = jsc_value_new_from_json(answer_context(), text.c_str());
                if (result == nullptr) {
                    webkit_script_message_reply_return_error_message(pending->reply, "the answer could not be read");
                    return;
                }
                webkit_script_message_reply_return_value(pending->reply, result);
                g_object_unref(result);
            });
        });
        std::string text;
        if (jsc_value_is_string(value)) {
            char* raw = jsc_value_to_string(value);
            text = raw;
            g_free(raw);
        }
        self->receive(text, answer);
        return TRUE;
    }

    static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer data) {
        auto* self = static_cast<WebKitWindow*>(data);
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
            WebKitNavigationAction* action =
                webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            if (uri != nullptr && self->page_url_ == uri) {
                webkit_policy_decision_use(decision);
            } else {
                trace_line(self->trace_, std::string("refused navigation to ") + (uri ? uri : "(none)"));
                webkit_policy_decision_ignore(decision);
            }
            return TRUE;
        }
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            trace_line(self->trace_, "refused a new window");
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        return FALSE;
    }

    static GtkWidget* create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

    // Copy and paste in text fields stay; back, reload and the rest would lead
    // away from the only page there is.
    static gboolean context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult* hit, gpointer) {
        return webkit_hit_test_result_context_is_editable(hit) ? FALSE : TRUE;
    }

    static void terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
        auto* self = static_cast<WebKitWindow*>(data);
        trace_line(self->trace_, "the page's process ended");
        // A crash would leave the window blank until the next start; a page that
        // keeps crashing is not reloaded for ever.
        if (reason == WEBKIT_WEB_PROCESS_CRASHED && self->reloads_after_crash_ < 3) {
            ++self->reloads_after_crash_;
            webkit_web_view_load_uri(view, self->page_url_.c_str());
        }
    }

    // However the window comes to be shown (show, present, a second start),
    // the page is there; however it is hidden, the page goes a while later.
    static void shown(GtkWidget*, gpointer data) {
        auto* self = static_cast<WebKitWindow*>(data);
        if (self->release_timer_ != 0) {
            g_source_remove(self->release_timer_);
            self->release_timer_ = 0;
        }
        if (self->view_ == nullptr) self->build_page();
    }

    static void hidden(GtkWidget*, gpointer data) {
        auto* self = static_cast<WebKitWindow*>(data);
        if (self->release_timer_ != 0 || self->view_ == nullptr) return;
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(self->release_after_).count();
        self->release_timer_ = g_timeout_add(static_cast<guint>(ms), release_due, self);
    }

    static gboolean release_due(gpointer data) {
        auto* self = static_cast<WebKitWindow*>(data);
        self->release_timer_ = 0;
        if (!gtk_widget_get_visible(self->window_)) self->release_page();
        return G_SOURCE_REMOVE;
    }

    static gboolean delete_event(GtkWidget* widget, GdkEvent*, gpointer data) {
        auto* self = static_cast<WebKitWindow*>(data);
        if (self->on_close_) {
            self->on_close_();
        } else {
            gtk_widget_hide(widget);
        }
        return TRUE;  // the window is never destroyed
    }

    static void emitted(GObject* view, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
        if (value != nullptr) g_object_unref(value);
        if (error != nullptr) {
            trace_line(data != nullptr, std::string("an event did not reach the page: ") + error->message);
            g_error_free(error);
        }
    }
};

WebKitWindow::WebKitWindow(const AppConfig& config, MainThread& main_thread, bool trace,
                           std::chrono::seconds release_after)
    : config_(config),
      main_(main_thread),
      trace_(trace),
      origin_(std::string(kScheme) + "://app"),
      page_url_(origin_ + "/" + std::string(config.window.url)),
      policy_(served_content_policy(config.content_policy, config.page->script_hashes)),
      release_after_(std::clamp<std::chrono::seconds>(release_after, std::chrono::seconds(0), std::chrono::hours(24))) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), std::string(config.window.title).c_str());
    // A window that cannot be resized takes its size from its content: the
    // holder keeps it at the page's size while no page is in it.
    holder_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_set_size_request(holder_, config.window.width, config.window.height);
    gtk_window_set_default_size(GTK_WINDOW(window_), config.window.width, config.window.height);
    gtk_window_set_resizable(GTK_WINDOW(window_), config.window.resizable ? TRUE : FALSE);
    gtk_container_add(GTK_CONTAINER(window_), holder_);
    gtk_widget_show(holder_);
    g_signal_connect(window_, "delete-event", G_CALLBACK(Signals::delete_event), this);
    g_signal_connect(window_, "show", G_CALLBACK(Signals::shown), this);
    g_signal_connect(window_, "hide", G_CALLBACK(Signals::hidden), this);

    if (config.window.visible) gtk_widget_show(window_);
}

void WebKitWindow::build_page() {
    // An ephemeral context: the page keeps nothing on disk, and nothing survives
    // a reload but what the shell keeps. One for each page, so letting the page
    // go ends WebKit's network process as well as its web process.
    context_ = webkit_web_context_new_ephemeral();
    webkit_web_context_register_uri_scheme(context_, kScheme, Signals::serve, this, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context_), kScheme);
    set_page_languages(context_);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitUserScript* script =
        webkit_user_script_new(std::string(kBridgeScript).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    g_signal_connect(content,
                     (std::string("script-message-with-reply-received::") + std::string(kBridgeHandler)).c_str(),
                     G_CALLBACK(Signals::message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, std::string(kBridgeHandler).c_str(),
                                                                           nullptr);

    WebKitSettings* settings = webkit_settings_new();
#ifdef DRAVIK_INSPECTOR
    webkit_settings_set_enable_developer_extras(settings, TRUE);
#else
    webkit_settings_set_enable_developer_extras(settings, FALSE);
#endif
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_html5_local_storage(settings, FALSE);
    webkit_settings_set_enable_page_cache(settings, FALSE);
    webkit_settings_set_enable_webgl(settings, FALSE);
    // Drawn by the CPU: the page is text and buttons, and the GPU path costs
    // a GL driver in each of WebKit's processes (make_platform).
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, trace_ ? TRUE : FALSE);

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content,
                                         "settings", settings, nullptr));
    g_object_unref(settings);
    g_object_unref(content);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(Signals::decide_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(Signals::create), this);
    g_signal_connect(view_, "context-menu", G_CALLBACK(Signals::context_menu), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(Signals::terminated), this);
    reloads_after_crash_ = 0;

    gtk_box_pack_start(GTK_BOX(holder_), GTK_WIDGET(view_), TRUE, TRUE, 0);
    gtk_widget_show(GTK_WIDGET(view_));
    webkit_web_view_load_uri(view_, page_url_.c_str());
    trace_line(trace_, "the page was made");
}

void WebKitWindow::release_page() {
    if (view_ == nullptr) return;
    // Ending the page on purpose is no crash to recover from, and calls still
    // on their way find no page to come from.
    g_signal_handlers_disconnect_by_data(view_, this);
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(view_), this);
    gtk_widget_destroy(GTK_WIDGET(view_));  // the holder's reference was the last one
    view_ = nullptr;
    g_object_unref(context_);
    context_ = nullptr;
    trace_line(trace_, "the page was let go");
}

WebKitWindow::~WebKitWindow() {
    if (release_timer_ != 0) g_source_remove(release_timer_);
    if (window_ != nullptr) gtk_widget_destroy(window_);
    if (context_ != nullptr) g_object_unref(context_);
}

GtkWindow* WebKitWindow::gtk_window() const { return GTK_WINDOW(window_); }

void WebKitWindow::show() {
    main_.invoke([this] { gtk_widget_show(window_); });
}

void WebKitWindow::unminimize() {
    main_.invoke([this] { gtk_window_deiconify(GTK_WINDOW(window_)); });
}

void WebKitWindow::focus() {
    main_.invoke([this] { gtk_window_present(GTK_WINDOW(window_)); });
}

void WebKitWindow::hide() {
    main_.invoke([this] { gtk_widget_hide(window_); });
}

bool WebKitWindow::is_visible() const { return gtk_widget_get_visible(window_); }

void WebKitWindow::emit(const std::string& event, const nlohmann::json& payload) {
    // The payload travels as an argument, never as text pasted into a script.
    std::string text = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    main_.invoke([this, event, text = std::move(text)] {
        if (view_ == nullptr) return;  // no page: it asks for the state when it is made
        GVariantDict arguments;
        g_variant_dict_init(&arguments, nullptr);
        g_variant_dict_insert(&arguments, "name", "s", event.c_str());
        g_variant_dict_insert(&arguments, "payload", "s", text.c_str());
        webkit_web_view_call_async_javascript_function(view_, kEmitBody.data(), static_cast<gssize>(kEmitBody.size()),
                                                       g_variant_dict_end(&arguments), nullptr, nullptr, nullptr,
                                                       Signals::emitted, trace_ ? this : nullptr);
    });
}

void WebKitWindow::set_command_handler(CommandHandler handler) { handler_ = std::move(handler); }

void WebKitWindow::set_close_handler(std::function<void()> handler) { on_close_ = std::move(handler); }

bool WebKitWindow::from_page() const {
    if (view_ == nullptr) return false;
    const char* uri = webkit_web_view_get_uri(view_);
    return uri != nullptr && std::string(uri).rfind(origin_ + "/", 0) == 0;
}

void WebKitWindow::serve(void* opaque) {
    auto* request = static_cast<WebKitURISchemeRequest*>(opaque);
    const std::string uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    const PageFile* file = nullptr;
    if (uri.rfind(origin_ + "/", 0) == 0 && path != nullptr) file = find_page_file(*config_.page, path);
    std::optional<std::string> body;
    if (file != nullptr) body = unpack(*file);
    if (!body) {
        trace_line(trace_, "refused to serve " + uri);
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s is not part of the page", uri.c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }

    const gsize size = body->size();
    GBytes* bytes = g_bytes_new_take(g_memdup2(body->data(), size), size);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, std::string(file->mime).c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", std::string(file->mime).c_str());
    soup_message_headers_append(headers, "Content-Security-Policy", policy_.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

void WebKitWindow::receive(const std::string& message, const Reply& reply) {
    if (!from_page()) {
        trace_line(trace_, "refused a call from outside the page");
        reply(std::unexpected(std::string("calls are accepted from the application's page only")));
        return;
    }
    const nlohmann::json call = nlohmann::json::parse(message, nullptr, false);
    const bool well_formed = call.is_object() && call.contains("name") && call["name"].is_string() &&
                             (!call.contains("args") || call["args"].is_object() || call["args"].is_null());
    if (!well_formed) {
        trace_line(trace_, "refused a call that is not a command");
        reply(std::unexpected(std::string("the call was not understood")));
        return;
    }
    const std::string name = call["name"].get<std::string>();
    nlohmann::json args = call.contains("args") && call["args"].is_object() ? call["args"] : nlohmann::json::object();
    if (!is_page_command(name)) {
        trace_line(trace_, "refused command " + name);
        reply(std::unexpected(command_not_found(name)));
        return;
    }
    trace_line(trace_, "page called " + name);
    // With tracing on, the answer is told as well, so a test can wait for it.
    const Reply answer = !trace_ ? reply : Reply([reply, name](CommandAnswer outcome) {
        trace_line(true, "answered " + name + (outcome ? "" : " with an error"));
        reply(std::move(outcome));
    });
    if (!handler_) {
        answer(std::unexpected(command_not_found(name)));
        return;
    }
    try {
        if (!handler_(name, args, answer)) answer(std::unexpected(command_not_found(name)));
    } catch (const std::exception& error) {
        answer(std::unexpected(std::string(error.what())));
    }
}

}  // namespace dravik::platform
