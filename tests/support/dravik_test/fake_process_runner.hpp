// A process runner for tests: answers each program with a prepared output (or
// as a program that cannot be started) and records every call in order.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dravik/local/system.hpp"

namespace dravik::test {

class FakeProcessRunner final : public ProcessRunner {
public:
    struct Call {
        std::string program;
        std::vector<std::string> args;
        bool waited = true;  // run (true) or start (false)

        bool operator==(const Call&) const = default;
    };

    // The answer `run` gives for this program; programs without one cannot be started.
    void answer(const std::string& program, std::string out, int status = 0, std::string err = {}) {
        std::lock_guard lock(mutex_);
        answers_[program] = ProcessOutput{status, std::move(out), std::move(err)};
    }
    // Programs that `start` can start.
    void installed(const std::string& program) {
        std::lock_guard lock(mutex_);
        startable_.push_back(program);
    }

    std::optional<ProcessOutput> run(const std::string& program, const std::vector<std::string>& args) override {
        std::lock_guard lock(mutex_);
        calls_.push_back({program, args, true});
        auto found = answers_.find(program);
        if (found == answers_.end()) return std::nullopt;
        return found->second;
    }
    bool start(const std::string& program, const std::vector<std::string>& args) override {
        std::lock_guard lock(mutex_);
        calls_.push_back({program, args, false});
        for (const auto& name : startable_) {
            if (name == program) return true;
        }
        return false;
    }

    std::vector<Call> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    std::mutex mutex_;
    std::map<std::string, ProcessOutput> answers_;
    std::vector<std::string> startable_;
    std::vector<Call> calls_;
};

}  // namespace dravik::test
