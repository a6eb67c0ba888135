// A service answer read as JSON. It has a header of its own so that only the
// code that reads an answer's body compiles the JSON library; client.hpp and
// service.hpp name it without it.
#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

namespace dravik {

// A service answer handed to its caller.
struct JsonAnswer {
    std::uint16_t status = 0;
    nlohmann::json body;  // null when the body was empty or not JSON
};

}  // namespace dravik
