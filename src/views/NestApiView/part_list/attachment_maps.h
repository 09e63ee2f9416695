#pragma once
// The three engrave attachment maps as the part list routes read and change them. A map can
// hold megabytes of image data, so its load, change and save run on the worker pool, with
// part_import::part_files_mutex() held from the load to the save: that lock orders every
// change of the maps (and of the part list), as the loop alone did while they ran on it.
#include <type_traits>
#include <utility>

#include "platform/async/async.h"
#include "platform/http/http.h"
#include "utils/part_persistence/part_persistence.h"
#include "utils/project_store/project_store.h"

namespace views::NestApiView::attachment_maps {

struct Kind {
  Json (*load)(const part_persistence::Dir&);
  void (*save)(const part_persistence::Dir&, const Json&);
  const char* field;  // the list field of its update route and of a duplicate's reply
  const char* name;   // the map's field in the part-attachments reply
};

// In the order every route reads and writes them.
inline constexpr Kind kKinds[] = {
    {part_persistence::load_raster_map, part_persistence::save_raster_map, "rasters", "raster_map"},
    {part_persistence::load_vector_map, part_persistence::save_vector_map, "vectors", "vector_map"},
    {part_persistence::load_text_map, part_persistence::save_text_map, "texts", "text_map"}};

// Runs `work` on the worker pool; the caller holds part_files_mutex(). A map past its cap,
// stored or about to be saved, ends the request with 413 and a message naming the file; a
// change that would leave a map the reader refuses, with 400 (too deep) or 413 (too many
// values), as the same JSON in a request body would be, and nothing is stored.
template <class F>
http::Awaitable<std::invoke_result_t<F>> run(F work) {
  try {
    co_return co_await async::run_blocking(std::move(work));
  } catch (const project_store::TextTooLarge& e) {
    throw http::PayloadTooLarge(e.what());
  } catch (const project_store::NotLoadable& e) {
    if (e.too_many_values) throw http::PayloadTooLarge(e.what());
    throw http::BadRequest(e.what());
  }
}

}  // namespace views::NestApiView::attachment_maps
