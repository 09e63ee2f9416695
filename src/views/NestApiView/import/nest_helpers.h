#pragma once
// Turns the browser's nest request into a prepared nesting input: the combined input SVG
// and its settings file under a new id in <storage>/tmp/nest_input, the requested
// quantities written back to the part list, the latest settings and id kept in the open
// project's nesting folder and the id remembered in the session store.
#include <filesystem>

#include "common/json.h"
#include "platform/http/http.h"
#include "views/NestApiView/NestApiView.h"

namespace views::nest_helpers {

using NestApiView::NestPrepareError;

// The number of a value as a float; `def` when it does not convert.
double _to_float(const Json& value, double def = 0.0);

// <storage>/tmp/nest_input (not created).
std::filesystem::path nest_input_dir();
// What the parts of the input with that id were when it was prepared
// (part_persistence::part_digests).
std::filesystem::path nest_input_parts_path(const std::string& id);

// Fails with NestPrepareError for a request that cannot be nested; every other failure
// passes unchanged. The assembly runs on the worker pool, and so do the part list's load
// and save, under `part_import::part_files_mutex()` from the one to the other.
http::Awaitable<Json> prepare_nesting_input(http::Request& request, const Json& payload);

}  // namespace views::nest_helpers
