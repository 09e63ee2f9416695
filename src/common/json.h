#pragma once
// Records crossing modules are JSON values; key order is part of the contract.
#include <nlohmann/json.hpp>

using Json = nlohmann::ordered_json;
