// The page's way to the shell: named commands with JSON arguments, answered
// with a JSON value or an error text, and events pushed to the page.
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace dravik::platform {

// A command's outcome: the JSON answer, or the error text the page's call
// rejects with (a short word or a sentence).
using CommandAnswer = std::expected<nlohmann::json, std::string>;

// The answer channel of one page call. Copies share it and only the first
// answer counts; keep a copy in a worker to answer later, from any thread.
// When the last copy goes without an answer the call is rejected, so the
// page never waits for ever.
class Reply {
public:
    using Sink = std::function<void(CommandAnswer)>;

    explicit Reply(Sink sink);

    void operator()(CommandAnswer answer) const;

    // True once some copy has answered.
    bool answered() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// The shell's handler of page calls, run on the main thread. Answers whether
// it handles `name`; when it does, it answers through `reply`, now or later.
// A name it does not handle is refused by the bridge with a not-found error.
using CommandHandler = std::function<bool(const std::string& name, const nlohmann::json& args, const Reply& reply)>;

// The bridge's own refusal of a name the shell does not handle.
std::string command_not_found(const std::string& name);

}  // namespace dravik::platform
